// Start benchmark (run by hand, not a test; start_compare.mjs runs it beside the minimal
// window): the program itself (its plugins, its setup with the store, its command dispatcher
// and its embedded interface) from process start to the start page's first paint in the real
// window, then the memory of the idle program with all its processes (the web view's included),
// as proportional set size. The data folder is wherever XDG_DATA_HOME points.
// Usage (needs a display): quarrin_start_bench [idle seconds, default 3]
// Prints one line: "first_paint_s=<s> pss_mb=<MB> processes=<n>".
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
  int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  shell::Builder builder = program_builder();
  // Reports the first frame after the page's load, two animation frames later.
  builder.plugin(shell::Plugin{
      "bench",
      "addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() =>"
      " window.__QUARRIN_SHELL__.invoke('bench_painted'))));",
      nullptr});
  shell::CommandHandler program = builder.command_handler;
  builder.invoke_handler([program, idle_seconds](shell::App& app, shell::CommandCall call, shell::Reply reply) {
    if (call.command != "bench_painted") return program(app, std::move(call), std::move(reply));
    double painted = bench::seconds_since_process_start();
    reply(std::string("null"));
    std::thread([painted, idle_seconds] {
      std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
      bench::report(painted);
      std::_Exit(0);
    }).detach();
  });
  auto ran = shell::run(std::move(builder), shell::build_app_context(shell::embedded_asset_table()), argc, argv);
  if (!ran) fatal("error while running Quarrin: " + ran.error().message);
  return 0;
}
