// Small helpers shared by the fuzz targets: splitting one input into parts, reporting a broken
// property (which aborts, so libFuzzer keeps the input), and running a reference program on a
// sample of the inputs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <stdlib.h>

#include "base/json_writer.hpp"

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text before the first NUL byte and the text after it (empty when there is none).
inline std::pair<std::string_view, std::string_view> split_at_nul(std::string_view input) {
  auto cut = input.find('\0');
  if (cut == std::string_view::npos) return {input, {}};
  return {input.substr(0, cut), input.substr(cut + 1)};
}

inline std::string shown(const quarrin::Json& value) {
  return value.dump(-1, ' ', false, quarrin::Json::error_handler_t::replace);
}

// Text with control bytes and non-ASCII escaped, for the report of a broken property.
inline std::string escaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    }
  }
  return out;
}

[[noreturn]] inline void property_failed(const std::string& what) {
  std::fprintf(stderr, "property failed: %s\n", what.c_str());
  std::abort();
}

// True on one input in `every`: the slow checks against reference programs run on a sample.
// QUARRIN_FUZZ_SAMPLE=0 switches them off, another number sets `every`.
inline bool sampled(unsigned every) {
  static const unsigned period = [every] {
    const char* set = std::getenv("QUARRIN_FUZZ_SAMPLE");
    return set ? static_cast<unsigned>(std::strtoul(set, nullptr, 10)) : every;
  }();
  static unsigned long long count = 0;
  return period != 0 && count++ % period == 0;
}

// A scratch folder of the process's own under /tmp, made when it is first used and removed when
// the process exits (a worker of a forked run has its own). Hold it in a function-local static.
class ScratchFolder {
 public:
  explicit ScratchFolder(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) property_failed("no scratch folder");
    path_ = std::move(pattern);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace fuzz
