// search_text's body: the expression, the cheap looks that rule out files and lines before it runs
// (a run of bytes every match holds, literal pieces every match needs), and the line-by-line test
// that decides what is reported.
#include "tools/search_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include "base/utf8.hpp"
#include "tools/file_io.hpp"
#include "tools/tool_rules.hpp"

namespace quarrin {
namespace {

constexpr std::uint64_t kDefaultMatchLimit = 200;
constexpr std::uint64_t kMaxMatchLimit = 1000;
constexpr std::size_t kMaxSearchedFileBytes = 2097152;
constexpr std::size_t kMatchLineLimit = 1000;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the text's leading ASCII run, eight bytes at a time.
std::size_t ascii_prefix(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// Whether `text` holds `needle` (lower-case ASCII) in any mix of ASCII case, without a
// lower-cased copy of the text.
bool contains_ascii_folded(std::string_view text, std::string_view needle) {
  const std::size_t n = needle.size();
  if (n == 0) return true;
  if (text.size() < n) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  auto at = [&](std::size_t start) {
    for (std::size_t j = 0; j < n; ++j) {
      if (ascii_lower(data[start + j]) != static_cast<unsigned char>(needle[j])) return false;
    }
    return true;
  };
  const std::size_t starts = text.size() - n + 1;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen starts at a time, each tested on the needle's first and last byte (with the case
  // bit set where that byte is a letter), the few that pass then byte by byte.
  auto case_bit = [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? 0x20 : 0); };
  const auto first = static_cast<unsigned char>(needle.front()), last = static_cast<unsigned char>(needle.back());
  const __m128i firsts = _mm_set1_epi8(static_cast<char>(first)), first_bit = _mm_set1_epi8(case_bit(first));
  const __m128i lasts = _mm_set1_epi8(static_cast<char>(last)), last_bit = _mm_set1_epi8(case_bit(last));
  for (; i + 16 <= starts; i += 16) {
    __m128i heads = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), first_bit);
    __m128i tails = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + n - 1)), last_bit);
    auto hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(heads, firsts), _mm_cmpeq_epi8(tails, lasts))));
    for (; hits != 0; hits &= hits - 1) {
      if (at(i + static_cast<std::size_t>(__builtin_ctz(hits)))) return true;
    }
  }
#endif
  for (; i < starts; ++i) {
    if (at(i)) return true;
  }
  return false;
}

// A cheap test that rules out files in which an expression cannot match on any line: the
// expression's required literal pieces ("atoms", lower-cased) must occur in the file, in any case.
// It is only consulted for ASCII files (so that lower-casing is exact and no Unicode case
// variant of an ASCII letter can hide a match) and only when every atom is ASCII.
class Prefilter {
 public:
  Prefilter(const std::string& pattern, const RE2::Options& options) : filter_(3) {
    int id = 0;
    if (filter_.Add(pattern, options, &id) != RE2::NoError) return;
    filter_.Compile(&atoms_);
    usable_ = !atoms_.empty() && std::all_of(atoms_.begin(), atoms_.end(), [](const std::string& atom) {
      return ascii_prefix(atom) == atom.size();
    });
  }

  // False only when no line of the ASCII text `text` can match.
  bool may_match(std::string_view text) {
    if (!usable_) return true;
    found_.clear();
    for (std::size_t i = 0; i < atoms_.size(); ++i) {
      if (contains_ascii_folded(text, atoms_[i])) found_.push_back(static_cast<int>(i));
    }
    // With atoms at all, the expression is filtered, and its filter needs at least one of them.
    if (found_.empty()) return false;
    filter_.AllPotentials(found_, &potentials_);
    return !potentials_.empty();
  }

 private:
  re2::FilteredRE2 filter_;
  std::vector<std::string> atoms_;
  bool usable_ = false;
  std::vector<int> found_, potentials_;
};

// Which assertions of a line's or the text's start or end an expression may hold: "^" and "$"
// answer on a text without "\r" in multi-line mode as they do line by line, "\A" and "\z" do
// not. Errs towards the stronger answer: a "^" or "$" inside a class is told apart only in the
// plain cases, and a flag group that may switch multi-line mode off counts as text anchors.
enum class Anchors { none, line, text };

