// The unified diff of two texts (the input split at its first NUL byte): applying it to the first
// text gives exactly the second, its script is a shortest one (as long as the texts' lines less
// twice their longest common subsequence), and on a sample of the inputs `git apply` agrees.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fuzz_support.hpp"
#include "tools/lcs_length.hpp"
#include "tools/unified_diff.hpp"
#include "tools/unified_patch.hpp"

namespace {

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_whole(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// `git apply` of `diff` to a file holding `old_text` in a scratch folder outside any repository.
void check_with_git(std::string_view old_text, std::string_view new_text, const std::string& diff) {
  static const fuzz::ScratchFolder scratch("quarrin-fuzz-diff");
  const std::string& folder = scratch.path();
  write_whole(folder + "/file", old_text);
  write_whole(folder + "/change.patch", diff);
  std::string command = "cd '" + folder + "' && git apply --whitespace=nowarn change.patch 2>" + folder + "/err";
  int status = std::system(command.c_str());
  if (status != 0)
    fuzz::property_failed("git apply refused the diff: " + read_whole(folder + "/err") + "\n" + fuzz::escaped(diff));
  if (read_whole(folder + "/file") != new_text) fuzz::property_failed("git apply gave another text:\n" + fuzz::escaped(diff));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [old_text, new_text] = fuzz::split_at_nul(fuzz::as_text(data, size));
  std::string diff = quarrin::unified_diff(old_text, new_text, "a/file", "b/file");
  if (diff.empty()) {
    if (old_text != new_text) fuzz::property_failed("no diff between different texts");
    return 0;
  }
  auto hunks = quarrin::parse_unified_patch(diff);
  if (!hunks) fuzz::property_failed("own diff does not parse: " + hunks.error().message + "\n" + fuzz::escaped(diff));
  auto applied = quarrin::apply_unified_patch(old_text, *hunks);
  if (!applied) fuzz::property_failed("own diff does not apply: " + applied.error().message + "\n" + fuzz::escaped(diff));
  if (*applied != new_text) fuzz::property_failed("own diff gives another text:\n" + fuzz::escaped(diff));
  auto old_lines = quarrin::split_lines_keeping_ends(old_text);
  auto new_lines = quarrin::split_lines_keeping_ends(new_text);
  if (quarrin::edits_of(diff) != old_lines.size() + new_lines.size() - 2 * quarrin::lcs_length_by_bits(old_lines, new_lines)) {
    fuzz::property_failed("not a shortest edit script:\n" + fuzz::escaped(diff));
  }
  if (new_text.find('\0') == std::string_view::npos && fuzz::sampled(4096)) check_with_git(old_text, new_text, diff);
  return 0;
}
