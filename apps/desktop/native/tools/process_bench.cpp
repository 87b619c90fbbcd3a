// Timing program beside the tests, never run as a test: ./process_bench [runs]
// The cost of a supervised start against a bare posix_spawn of the same command, from callers
// of several sizes (their memory written, as an application's heap is), the memory that each
// running child's supervisor takes, and how long after its time limit a call over a tree that
// does not end by itself returns (the bound: the grace and a second).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/process.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double bare_spawn_ms(const std::vector<std::string>& argv_texts) {
  std::vector<char*> argv;
  for (const auto& text : argv_texts) argv.push_back(const_cast<char*>(text.c_str()));
  argv.push_back(nullptr);
  auto began = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

double supervised_ms(const std::vector<std::string>& argv_texts) {
  auto began = Clock::now();
  auto child = quarrin::spawn_process(
      quarrin::ProcessOptions{argv_texts[0], std::vector<std::string>(argv_texts.begin() + 1, argv_texts.end())});
  if (!child) return -1;
  auto captured = quarrin::capture_output(*child, 1 << 16);
  *child = quarrin::ChildProcess();  // the supervisor ends and is reaped: part of the cost
  if (!captured) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// "Rss" and "Private_Dirty" of a process, in kB.
std::pair<long, long> memory_of(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long rss = 0, dirty = 0;
  for (std::string line; std::getline(rollup, line);) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    fields >> key >> value;
    if (key == "Rss:") rss = value;
    if (key == "Private_Dirty:") dirty = value;
  }
  return {rss, dirty};
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string state;
  pid_t ppid = -1;
  fields >> state >> ppid;
  return ppid;
}

// From a watch's deadline to the return of the kill of the whole tree, in ms.
double past_deadline_ms(const std::string& script) {
  auto child = quarrin::spawn_process(quarrin::ProcessOptions{"bash", {"-c", script}});
  if (!child) return -1;
  quarrin::WatchLimits limits;
  limits.deadline = Clock::now() + std::chrono::milliseconds(300);
  auto watched = quarrin::watch_lines(*child, [](quarrin::OutputStream, std::string&&) { return true; }, limits);
  child->kill_tree();
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - *limits.deadline).count();
  return watched ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 40;
  // bash -l reads the login profile: an empty HOME keeps it out of the figures.
  std::string home = (std::filesystem::temp_directory_path() / "process-bench-home").string();
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  const std::vector<std::vector<std::string>> commands = {{"/bin/true"}, {"/bin/bash", "-lc", "true"}};
  std::vector<char*> heap;
  std::size_t held_mb = 0;
  for (std::size_t size_mb : {16, 150, 600}) {
    // In blocks of 64 KiB, below malloc's mmap threshold: one heap, as an application's is.
    for (; held_mb < size_mb; ++held_mb) {
      for (int part = 0; part < 16; ++part) {
        char* block = static_cast<char*>(std::malloc(64 << 10));
        std::memset(block, static_cast<int>(held_mb + part), 64 << 10);
        heap.push_back(block);
      }
    }
    for (const auto& command : commands) {
      std::vector<double> bare, supervised;
      for (int i = 0; i < runs; ++i) {
        bare.push_back(bare_spawn_ms(command));
        supervised.push_back(supervised_ms(command));
      }
      double b = median(bare), s = median(supervised);
      std::printf("caller %4zu MB  %-22s bare posix_spawn %6.2f ms  supervised %6.2f ms  ratio %.2f\n", size_mb,
                  (command.size() == 1 ? command[0] : command[0] + " -lc true").c_str(), b, s, s / b);
    }
  }

  std::vector<quarrin::ChildProcess> children;
  for (int i = 0; i < 4; ++i) {
    auto child = quarrin::spawn_process(quarrin::ProcessOptions{"sleep", {"30"}});
    if (!child) return 1;
    children.push_back(std::move(*child));
  }
  ::usleep(200000);
  for (auto& child : children) {
    auto [rss, dirty] = memory_of(parent_of(child.pid()));
    std::printf("supervisor of a running child: Rss %ld kB, Private_Dirty %ld kB\n", rss, dirty);
  }
  for (char* block : heap) std::free(block);

  quarrin::become_child_subreaper();  // as the application is
  const std::string nest = "f() { if (( $1 > 0 )); then ( f $(( $1 - 1 )) ); else sleep 300; fi; }; f ";
  const std::pair<const char*, std::string> trees[] = {
      {"a sleeping grandchild", "sleep 300 & sleep 300"},
      {"a recursion 400 deep", nest + "400"},
      {"a grandchild that keeps stopping the supervisor", "( while :; do kill -STOP $PPID; done ) & sleep 300"},
  };
  double bound_ms = std::chrono::duration<double, std::milli>(quarrin::kExitGrace).count() + 1000;
  for (const auto& [name, script] : trees) {
    std::vector<double> past;
    for (int i = 0; i < std::max(runs / 4, 3); ++i) past.push_back(past_deadline_ms(script));
    std::printf("time-out over %-48s return after the deadline: median %6.1f ms  slowest %6.1f ms  (bound %.0f ms)\n",
                name, median(past), *std::max_element(past.begin(), past.end()), bound_ms);
  }
  return 0;
}
