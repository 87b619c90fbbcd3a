// Start benchmark (run by hand, not a test; start_compare.mjs runs it beside the minimal
// window): the program itself (its plugins, its setup with the store, its command dispatcher
// and its embedded interface) from process start to the start page's first paint in the real
// window, then the memory of the idle program with all its processes (the web view's included),
// as proportional set size. The data folder is wherever XDG_DATA_HOME points.
// Usage (needs a display): quarrin_start_bench [idle seconds, default 3]
// Prints one line: "first_paint_s=<s> pss_mb=<MB> processes=<n>"; with BENCH_VERBOSE set, also
// the stages on the way and each process's memory, on standard error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/setup_app.hpp"
#include "bench_measure.hpp"
#include "config/app_context.hpp"
#include "config/embedded_assets.hpp"
#include "shell/shell.hpp"

using namespace quarrin;

int main(int argc, char** argv) {
  if (std::getenv("BENCH_VERBOSE")) std::fprintf(stderr, "main: %.3f s\n", bench::seconds_since_process_start());
  int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  shell::Builder builder = program_builder();
  // Reports the first frame after the page's load, two animation frames later.
  builder.plugin(shell::Plugin{
      "bench",
      "addEventListener('DOMContentLoaded', () => window.__QUARRIN_SHELL__.invoke('bench_stage', {name: 'dom ready'}));"
      "addEventListener('load', () => { window.__QUARRIN_SHELL__.invoke('bench_stage', {name: 'load'});"
      " requestAnimationFrame(() => requestAnimationFrame(() => window.__QUARRIN_SHELL__.invoke('bench_painted'))); });",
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
    if (call.command == "bench_stage") {
      if (std::getenv("BENCH_VERBOSE")) {
        std::fprintf(stderr, "%s: %.3f s\n", call.args.value("name", "?").c_str(), bench::seconds_since_process_start());
      }
      return reply(std::string("null"));
    }
    if (call.command != "bench_painted") return program(app, std::move(call), std::move(reply));
    double painted = bench::seconds_since_process_start();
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