Anchors anchors_of(std::string_view pattern) {
  Anchors found = Anchors::none;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // \Q...\E quotes text in which brackets would mislead the scan.
      if (i + 1 < pattern.size() && (pattern[i + 1] == 'A' || pattern[i + 1] == 'z' || pattern[i + 1] == 'Q')) {
        return Anchors::text;
      }
      ++i;
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') ++i;  // a negated class
    } else if (c == '^' || c == '$') {
      found = Anchors::line;
    }
  }
  if (found == Anchors::line && pattern.find("(?") != std::string_view::npos && pattern.find('-') != std::string_view::npos) {
    return Anchors::text;
  }
  return found;
}

// Whether an expression may hold an assertion of any kind ("^", "$", "\A", "\z", "\b", "\B"),
// whose answer at a place depends on the text before it. Errs towards yes: a "^" or "$" anywhere,
// in a class or quoted, counts.
bool may_assert(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '^' || c == '$') return true;
    if (c != '\\' || ++i == pattern.size()) continue;
    c = pattern[i];
    if (c == 'A' || c == 'z' || c == 'b' || c == 'B' || c == 'Q') return true;
  }
  return false;
}

// The bytes from low to high, both included.
struct ByteRange {
  unsigned char low, high;
};

// A rough share of each byte in source code and prose, for telling a rare byte from a common
// one: lower-case letters by their usual order of frequency, the others by kind.
const std::array<double, 256>& byte_shares() {
  static const std::array<double, 256> shares = [] {
    std::array<double, 256> share{};
    for (int c = 0; c < 256; ++c) share[c] = c >= 0x80 ? 0.5 : c < 0x20 ? 0.2 : 1.0;
    double weight = 60;
    for (char c : std::string_view("etaoinsrlcdhupmfgwybvkxjqz")) {
      share[static_cast<unsigned char>(c)] = weight;
      share[static_cast<unsigned char>(c - 'a' + 'A')] = weight / 6;
      weight *= 0.85;
    }
    for (char c = '0'; c <= '9'; ++c) share[static_cast<unsigned char>(c)] = c <= '1' ? 10 : 6;
    for (char c : std::string_view("(),;.=*/\"'-:>{}<[]#&+!")) share[static_cast<unsigned char>(c)] = 5;
    share[' '] = 150;
    share['\n'] = 30;
    share['\t'] = 10;
    share['_'] = 12;
    double total = 0;
    for (double s : share) total += s;
    for (double& s : share) s /= total;
    return share;
  }();
  return shares;
}

// Up to three ranges of bytes that every match of an expression holds one right after the other
// (characters that it needs in a row, each from its range).
struct ByteRun {
  std::array<ByteRange, 3> ranges{};
  std::size_t size = 0;

  // The rough chance that text holds the run at a given place: the lower, the fewer places it
  // lets through.
  double frequency() const {
    const auto& shares = byte_shares();
    double chance = 1;
    for (std::size_t i = 0; i < size; ++i) {
      double in_range = 0;
      for (int c = ranges[i].low; c <= ranges[i].high; ++c) in_range += shares[static_cast<std::size_t>(c)];
      chance *= in_range;
    }
    return chance;
  }
};

// The range of an expression's first bytes, for an expression without assertions that cannot
// match the empty text (assertions would make the answer depend on the text before a match).
// None when that is not known.
std::optional<ByteRange> first_byte_range(const RE2& expression) {
  if (may_assert(expression.pattern())) return std::nullopt;
  // Every string that matches from its start lies between min and max; an empty min would
  // admit the empty match.
  std::string min, max;
  if (!expression.PossibleMatchRange(&min, &max, 8) || min.empty()) return std::nullopt;
  ByteRange range{static_cast<unsigned char>(min[0]), max.empty() ? static_cast<unsigned char>(0xFF)
                                                                  : static_cast<unsigned char>(max[0])};
  if (range.low > range.high) return std::nullopt;
  return range;
}

// A reading of an expression's text that finds a run of byte ranges that every match holds: the
// rarest of the plain characters, "\d" and plain classes that the top level requires (at least
// once, outside groups, with no "|" at the top level), or of up to three of them in a row that
// stand there without repetition. It knows only what it reads for certain and gives up, with no
// run, on anything else that could change the answer (case-insensitive flags, quoting, malformed
// repetitions); what it does not know, such as a group or a class with escapes, is passed over,
// requires nothing and ends a run.
class RequiredBytes {
 public:
  explicit RequiredBytes(std::string_view pattern) : p_(pattern) {}

