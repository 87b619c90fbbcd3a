// What the start benchmark and the minimal window both measure, the same way: the seconds since
// this process started (from /proc, so the time before main() counts too) and the proportional
// set size of this process and all its descendants.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace bench {

inline double seconds_since_process_start() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream in(text.substr(text.rfind(')') + 2));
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

inline int parent_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return -1;
  std::istringstream in(text.substr(text.rfind(')') + 2));
  std::string state;
  int ppid = -1;
  in >> state >> ppid;
  return ppid;
}

inline std::set<int> process_tree() {
  std::set<int> tree{getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
      int pid = std::atoi(entry->d_name);
      if (pid > 0 && !tree.count(pid) && tree.count(parent_of(pid))) grew = tree.insert(pid).second || grew;
    }
    closedir(proc);
  }
  return tree;
}

inline double pss_megabytes(int pid) {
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

// Prints "first_paint_s=<s> pss_mb=<MB> processes=<n>" (and each process with
// BENCH_VERBOSE set).
inline void report(double first_paint) {
  double total = 0;
  auto tree = process_tree();
  for (int pid : tree) {
    double pss = pss_megabytes(pid);
    total += pss;
    if (std::getenv("BENCH_VERBOSE")) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      std::fprintf(stderr, "  %-24s %7.1f MB\n", name.c_str(), pss);
    }
  }
  std::printf("first_paint_s=%.3f pss_mb=%.1f processes=%zu\n", first_paint, total, tree.size());
  std::fflush(stdout);
}

}  // namespace bench
