// The line search behind search_text. The query is read once for what can be told from its text
// (the ends that may match nothing, the assertions it may hold, a run of bytes every match holds)
// and by the engine (literal pieces every match needs, the range of its first bytes); one
// function, choose_finder, then decides how the lines that may match are found, and why. Every way gives the lines that the expression
// matches when it is tested on each line in turn.
#include "tools/line_search.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include "base/utf8.hpp"

namespace quarrin {
namespace {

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
// It compiles the expression itself (an expression with a large repetition takes long to
// compile), and lends it out.
class Prefilter {
 public:
  Prefilter(const std::string& pattern, const RE2::Options& options) : filter_(3) {
    int id = 0;
    if (filter_.Add(pattern, options, &id) != RE2::NoError) return;
    compiled_ = true;
    filter_.Compile(&atoms_);
    usable_ = !atoms_.empty() && std::all_of(atoms_.begin(), atoms_.end(), [](const std::string& atom) {
      return ascii_prefix(atom) == atom.size();
    });
  }

  // False only when no line of the ASCII text `text` can match.
  bool may_match(std::string_view text) const {
    if (!usable_) return true;
    std::vector<int> found, potentials;
    for (std::size_t i = 0; i < atoms_.size(); ++i) {
      if (contains_ascii_folded(text, atoms_[i])) found.push_back(static_cast<int>(i));
    }
    // With atoms at all, the expression is filtered, and its filter needs at least one of them.
    if (found.empty()) return false;
    filter_.AllPotentials(found, &potentials);
    return !potentials.empty();
  }

  // The expression as compiled here; null when it does not compile.
  const RE2* expression() const { return compiled_ ? &filter_.GetRE2(0) : nullptr; }

 private:
  re2::FilteredRE2 filter_;
  std::vector<std::string> atoms_;
  bool compiled_ = false;
  bool usable_ = false;
};

// The assertions that an expression may hold, read from its text in one pass. Errs towards the
// stronger answer: a "^" or "$" inside a class is told apart only in the plain cases, and a flag
// group that may switch multi-line mode off counts as a text anchor.
struct Assertions {
  // "^" or "$": in multi-line mode, on a text without "\r", they answer as they do line by line.
  bool line = false;
  // "\A", "\z", quoted text (in which brackets would mislead the reading), or "^" and "$" with a
  // flag group that may switch multi-line mode off: these answer only at the text's ends.
  bool text = false;
  // Any assertion at all, "\b" and "\B" included, and any "^" or "$", in a class or quoted: the
  // answer at a place may depend on the text before it.
  bool any = false;
};

Assertions assertions_of(std::string_view pattern) {
  Assertions found;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (++i == pattern.size()) break;
      char escaped = pattern[i];
      if (escaped == 'A' || escaped == 'z' || escaped == 'Q') found.text = found.any = true;
      if (escaped == 'b' || escaped == 'B') found.any = true;
    } else if (c == '^' || c == '$') {
      found.any = true;
      if (!in_class) found.line = true;
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') {
        found.any = true;
        ++i;  // a negated class
      }
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;  // a "]" right at the start is a member
    }
  }
  if (found.line && pattern.find("(?") != std::string_view::npos && pattern.find('-') != std::string_view::npos) {
    found.text = true;
  }
  return found;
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
std::optional<ByteRange> first_byte_range(const RE2& expression, const Assertions& assertions) {
  if (assertions.any) return std::nullopt;
  // Every string that matches from its start lies between min and max; an empty min would
  // admit the empty match.
  std::string min, max;
  if (!expression.PossibleMatchRange(&min, &max, 8) || min.empty()) return std::nullopt;
  ByteRange range{static_cast<unsigned char>(min[0]), max.empty() ? static_cast<unsigned char>(0xFF)
                                                                  : static_cast<unsigned char>(max[0])};
  if (range.low > range.high) return std::nullopt;
  return range;
}

// A cursor over an expression's text that reads past its pieces one at a time: groups, classes,
// escapes, characters and the repetition after an item. Each step fails on what it does not read
// for certain (quoting, a class that starts with "]", a repetition it does not know).
class PatternReader {
 public:
  explicit PatternReader(std::string_view pattern) : p_(pattern) {}

  // One piece of the top level: an item with the repetition after it, or a group that only
  // changes flags.
  struct Piece {
    std::size_t begin = 0, end = 0;         // its place in the text
    std::optional<std::string_view> flags;  // a group that only changes flags: its flags
    std::optional<ByteRange> range;         // a plain character, "\d" or a plain class: its bytes
    bool repeated = false;                  // followed by a repetition
    std::uint64_t least = 1;                // the repetition's least count
  };

