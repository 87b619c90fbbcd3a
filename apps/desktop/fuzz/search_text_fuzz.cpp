// The line search of search_text against the plainest search with the same engine: every line of
// the text (split as the tool splits it) tested on its own. The input is a limit byte, the query
// up to the first NUL byte and the text after it. The lines reported, their numbers, their text
// and their order are those of the plain search, cut at the limit; a query that compiles neither
// as an expression nor as escaped text fails with the engine's error; a text with a byte 0 or
// that is not UTF-8 has no lines. And the search takes no longer than a small multiple of the
// plain one (thread CPU time), so that no expression can make its shortcuts slower than testing
// each line, as a search of many lines at once can be.
#include <re2/re2.h>
#include <time.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/utf8.hpp"
#include "fuzz_support.hpp"
#include "tools/line_search.hpp"

namespace {

struct Line {
  std::uint64_t number;
  std::string text;
  bool operator==(const Line&) const = default;
};

double cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The plain search: each line in turn, up to `limit` matches.
std::vector<Line> plain_search(const RE2& expression, std::string_view text, std::size_t limit) {
  std::vector<Line> lines;
  if (text.find('\0') != std::string_view::npos || !quarrin::is_valid_utf8(text)) return lines;
  std::uint64_t number = 0;
  for (std::size_t start = 0; start < text.size() && lines.size() < limit;) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    ++number;
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (RE2::PartialMatch(line, expression)) lines.push_back({number, std::string(line)});
    start = end + 1;
  }
  return lines;
}

std::vector<Line> line_search(const quarrin::LineSearch& search, std::string_view text, std::size_t limit) {
  std::vector<Line> lines;
  search.search(text, [&](std::uint64_t number, std::string_view line) {
    lines.push_back({number, std::string(line)});
    return lines.size() < limit;
  });
  return lines;
}

std::string shown(const std::vector<Line>& lines) {
  std::string out;
  for (const auto& line : lines) out += std::to_string(line.number) + ":\"" + fuzz::escaped(line.text) + "\" ";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Limits 1 to 16 cut the search short within a text; 255 stands for one that is never reached.
  const std::size_t limit = data[0] == 255 ? SIZE_MAX : data[0] % 16 + 1;
  auto [query, text] = fuzz::split_at_nul(fuzz::as_text(data + 1, size - 1));
  if (!quarrin::is_valid_utf8(query)) return 0;  // a query comes as JSON text

  // Both compiled once for a run of inputs with the same query (most mutations change the text),
  // since a large repetition takes long to compile here.
  static std::string last_query;
  static std::unique_ptr<RE2> expression;
  static std::optional<quarrin::Result<quarrin::LineSearch>> compiled;
  if (!compiled || query != last_query) {
    last_query = std::string(query);
    RE2::Options options;
    options.set_log_errors(false);
    expression = std::make_unique<RE2>(last_query, options);
    if (!expression->ok()) expression = std::make_unique<RE2>(RE2::QuoteMeta(last_query), options);
    compiled.reset();
    compiled.emplace(quarrin::LineSearch::compile(last_query));
  }
  const auto& search = *compiled;
  if (!expression->ok()) {
    if (search) fuzz::property_failed("compiled a query that the engine refuses: \"" + fuzz::escaped(query) + "\"");
    if (search.error().message != expression->error())
      fuzz::property_failed("error \"" + search.error().message + "\", the engine says \"" + expression->error() + "\"");
    return 0;
  }
  if (!search) fuzz::property_failed("refused \"" + fuzz::escaped(query) + "\": " + search.error().message);

  double started = cpu_seconds();
  auto expected = plain_search(*expression, text, limit);
  double plain_time = cpu_seconds() - started;
  started = cpu_seconds();
  auto found = line_search(*search, text, limit);
  double search_time = cpu_seconds() - started;
  if (found != expected) {
    fuzz::property_failed("query \"" + fuzz::escaped(query) + "\" (" + std::string(search->reason_for(text)) +
                          ") on \"" + fuzz::escaped(text) + "\": found " + shown(found) + "; line by line " +
                          shown(expected));
  }
  // A bound many times the plain search's own time, with room for the search's fixed costs and
  // for a machine that runs it slowly (an input near a tighter bound failed some runs and passed
  // others); a second measure of both rules out a pause. It catches a search that stalls (a
  // third of a second on a few kilobytes); smaller gaps are the benchmark's to show.
  auto too_slow = [](double ours, double plain) { return ours > 20 * plain + 0.1; };
  if (too_slow(search_time, plain_time)) {
    started = cpu_seconds();
    plain_search(*expression, text, limit);
    plain_time = cpu_seconds() - started;
    started = cpu_seconds();
    line_search(*search, text, limit);
    search_time = cpu_seconds() - started;
    if (too_slow(search_time, plain_time)) {
      fuzz::property_failed("query \"" + fuzz::escaped(query) + "\" (" + std::string(search->reason_for(text)) +
                            ") took " + std::to_string(search_time) + " s, line by line " + std::to_string(plain_time) +
                            " s, on " + std::to_string(text.size()) + " bytes");
    }
  }
  return 0;
}
