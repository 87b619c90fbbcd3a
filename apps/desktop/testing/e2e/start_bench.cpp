// Start benchmark (run by hand, not a test): from process start to the start page's first paint
// in the real window, then the memory of the idle app with all its processes (the web view's
// included), as proportional set size. Targets: 0.5 s and 150 MB.
// Usage (needs a display): quarrin_start_bench [idle seconds, default 3]
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "config/app_context.hpp"
#include "config/embedded_assets.hpp"
#include "shell/plugins.hpp"
#include "shell/shell.hpp"

using namespace quarrin;

namespace {

// Seconds since this process started, from /proc (so the time before main() counts too).
double seconds_since_process_start() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto fields = text.substr(text.rfind(')') + 2);
  std::istringstream in(fields);
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && in >> field; ++i) {
    if (i == 22) start_ticks = std::stoull(field);
  }
  std::ifstream uptime_file("/proc/uptime");
  double uptime = 0;
  uptime_file >> uptime;
  return uptime - static_cast<double>(start_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int parent_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return -1;
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::string state;
  int ppid = -1;
  in >> state >> ppid;
  return ppid;
}

// This process and all its descendants.
std::set<int> process_tree() {
  std::set<int> tree{getpid()};
  bool grew = true;
  while (grew) {
    grew = false;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
      int pid = std::atoi(entry->d_name);
      if (pid <= 0 || tree.count(pid)) continue;
      if (tree.count(parent_of(pid))) grew = tree.insert(pid).second || grew;
    }
    closedir(proc);
  }
  return tree;
}

double pss_megabytes(int pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  while (rollup >> key) {
    if (key == "Pss:") {
      double kb = 0;
      rollup >> kb;
      return kb / 1024.0;
    }
    rollup.ignore(4096, '\n');
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  shell::Builder builder;
  builder.plugin(shell::dialog_plugin())
      .plugin(shell::opener_plugin())
      .plugin(shell::process_plugin())
      .plugin(shell::updater_plugin());
  // Reports the first frame after the page's load, two animation frames later.
  builder.plugin(shell::Plugin{
      "bench",
      "addEventListener('DOMContentLoaded', () => window.__QUARRIN_SHELL__.invoke('stage', {name: 'dom ready'}));"
      "addEventListener('load', () => { window.__QUARRIN_SHELL__.invoke('stage', {name: 'load'});"
      " requestAnimationFrame(() => requestAnimationFrame(() => window.__QUARRIN_SHELL__.invoke('painted'))); });",
      nullptr});
  builder.setup([](shell::App&) -> Result<void> {
    if (std::getenv("QUARRIN_BENCH_VERBOSE")) std::printf("window created: %.3f s\n", seconds_since_process_start());
    return {};
  });
  builder.invoke_handler([idle_seconds](shell::App&, shell::CommandCall call, shell::Reply reply) {
    if (call.command == "stage") {
      if (std::getenv("QUARRIN_BENCH_VERBOSE")) {
        std::printf("%s: %.3f s\n", call.args.value("name", "?").c_str(), seconds_since_process_start());
      }
      return reply(std::string("null"));
    }
    if (call.command != "painted") return reply(fail("Command " + call.command + " not found"));
    double painted = seconds_since_process_start();
    reply(std::string("null"));
    std::thread([painted, idle_seconds] {
      std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
      double total = 0;
      auto tree = process_tree();
      for (int pid : tree) {
        double pss = pss_megabytes(pid);
        total += pss;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        std::printf("  %-24s %7.1f MB\n", name.c_str(), pss);
      }
      std::printf("start to first paint: %.3f s (target 0.5 s)\n", painted);
      std::printf("idle memory, %zu processes: %.1f MB PSS (target 150 MB)\n", tree.size(), total);
      std::fflush(stdout);
      std::_Exit(painted <= 0.5 && total <= 150 ? 0 : 1);
    }).detach();
  });
  auto ran = shell::run(std::move(builder), shell::build_app_context(shell::embedded_asset_table()), argc, argv);
  if (!ran) fatal("error while running Quarrin: " + ran.error().message);
  return 0;
}