  bool done() const { return i_ >= p_.size(); }

  // Reads the next piece; none on a "|" or ")" at the top level and on what is not read for
  // certain.
  std::optional<Piece> next_piece() {
    Piece piece;
    piece.begin = i_;
    char c = p_[i_];
    if (c == '|' || c == ')') return std::nullopt;
    if (c == '(') {
      if ((piece.flags = flag_group())) {
        piece.end = i_;
        return piece;
      }
      if (!skip_group()) return std::nullopt;
    } else if (c == '[') {
      if (!read_class(piece.range)) return std::nullopt;
    } else if (c == '\\') {
      if (i_ + 1 < p_.size() && p_[i_ + 1] == 'd') {
        piece.range = ByteRange{'0', '9'};
        i_ += 2;
      } else if (!skip_escape()) {
        return std::nullopt;
      }
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      skip_character();
    } else {
      if (c != '.' && c != '^' && c != '$' && c != '*' && c != '+' && c != '?' && c != '{') {
        piece.range = ByteRange{static_cast<unsigned char>(c), static_cast<unsigned char>(c)};
      } else if (c != '.' && c != '^' && c != '$') {
        return std::nullopt;  // a repetition of nothing
      }
      ++i_;
    }
    std::size_t item_end = i_;
    auto least = repetitions();
    if (!least) return std::nullopt;
    piece.least = *least;
    piece.repeated = i_ != item_end;
    piece.end = i_;
    return piece;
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

// A reading of an expression's text that finds a run of byte ranges that every match holds: the
// rarest of the plain characters, "\d" and plain classes that the top level requires (at least
// once, outside groups, with no "|" at the top level), or of up to three of them in a row that
// stand there without repetition. It knows only what it reads for certain and gives up, with no
// run, on anything else that could change the answer (case-insensitive flags, quoting, malformed
// repetitions); what it does not know, such as a group or a class with escapes, is passed over,
// requires nothing and ends a run.
std::optional<ByteRun> required_bytes(std::string_view pattern) {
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
  PatternReader reader(pattern);
  while (!reader.done()) {
    auto piece = reader.next_piece();
    if (!piece) return std::nullopt;
    if (piece->flags) {
      if (piece->flags->find('i') != std::string_view::npos) return std::nullopt;
      continue;  // a change of flags alone, which matches nothing
    }
    if (piece->range && !piece->repeated) {
      row.push_back(*piece->range);
      continue;
    }
    end_row();
    if (piece->range && piece->least > 0) offer(ByteRun{{*piece->range}, 1});
  }
  end_row();
  return best;
}

// The expression without the pieces at either end of its top level that may match nothing (a
// repetition whose least count is 0) and without the groups that only switch "m", "s" or "U",
// when that leaves anything out; none otherwise. A line holds a match of the expression exactly
// when it holds one of what is left: such a piece can always match nothing beside a match of the
// rest, and on a line, which holds no line end, those flags change no answer. Gives up, with
// none, on what it does not read for certain and on a "|" at the top level.
std::optional<std::string> without_optional_ends(std::string_view pattern) {
  std::vector<PatternReader::Piece> pieces;
  PatternReader reader(pattern);
  while (!reader.done()) {
    auto piece = reader.next_piece();
    if (!piece) return std::nullopt;
    pieces.push_back(*piece);
  }
  auto left_out = [](const PatternReader::Piece& piece) {
    return piece.flags && piece.flags->find_first_not_of("msU-") == std::string_view::npos;
  };
  // Flag groups stay where they stand, so that the pieces kept read under the same flags.
  auto optional_end = [&](const PatternReader::Piece& piece) { return !piece.flags && piece.least == 0; };
  std::size_t first = 0, last = pieces.size();
  for (std::size_t i = 0; i < pieces.size() && (pieces[i].flags || optional_end(pieces[i])); ++i) {
    if (optional_end(pieces[i])) first = i + 1;
  }
  for (std::size_t i = pieces.size(); i > first && (pieces[i - 1].flags || optional_end(pieces[i - 1])); --i) {
    if (optional_end(pieces[i - 1])) last = i - 1;
  }
  std::string kept;
  bool changed = false;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& piece = pieces[i];
    if (left_out(piece) || (!piece.flags && (i < first || i >= last))) {
      changed = true;
      continue;
    }
    kept += pattern.substr(piece.begin, piece.end - piece.begin);
  }
  if (!changed) return std::nullopt;
  return kept;
}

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
std::optional<ByteRun> required_byte_run(const RE2& expression, const Assertions& assertions) {
  auto required = required_bytes(expression.pattern());
  if (auto first = first_byte_range(expression, assertions)) {
    ByteRun run{{*first}, 1};
    if (!required || run.frequency() < required->frequency()) return run;
  }
  return required;
}


// Windows of whole lines, in which the expression compiled never to match a line end is asked
// only whether it matches: a match in a window lies within one of its lines, and a line that
// matches on its own makes every window that holds it match, since a window's edges are line ends,
// at which "^", "$" (multi-line) and "\b" answer as they do at a line's edges. The engine is never
// asked where a match lies: finding its bounds takes its fast matcher out of its memory and onto
// the slow one where "within N characters" matches on many lines. The lines of a matching window
// are then tested one by one, which is what a search of each line in turn costs.
struct Window {
  std::size_t begin = std::string_view::npos;  // a line's start
  std::size_t end = 0;                         // a line end's place, or the text's end
};

constexpr std::size_t kWindowBytes = 4096;

// The end of the line in which `at` lies (its line end's place), or the text's end.
std::size_t line_end_from(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  std::size_t end = text.find('\n', at);
  return end == std::string_view::npos ? text.size() : end;
}

bool window_matches(const RE2& expression, std::string_view text, std::size_t begin, std::size_t end,
                    EngineWork* work) {
  if (work) {
    ++work->calls;
    work->bytes += end - begin;
  }
  return expression.Match(text, begin, end, RE2::UNANCHORED, nullptr, 0);
}

// A matching window, halved at a line end while it is long and a half of it matches, so that
// the lines tested one by one are few beside the bytes the engine looked at.
Window narrowed(const RE2& expression, std::string_view text, Window window, EngineWork* work) {
  while (window.end - window.begin > kWindowBytes) {
    std::size_t middle = line_end_from(text, window.begin + (window.end - window.begin) / 2);
    if (middle >= window.end) {
      middle = text.rfind('\n', window.begin + (window.end - window.begin) / 2);
      if (middle == std::string_view::npos || middle < window.begin) break;
    }
    if (window_matches(expression, text, window.begin, middle, work)) {
      window.end = middle;
    } else {
      // No line before the middle matches: the match lies after it.
      window.begin = middle + 1;
    }
  }
  return window;
}

// The first window at or after `from` (a line's start) that matches, over the whole text: windows
// that do not match grow, so a text without a match costs few calls.
Window first_matching_window(const RE2& expression, std::string_view text, std::size_t from, EngineWork* work) {
  for (std::size_t width = kWindowBytes;; width = std::min(width * 2, text.size())) {
    Window window{from, line_end_from(text, from + width)};
    if (window_matches(expression, text, window.begin, window.end, work)) return narrowed(expression, text, window, work);
    if (window.end >= text.size()) return {};
    from = window.end + 1;
  }
}

// The first window at or after `from` (a line's start) around a place of the run `required`,
// which every match holds, that matches. A place far from the last window gets a window of its
// own line; places close together get longer windows, so that the cost of a call per window stays
// small beside the bytes it searches.
Window first_matching_window_around_run(const RE2& expression, const ByteRun& required, std::string_view text,
                                        std::size_t from, EngineWork* work) {
  constexpr std::size_t kNearGap = 256;
  for (;;) {
    std::size_t at = find_run(text, from, required);
    if (at == std::string_view::npos) return {};
    std::size_t begin = at;
    while (begin > from && text[begin - 1] != '\n') --begin;
    std::size_t reach = at - from < kNearGap ? kWindowBytes : 0;
    Window window{begin, line_end_from(text, at + reach)};
    if (window_matches(expression, text, window.begin, window.end, work)) return narrowed(expression, text, window, work);
    if (window.end >= text.size()) return {};
    from = window.end + 1;
  }
}

// A way of finding lines, with the reason it was chosen.
struct Choice {
  LineFinder finder;
  std::string_view reason;
};

// The one place that decides how the lines that may match are found, for texts without "\r"
// (`has_cr` false) or with it. A search of the whole text is used where a match in it is a
// match of the line it lies in and every line's match is one in it: the expression compiled so
// that it never matches a line end (no line holds one), whose assertions at a line's edges then
// answer as they do on the line alone. Without that, lines are tested one by one.
Choice choose_finder(bool literal, const Assertions& assertions, bool whole_text_compiled, bool has_required_run,
                     bool has_cr) {
  if (literal) return {LineFinder::literal, "the query is plain text: the places where it occurs"};
  auto one_by_one = [&](std::string_view reason) {
    return has_required_run ? Choice{LineFinder::run_lines, reason} : Choice{LineFinder::every_line, reason};
  };
  if (assertions.text) {
    return one_by_one("\\A, \\z, quoting or a flag group that may switch multi-line mode off: these answer at the "
                      "text's ends, so lines are tested one by one");
  }
  if (assertions.line && has_cr) {
    return one_by_one("\"^\" or \"$\" in a text with \"\\r\": \"$\" answers before a line's \"\\r\" only line by "
                      "line, so lines are tested one by one");
  }
  if (!whole_text_compiled) {
    return one_by_one("the expression does not compile for a search of the whole text, so lines are tested one by one");
  }
  if (has_required_run) {
    return {LineFinder::around_run,
            "every match holds a known run of bytes: windows of lines around its places that the expression, never "
            "across a line end, matches, their lines then tested one by one"};
  }
  return {LineFinder::whole_text,
          "windows of lines over the whole text that the expression, never across a line end, matches, their lines "
          "then tested one by one"};
}

// Where the lines that may match are: the line in which `at` lies, and with a window, every line
// up to `window_end`. `matched` when a plain text occurs at `at` and ends at `match_end`.
struct Candidate {
  std::size_t at = std::string_view::npos;
  std::size_t window_end = std::string_view::npos;
  std::size_t match_end = 0;
  bool matched = false;
};

}  // namespace