  std::optional<ByteRun> read() {
    std::optional<ByteRun> best;
    std::vector<ByteRange> row;  // the characters just read, each once and without repetition
    auto offer = [&](const ByteRun& run) {
      if (!best || run.frequency() < best->frequency()) best = run;
    };
    auto end_row = [&] {
      for (std::size_t start = 0; start == 0 || start + 3 <= row.size(); ++start) {
        ByteRun run;
        for (; run.size < 3 && start + run.size < row.size(); ++run.size) run.ranges[run.size] = row[start + run.size];
        if (run.size > 0) offer(run);
      }
      row.clear();
    };
    while (i_ < p_.size()) {
      std::optional<ByteRange> item;
      char c = p_[i_];
      if (c == '|' || c == ')') return std::nullopt;
      if (c == '(') {
        if (auto flags = flag_group()) {
          if (flags->find('i') != std::string_view::npos) return std::nullopt;
          continue;  // a change of flags alone, which matches nothing
        }
        if (!skip_group()) return std::nullopt;
      } else if (c == '[') {
        if (!read_class(item)) return std::nullopt;
      } else if (c == '\\') {
        if (i_ + 1 < p_.size() && p_[i_ + 1] == 'd') {
          item = ByteRange{'0', '9'};
          i_ += 2;
        } else if (!skip_escape()) {
          return std::nullopt;
        }
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        skip_character();
      } else {
        if (c != '.' && c != '^' && c != '$' && c != '*' && c != '+' && c != '?' && c != '{') {
          item = ByteRange{static_cast<unsigned char>(c), static_cast<unsigned char>(c)};
        } else if (c != '.' && c != '^' && c != '$') {
          return std::nullopt;  // a repetition of nothing
        }
        ++i_;
      }
      std::size_t item_end = i_;
      auto least = repetitions();
      if (!least) return std::nullopt;
      if (item && i_ == item_end) {
        row.push_back(*item);
        continue;
      }
      end_row();
      if (item && *least > 0) offer(ByteRun{{*item}, 1});
    }
    end_row();
    return best;
  }

 private:
  // The flags of a group such as "(?s-m)" that only changes flags, read past; none otherwise.
  std::optional<std::string_view> flag_group() {
    if (p_.substr(i_, 2) != "(?") return std::nullopt;
    std::size_t j = i_ + 2;
    while (j < p_.size() && (std::isalpha(static_cast<unsigned char>(p_[j])) || p_[j] == '-')) ++j;
    if (j >= p_.size() || p_[j] != ')') return std::nullopt;
    auto flags = p_.substr(i_ + 2, j - i_ - 2);
    i_ = j + 1;
    return flags;
  }

  // Reads past a group and everything in it.
  bool skip_group() {
    int depth = 0;
    while (i_ < p_.size()) {
      char c = p_[i_];
      if (c == '\\') {
        if (!skip_escape()) return false;
      } else if (c == '[') {
        std::optional<ByteRange> ignored;
        if (!read_class(ignored)) return false;
      } else {
        ++i_;
        if (c == '(') ++depth;
        if (c == ')' && --depth == 0) return true;
      }
    }
    return false;
  }

  // Reads past an escape: "\x41", "\x{263a}", "\p{Greek}", "\pL", "\123", "\d" and the like.
  bool skip_escape() {
    if (++i_ >= p_.size()) return false;
    char c = p_[i_++];
    if (c == 'Q' || c == 'E') return false;
    if ((c == 'x' || c == 'p' || c == 'P') && i_ < p_.size() && p_[i_] == '{') {
      auto close = p_.find('}', i_);
      if (close == std::string_view::npos) return false;
      i_ = close + 1;
    } else if (c == 'x') {
      i_ += 2;
    } else if (c == 'p' || c == 'P') {
      ++i_;
    } else if (c >= '0' && c <= '7') {
      for (int n = 0; n < 2 && i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '7'; ++n) ++i_;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      --i_;
      skip_character();
    }
    return i_ <= p_.size();
  }

