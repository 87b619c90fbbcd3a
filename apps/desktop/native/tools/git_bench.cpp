// Timing program beside the tests, never run as a test: ./git_bench <repository> [runs]
// The git runner's status, log and diff calls in a repository, confined by the kernel and not,
// in alternating rounds; prints the median and the fastest call of each in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/confinement.hpp"
#include "tools/git.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarrin;
  if (argc < 2) {
    std::fprintf(stderr, "usage: git_bench <repository> [runs]\n");
    return 2;
  }
  const std::string repository = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 50;
  std::printf("confinement version %d, %d runs each\n", confinement_version(), runs);
  const std::vector<std::pair<const char*, std::vector<std::string>>> calls = {
      {"status", {"status", "--short", "--branch"}},
      {"log", {"log", "-n", "20", "--oneline"}},
      {"diff", {"diff", "--no-ext-diff"}},
  };
  for (const auto& [name, args] : calls) {
    std::vector<double> times[2];
    for (int i = 0; i < runs; ++i) {
      for (int confined = 0; confined < 2; ++confined) {
        set_git_confinement(confined == 1);
        auto began = Clock::now();
        auto output = run_git(repository, args);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        if (!output || output->exit_code != 0) {
          std::fprintf(stderr, "%s failed: %s\n", name,
                       output ? output->stderr_text.c_str() : output.error().message.c_str());
          return 1;
        }
        times[confined].push_back(ms);
      }
    }
    std::printf("%-7s unconfined median %.2f ms (fastest %.2f), confined median %.2f ms (fastest %.2f)\n", name,
                median(times[0]), *std::min_element(times[0].begin(), times[0].end()), median(times[1]),
                *std::min_element(times[1].begin(), times[1].end()));
  }
  return 0;
}
