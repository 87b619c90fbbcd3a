// Feeds g++'s coverage instrumentation to libFuzzer. g++ emits a call to __sanitizer_cov_trace_pc
// at every basic block (-fsanitize-coverage=trace-pc) but none of the inline counters that
// libFuzzer reads; this file keeps a table of 8-bit counters indexed by a hash of the calling
// address and registers it with libFuzzer at start-up, so each block that runs bumps its counter.
// Comparisons (-fsanitize-coverage=trace-cmp) go to libFuzzer's own hooks, except the floating
// ones, which libFuzzer lacks and which are ignored here.
//
// This file itself is built without the coverage flags (it would instrument its own callback).
#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);
void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);
}

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 16;
std::uint8_t counters[kCounters];
// libFuzzer wants one (pc, flags) pair per counter; the "pcs" are the counter numbers, which
// only matter for its coverage printouts.
std::uintptr_t pc_table[2 * kCounters];

__attribute__((constructor)) void register_counters() {
  for (std::size_t i = 0; i < kCounters; ++i) pc_table[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kCounters);
}

}  // namespace

extern "C" {

__attribute__((no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uintptr_t h = pc * 0x9E3779B97F4A7C15ull;
  ++counters[(h >> 40) & (kCounters - 1)];
}

void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