struct LineSearch::Plan {
  std::optional<std::string> literal;
  // The expression compiled never to match a line end ("^" and "$" multi-line), for windows of
  // lines; null when it does not compile so. On a line on its own, which holds no line end, it
  // matches where the expression does, so it tests lines too.
  const RE2* whole = nullptr;
  const RE2* line_expression = nullptr;  // for a line on its own: `whole`, or `pattern`
  std::unique_ptr<RE2> pattern;  // the expression as given, where `whole` does not compile
  std::optional<Prefilter> prefilter;  // owns `whole`
  std::optional<ByteRun> required;
  Choice without_cr{LineFinder::every_line, {}}, with_cr{LineFinder::every_line, {}};

  const Choice& choice_for(std::string_view text) const {
    return text.find('\r') == std::string_view::npos ? without_cr : with_cr;
  }

  // The first place at or after `from` (a line's start) from which its line may match.
  Candidate next(LineFinder finder, std::string_view text, std::size_t from, EngineWork* work) const {
    Candidate candidate;
    switch (finder) {
      case LineFinder::literal:
        candidate.at = text.find(*literal, from);
        candidate.match_end = candidate.at + literal->size();
        candidate.matched = true;
        break;
      case LineFinder::whole_text:
      case LineFinder::around_run: {
        Window window = finder == LineFinder::whole_text
                            ? first_matching_window(*whole, text, from, work)
                            : first_matching_window_around_run(*whole, *required, text, from, work);
        candidate.at = window.begin;
        candidate.window_end = window.end;
        break;
      }
      case LineFinder::run_lines:
        candidate.at = find_run(text, from, *required);
        break;
      case LineFinder::every_line:
        candidate.at = from;
        break;
    }
    return candidate;
  }

