// The unified patch parser and applier on any patch (the input after its first NUL byte) against
// any file text (the input before it): never a crash and never slow (libFuzzer's -timeout), and
// a patch that parses has at least one hunk.
#include "fuzz_support.hpp"
#include "tools/unified_patch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [text, patch] = fuzz::split_at_nul(fuzz::as_text(data, size));
  auto hunks = quarrin::parse_unified_patch(patch);
  if (!hunks) return 0;
  if (hunks->empty()) fuzz::property_failed("a patch without hunks was accepted");
  (void)quarrin::apply_unified_patch(text, *hunks);
  return 0;
}
