// The lines of one text that a search_text query matches: the query compiled once (as an
// expression, or as plain text when it is not a valid one), the cheap looks that rule a text out,
// and the one choice of how the lines that may match are found. What it reports is always what a
// test of the expression on each line in turn would report.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.hpp"

namespace quarrin {

// How the lines that may match are found in a text.
enum class LineFinder {
  literal,     // the query as plain text: each place where it occurs
  whole_text,  // windows of lines that the expression, never across a line end, matches; their
               // lines then tested one by one
  around_run,  // the same, only in windows of lines around the places of a run of bytes that
               // every match holds
  run_lines,   // each line that holds such a run, tested on its own
  every_line,  // each line, tested on its own
};

// What a search asked of the expression engine: the searches of a window or a line, and the
// bytes they were given (for tests and the benchmark).
struct EngineWork {
  std::uint64_t calls = 0;
  std::uint64_t bytes = 0;
};

class LineSearch {
 public:
  // Compiles `query`: as an expression (case-sensitive unless it sets a flag itself), else its
  // text escaped; fails with the engine's error when both fail.
  static Result<LineSearch> compile(std::string_view query);

  LineSearch(LineSearch&&) noexcept;
  LineSearch& operator=(LineSearch&&) noexcept;
  ~LineSearch();

  // Calls `found` with the number (from 1) and the text (without its line end) of each line of
  // `text` that matches, in order, while it returns true. A text with a byte 0 or that is not
  // UTF-8 has no lines here. Returns false when `found` asked to stop. Adds what it asked of the
  // engine to `work`, where given.
  bool search(std::string_view text, const std::function<bool(std::uint64_t, std::string_view)>& found,
              EngineWork* work = nullptr) const;

  // How the lines are found in `text`, and why (for tests and the benchmark).
  LineFinder finder_for(std::string_view text) const;
  std::string_view reason_for(std::string_view text) const;

 private:
  struct Plan;
  explicit LineSearch(std::unique_ptr<Plan> plan);
  std::unique_ptr<Plan> plan_;
};

}  // namespace quarrin