  bool line_matches(std::string_view line, EngineWork* work) const {
    if (literal) return line.find(*literal) != std::string_view::npos;
    if (work) {
      ++work->calls;
      work->bytes += line.size();
    }
    return RE2::PartialMatch(line, *line_expression);
  }
};

LineSearch::LineSearch(std::unique_ptr<Plan> plan) : plan_(std::move(plan)) {}
LineSearch::LineSearch(LineSearch&&) noexcept = default;
LineSearch& LineSearch::operator=(LineSearch&&) noexcept = default;
LineSearch::~LineSearch() = default;

Result<LineSearch> LineSearch::compile(std::string_view query) {
  auto plan = std::make_unique<Plan>();
  RE2::Options options;
  options.set_log_errors(false);
  std::string text(query);
  // An expression is searched for without the ends that may match nothing: a "within N
  // characters" before or after a word is the word alone, whose search is far cheaper.
  if (auto shorter = without_optional_ends(text); shorter && RE2(text, options).ok() && RE2(*shorter, options).ok()) {
    text = std::move(*shorter);
  }
  // A query that is plain text (as a pattern, or because it is not a valid one) is matched as a
  // substring: the same lines, and a file without it anywhere needs no further look.
  Assertions assertions;
  if (RE2::QuoteMeta(text) == text) {
    plan->literal = text;
  } else {
    assertions = assertions_of(text);
    RE2::Options whole_options = options;
    whole_options.set_never_nl(true);
    plan->prefilter.emplace(assertions.line ? "(?m)" + text : text, whole_options);
    plan->whole = plan->line_expression = plan->prefilter->expression();
  }
  if (!plan->literal && !plan->whole) {
    plan->pattern = std::make_unique<RE2>(text, options);
    if (plan->pattern->ok()) {
      plan->line_expression = plan->pattern.get();
      plan->prefilter.emplace(text, options);
    } else {
      plan->pattern = std::make_unique<RE2>(RE2::QuoteMeta(text), options);
      if (!plan->pattern->ok()) return fail(plan->pattern->error());
      plan->literal = text;
      plan->prefilter.reset();
      assertions = Assertions{};
    }
  }
  if (!plan->literal) plan->required = required_byte_run(*plan->line_expression, assertions);
  for (bool has_cr : {false, true}) {
    (has_cr ? plan->with_cr : plan->without_cr) = choose_finder(plan->literal.has_value(), assertions,
                                                                plan->whole != nullptr, plan->required.has_value(), has_cr);
  }
  return LineSearch(std::move(plan));
}