  // Reads past one UTF-8 character.
  void skip_character() {
    ++i_;
    while (i_ < p_.size() && is_continuation(static_cast<unsigned char>(p_[i_]))) ++i_;
  }

  // Reads a class; `range` is set when it is a plain one of ASCII characters and ranges.
  bool read_class(std::optional<ByteRange>& range) {
    std::size_t j = i_ + 1;
    bool known = true;
    if (j < p_.size() && p_[j] == '^') {
      known = false;
      ++j;
    }
    if (j < p_.size() && p_[j] == ']') return false;  // a "]" of its own: not read here
    unsigned char low = 0xFF, high = 0;
    while (j < p_.size() && p_[j] != ']') {
      auto c = static_cast<unsigned char>(p_[j]);
      if (c == '[' && j + 1 < p_.size() && p_[j + 1] == ':') {
        auto close = p_.find(":]", j + 2);
        if (close == std::string_view::npos) return false;
        known = false;
        j = close + 2;
      } else if (c == '\\') {
        i_ = j;
        if (!skip_escape()) return false;
        known = false;
        j = i_;
      } else if (c >= 0x80) {
        known = false;
        i_ = j;
        skip_character();
        j = i_;
      } else {
        unsigned char last = c;
        if (j + 2 < p_.size() && p_[j + 1] == '-' && p_[j + 2] != ']') {
          last = static_cast<unsigned char>(p_[j + 2]);
          if (last == '\\' || last == '[' || last >= 0x80) return false;
          j += 2;
        }
        ++j;
        low = std::min(low, c);
        high = std::max(high, last);
      }
    }
    if (j >= p_.size()) return false;
    i_ = j + 1;
    if (known && low <= high) range = ByteRange{low, high};
    return true;
  }

  // The least count of the repetition after an item (1 without one), read past; none when it is
  // not one that is read here.
  std::optional<std::uint64_t> repetitions() {
    if (i_ >= p_.size()) return 1;
    std::uint64_t least = 1;
    char c = p_[i_];
    if (c == '*' || c == '?') {
      least = 0;
      ++i_;
    } else if (c == '+') {
      ++i_;
    } else if (c == '{') {
      std::size_t j = i_ + 1;
      std::size_t digits = j;
      least = 0;
      while (j < p_.size() && std::isdigit(static_cast<unsigned char>(p_[j])) && j - digits < 6) {
        least = least * 10 + static_cast<std::uint64_t>(p_[j++] - '0');
      }
      if (j == digits) return std::nullopt;
      if (j < p_.size() && p_[j] == ',') {
        ++j;
        while (j < p_.size() && std::isdigit(static_cast<unsigned char>(p_[j]))) ++j;
      }
      if (j >= p_.size() || p_[j] != '}') return std::nullopt;
      i_ = j + 1;
    } else {
      return 1;
    }
    if (i_ < p_.size() && p_[i_] == '?') ++i_;  // not greedy
    if (i_ < p_.size() && (p_[i_] == '*' || p_[i_] == '+' || p_[i_] == '?' || p_[i_] == '{')) return std::nullopt;
    return least;
  }

  std::string_view p_;
  std::size_t i_ = 0;
};

// The first position at or after `from` where `run` occurs (each byte from there on in its
// range); npos when there is none.
std::size_t find_run(std::string_view text, std::size_t from, const ByteRun& run) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t k = run.size;
  std::array<unsigned char, 3> widths{};
  for (std::size_t j = 0; j < k; ++j) widths[j] = static_cast<unsigned char>(run.ranges[j].high - run.ranges[j].low);
#if defined(__SSE2__)
  // Sixteen starts at a time: a byte is in a range when its distance above the range's low end,
  // taken modulo 256, is at most the range's width.
  __m128i lows[3], spans[3];
  for (std::size_t j = 0; j < k; ++j) {
    lows[j] = _mm_set1_epi8(static_cast<char>(run.ranges[j].low));
    spans[j] = _mm_set1_epi8(static_cast<char>(widths[j]));
  }
  for (; from + 16 + k - 1 <= text.size(); from += 16) {
    unsigned hits = 0xFFFF;
    for (std::size_t j = 0; j < k && hits != 0; ++j) {
      __m128i above = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from + j)), lows[j]);
      hits &= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(above, spans[j]), above)));
    }
    if (hits != 0) return from + static_cast<std::size_t>(__builtin_ctz(hits));
  }
