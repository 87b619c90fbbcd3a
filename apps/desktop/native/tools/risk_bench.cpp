// Timing of the danger matcher on crafted multi-megabyte command texts (the classifier must stay
// linear: the text comes from the agent service).
#include <benchmark/benchmark.h>

#include <string>

#include "tools/risk.hpp"

namespace {

std::string crafted(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "remove-item git  clean -aaaa docker  rx Sudo_ rm\u00a0\u00a0-r ";
  return text;
}

void BM_crafted_command(benchmark::State& state) {
  std::string text = crafted(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quarrin::is_dangerous_command(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_crafted_command)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

void BM_white_space_runs(benchmark::State& state) {
  std::string text;
  while (text.size() < (8u << 20)) text += "rm" + std::string(1000, ' ');
  for (auto _ : state) benchmark::DoNotOptimize(quarrin::is_dangerous_command(text));
}
BENCHMARK(BM_white_space_runs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
