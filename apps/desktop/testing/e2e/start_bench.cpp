// Start benchmark (run by hand, not a test; start_compare.mjs runs it beside the minimal
// window): the program itself (its plugins, its setup with the store, its command dispatcher
// and its embedded interface) from process start to the start page's first paint in the real
// window, then the memory of the idle program with all its processes (the web view's included),
// as proportional set size. The data folder is wherever XDG_DATA_HOME points.
// Usage (needs a display): quarrin_start_bench [idle seconds, default 3]
// Prints one line: "first_paint_s=<s> pss_mb=<MB> processes=<n>"; with BENCH_VERBOSE set, also
// the stages on the way (the page's too, and its performance marks), the time each command holds
// the main thread, and each process's memory, on standard error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/setup_app.hpp"
#include "bench_measure.hpp"
#include "config/app_context.hpp"
#include "config/embedded_assets.hpp"
#include "shell/shell.hpp"

using namespace quarrin;

namespace {

// The page's stages, in the page's clock (milliseconds since its navigation began), put on the
// process's clock by the last one, the paint, which arrives now.
void print_page_stages(const nlohmann::json& args, double painted) {
  auto stages = args.find("stages");
  if (stages == args.end() || !stages->is_array() || stages->empty()) return;
  std::vector<std::pair<double, std::string>> sorted;
  double paint_ms = 0;
  for (const auto& stage : *stages) {
    if (!stage.is_array() || stage.size() != 2 || !stage[0].is_string() || !stage[1].is_number()) continue;
    sorted.emplace_back(stage[1].get<double>(), stage[0].get<std::string>());
    if (sorted.back().second == "painted") paint_ms = sorted.back().first;
  }
  std::sort(sorted.begin(), sorted.end());
  double origin = painted - paint_ms / 1000.0;
  std::fprintf(stderr, "page navigation began: %.3f s\n", origin);
  for (const auto& [ms, name] : sorted) std::fprintf(stderr, "  %-60s %.3f s\n", name.c_str(), origin + ms / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("BENCH_VERBOSE")) std::fprintf(stderr, "main: %.3f s\n", bench::seconds_since_process_start());
  int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  shell::Builder builder = program_builder();
  // Reports the first frame after the page's load, two animation frames later.
  builder.plugin(shell::Plugin{
      "bench",
      "const benchStages = [];"
      "const benchStage = (name) => benchStages.push([name, performance.now()]);"
      "benchStage('document start');"
      "new MutationObserver((changes, observer) => { const root = document.getElementById('root');"
      " if (root && root.firstChild) { benchStage('interface rendered'); observer.disconnect(); } })"
      ".observe(document, {childList: true, subtree: true});"
      "addEventListener('DOMContentLoaded', () => benchStage('dom ready'));"
      "addEventListener('load', () => { benchStage('load');"
      " requestAnimationFrame(() => requestAnimationFrame(() => { benchStage('painted');"
      " for (const entry of performance.getEntriesByType('mark')) benchStages.push([entry.name, entry.startTime]);"
      " window.__QUARRIN_SHELL__.invoke('bench_painted', {stages: benchStages}); })); });",
      nullptr});
  // With BENCH_VERBOSE set, the stages on the way go to standard error.
  shell::SetupHook setup = builder.setup_hook;
  builder.setup([setup](shell::App& app) {
    if (std::getenv("BENCH_VERBOSE")) std::fprintf(stderr, "window created: %.3f s\n", bench::seconds_since_process_start());
    auto done = setup(app);
    if (std::getenv("BENCH_VERBOSE")) std::fprintf(stderr, "setup done: %.3f s\n", bench::seconds_since_process_start());
    return done;
  });
  shell::CommandHandler program = builder.command_handler;
  builder.invoke_handler([program, idle_seconds](shell::App& app, shell::CommandCall call, shell::Reply reply) {
    if (call.command != "bench_painted") {
      if (!std::getenv("BENCH_VERBOSE")) return program(app, std::move(call), std::move(reply));
      // The time each command holds the main thread, and when it came.
      double start = bench::seconds_since_process_start();
      auto begun = std::chrono::steady_clock::now();
      std::string name = call.command;
      program(app, std::move(call), std::move(reply));
      std::chrono::duration<double, std::milli> held = std::chrono::steady_clock::now() - begun;
      std::fprintf(stderr, "command %s at %.3f s: %.1f ms on the main thread\n", name.c_str(), start, held.count());
      return;
    }
    double painted = bench::seconds_since_process_start();
    if (std::getenv("BENCH_VERBOSE")) print_page_stages(call.args, painted);
    reply(std::string("null"));
    std::thread([painted, idle_seconds] {
      std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
      bench::report(painted);
      std::_Exit(0);
    }).detach();
  });
  shell::AppContext context = shell::build_app_context(shell::embedded_asset_table());
  if (std::getenv("BENCH_VERBOSE")) std::fprintf(stderr, "context built: %.3f s\n", bench::seconds_since_process_start());
  auto ran = shell::run(std::move(builder), std::move(context), argc, argv);
  if (!ran) fatal("error while running Quarrin: " + ran.error().message);
  return 0;
}