#endif
  for (; from + k <= text.size(); ++from) {
    std::size_t j = 0;
    while (j < k && static_cast<unsigned char>(data[from + j] - run.ranges[j].low) <= widths[j]) ++j;
    if (j == k) return from;
  }
  return std::string_view::npos;
}

// A run of byte ranges that every match of the expression holds (the rarer of the two readings
// above); none when neither gives one.
std::optional<ByteRun> required_byte_run(const RE2& expression) {
  auto required = RequiredBytes(expression.pattern()).read();
  if (auto first = first_byte_range(expression)) {
    ByteRun run{{*first}, 1};
    if (!required || run.frequency() < required->frequency()) return run;
  }
  return required;
}

// Where the leftmost match of `expression` in the text from `from` (a line's start) on starts,
// where every match of `expression` holds the run `required`, with `match_end` set to where it
// ends; npos when there is none. Only windows of whole lines around the places of that run are
// searched, so every match that lies within a line is found, and one that spans lines may be
// too. A window's edges are line ends, at which "^", "$" (multi-line) and "\b" answer as they do
// in the whole text. A place far from the last window gets a window of its own line; places
// close together get longer windows, so that the cost of a call per window stays small beside
// the bytes it searches.
std::size_t find_from_required_run(const RE2& expression, const ByteRun& required, std::string_view text,
                                   std::size_t from, std::size_t& match_end) {
  constexpr std::size_t kNearGap = 256, kLongWindow = 4096;
  for (;;) {
    std::size_t at = find_run(text, from, required);
    if (at == std::string_view::npos) return at;
    std::size_t begin = at;
    while (begin > from && text[begin - 1] != '\n') --begin;
    std::size_t reach = at - from < kNearGap ? kLongWindow : 0;
    std::size_t end = at + reach < text.size() ? text.find('\n', at + reach) : std::string_view::npos;
    if (end == std::string_view::npos) end = text.size();
    re2::StringPiece found;
    if (expression.Match(text, begin, end, RE2::UNANCHORED, &found, 1)) {
      match_end = static_cast<std::size_t>(found.data() + found.size() - text.data());
      return static_cast<std::size_t>(found.data() - text.data());
    }
    if (end >= text.size()) return std::string_view::npos;
    from = end + 1;
  }
}

}  // namespace