LineFinder LineSearch::finder_for(std::string_view text) const { return plan_->choice_for(text).finder; }
std::string_view LineSearch::reason_for(std::string_view text) const { return plan_->choice_for(text).reason; }

bool LineSearch::search(std::string_view text, const std::function<bool(std::uint64_t, std::string_view)>& found,
                        EngineWork* work) const {
  const Plan& plan = *plan_;
  // A text that cannot match is done before it is checked: the run of bytes that every match
  // holds, and the literal pieces that every match needs in some case, cost less to look for than
  // the expression's own search, and less than the checks for a byte 0 and for UTF-8.
  if (plan.required && find_run(text, 0, *plan.required) == std::string_view::npos) return true;
  std::optional<std::size_t> ascii;
  if (plan.prefilter) {
    ascii = ascii_prefix(text);
    if (*ascii == text.size() && !plan.prefilter->may_match(text)) return true;
  }
  const LineFinder finder = plan.choice_for(text).finder;
  // A place lies in a line when it is before the text's end, or is the end of a last line that has
  // no line end (an empty match there, of "$" say, is that line's).
  auto in_a_line = [&text](std::size_t at) {
    return at < text.size() || (at == text.size() && !text.empty() && text.back() != '\n');
  };
  // A text with a byte 0 or that is not UTF-8 has no lines. The checks cost less than the engine's
  // search of a window, so they come first where the engine finds the first place; a cheaper
  // finder looks first.
  auto has_lines = [&] {
    if (text.find('\0') != std::string_view::npos) return false;
    if (!ascii) ascii = ascii_prefix(text);
    return *ascii == text.size() || is_valid_utf8(text.substr(*ascii));
  };
  const bool engine_finds = finder == LineFinder::whole_text || finder == LineFinder::around_run;
  if (engine_finds && !has_lines()) return true;
  Candidate candidate = plan.next(finder, text, 0, work);
  if (candidate.at == std::string_view::npos || !in_a_line(candidate.at)) return true;
  if (!engine_finds && !has_lines()) return true;

  std::uint64_t line_number = 1;  // of the line that starts at `start`
  std::size_t start = 0;
  while (candidate.at != std::string_view::npos && in_a_line(candidate.at)) {
    // Lines before the candidate's own cannot match: skip them, counting.
    std::size_t line_start = candidate.at;
    while (line_start > start && text[line_start - 1] != '\n') --line_start;
    line_number += static_cast<std::uint64_t>(std::count(text.begin() + start, text.begin() + line_start, '\n'));
    start = line_start;
    // The candidate's line, then those of its window.
    bool first = true;
    do {
      auto end = text.find('\n', start);
      std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
      std::size_t line_end = end == std::string_view::npos ? text.size() : end;
      if (end != std::string_view::npos && line_end > start && text[line_end - 1] == '\r') --line_end;
      std::string_view line = text.substr(start, line_end - start);
      // A plain text that occurs within the line's text is the line's own; one that reaches into
      // its "\r" or past its end says nothing, and the line is tested.
      bool hit = first && candidate.matched && candidate.match_end <= line_end ? true : plan.line_matches(line, work);
      if (hit && !found(line_number, line)) return false;
      ++line_number;
      start = next;
      first = false;
    } while (candidate.window_end != std::string_view::npos && start < candidate.window_end);
    if (start >= text.size()) break;
    candidate = plan.next(finder, text, start, work);
  }
  return true;
}

}  // namespace quarrin