Result<Json> search_text_tool(std::string_view project_root, const Json& arguments) {
  auto query = require_str_arg(arguments, "query");
  if (!query) return fail(query.error());
  RE2::Options options;
  options.set_log_errors(false);
  auto pattern = std::make_unique<RE2>(*query, options);
  // A query that is plain text (as a pattern, or because it is not a valid one) is matched as a
  // substring: the same lines, and a file without it anywhere needs no further look.
  std::optional<std::string> literal;
  if (RE2::QuoteMeta(*query) == *query) literal = *query;
  if (!pattern->ok()) {
    // Not a valid expression: search for the text itself.
    pattern = std::make_unique<RE2>(RE2::QuoteMeta(*query), options);
    if (!pattern->ok()) return fail(pattern->error());
    literal = *query;
  }
  // Without anchors, a line that matches is also a match in the whole text (line ends, like the
  // text's ends, are no word characters), so the whole text is searched first and only the lines
  // where that search lands are tested one by one. With "^" and "$" the same holds in multi-line
  // mode for a text without "\r"; other anchored expressions, and texts with "\r", go line by line.
  // Where every match holds a known run of bytes, only the lines around the run's places are
  // looked at, and a file without any is done at once.
  const Anchors anchors = literal ? Anchors::none : anchors_of(pattern->pattern());
  std::unique_ptr<RE2> multi_line;
  if (anchors == Anchors::line) {
    multi_line = std::make_unique<RE2>("(?m)" + pattern->pattern(), options);
    if (!multi_line->ok()) multi_line.reset();
  }
  std::optional<Prefilter> prefilter;
  if (!literal) prefilter.emplace(pattern->pattern(), options);
  std::optional<ByteRun> required;
  if (!literal) required = required_byte_run(*pattern);
  std::uint64_t limit = unsigned_arg(arguments, "limit", kDefaultMatchLimit, kMaxMatchLimit);

  Json matches = Json::array();
  if (limit == 0) {
    if (auto root = open_project_root(project_root); !root) return fail(root.error());
    return Json{{"matches", std::move(matches)}};
  }
  // A place in the first line from `from` (a line's start) on that may match; npos when none can.
  // `whole` is the expression that searches the whole text, null for a search line by line.
  // Where the place starts a match of the whole text, `covered` is set to where that match ends:
  // a match that spans lines tells nothing about the lines it covers, which are then tested one
  // by one; searching again from each of them could scan the same text once per line.
  const RE2* whole = nullptr;
  std::size_t covered = 0;
  auto next_candidate = [&](std::string_view text, std::size_t from) -> std::size_t {
    if (literal) return text.find(*literal, from);
    if (whole == nullptr) return required ? find_run(text, from, *required) : from;
    if (required) return find_from_required_run(*whole, *required, text, from, covered);
    re2::StringPiece found;
    if (!whole->Match(text, from, text.size(), RE2::UNANCHORED, &found, 1)) return std::string_view::npos;
    covered = static_cast<std::size_t>(found.data() + found.size() - text.data());
    return static_cast<std::size_t>(found.data() - text.data());
  };
  std::string content;  // one buffer for every file, reused
  auto walked = for_each_project_file(project_root, [&](const WalkEntry& entry) {
    auto fd = open_for_reading(entry.dir, entry.file_name().data());
    if (!fd || !read_whole_file(fd->get(), kMaxSearchedFileBytes, content)) {
      return true;  // too large, unreadable or no longer a regular file
    }
    std::string_view text = content;
    if (anchors == Anchors::none) {
      whole = pattern.get();
    } else {
      whole = multi_line && std::memchr(text.data(), '\r', text.size()) == nullptr ? multi_line.get() : nullptr;
    }
    // A file that cannot match is done before it is checked: skipped files leave no trace anyway.
    // The run of bytes that every match holds, and the literal pieces that every match needs in
    // some case, are looked for first: both cost less than the expression's own search, which
    // has no literal start to skip ahead by in multi-line mode or for a case-insensitive one.
    if (required && find_run(text, 0, *required) == std::string_view::npos) return true;
    std::optional<std::size_t> ascii;
    if (prefilter) {
      ascii = ascii_prefix(text);
      if (*ascii == text.size() && !prefilter->may_match(text)) return true;
    }
    covered = 0;
    std::size_t candidate = next_candidate(text, 0);
    if (candidate == std::string_view::npos) return true;
    if (std::memchr(text.data(), 0, text.size()) != nullptr) return true;
    if (!ascii) ascii = ascii_prefix(text);
    if (*ascii < text.size() && !is_valid_utf8(text.substr(*ascii))) return true;
    std::string relative;
    std::uint64_t line_number = 1;  // of the line that starts at `start`
    std::size_t start = 0;
    while (start < text.size()) {
      if (candidate == std::string_view::npos) break;
      if (candidate > start) {
        // Lines before the candidate's own cannot match: skip them, counting.
        std::size_t line_start = candidate;
        while (line_start > start && text[line_start - 1] != '\n') --line_start;
        line_number += static_cast<std::uint64_t>(std::count(text.begin() + start, text.begin() + line_start, '\n'));
        start = line_start;
        if (start >= text.size()) break;  // the text ends with a line end: no line starts here
      }
      auto end = text.find('\n', start);
      std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
      std::size_t line_end = end == std::string_view::npos ? text.size() : end;
      if (end != std::string_view::npos && line_end > start && text[line_end - 1] == '\r') --line_end;
      std::string_view line = text.substr(start, line_end - start);
      bool hit = literal ? line.find(*literal) != std::string_view::npos : RE2::PartialMatch(line, *pattern);
      if (hit) {
        if (relative.empty()) relative = reported_path(entry.relative());
        matches.push_back(
            Json{{"line", line_number}, {"path", relative}, {"text", truncate_output(line, kMatchLineLimit)}});
        if (matches.size() >= limit) return false;
      }
      ++line_number;
      start = next;
      if (start < text.size()) candidate = start < covered ? start : next_candidate(text, start);
    }
    return true;
  });
  if (!walked) return fail(walked.error());
  return Json{{"matches", std::move(matches)}};
}

}  // namespace quarrin
