// The gitignore pattern format: line parsing and the glob matcher. The matcher follows git's own
// path-aware rules ("*" stays within one component, "**" spans components) but runs the glob as an
// automaton over sets of states, so no pattern can make it backtrack.
#include "tools/gitignore.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quarrin {
namespace {

bool has_glob_chars(std::string_view text) { return text.find_first_of("*?[\\") != std::string_view::npos; }

// Whether `c` is in the named class; "[:space:]" is git's own (blank, tab, line feed, carriage
// return), the others are those of the C locale, all ASCII only.
bool in_named_class(std::string_view name, unsigned char c, bool& known) {
  known = true;
  if (c >= 0x80) {
    known = name == "alnum" || name == "alpha" || name == "blank" || name == "cntrl" || name == "digit" ||
            name == "graph" || name == "lower" || name == "print" || name == "punct" || name == "space" ||
            name == "upper" || name == "xdigit";
    return false;
  }
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  known = false;
  return false;
}

// Reads the bracket expression at pattern[p] == '[' into `set`, the way git's matcher reads it
// ("!" or "^" negates, a "]" right at the start is a member, "a-z" ranges, "\" escapes,
// "[:name:]" classes). Returns the position just past the closing "]", or npos when the class is
// malformed (no closing bracket, an unknown class name).
std::size_t read_class(std::string_view pattern, std::size_t p, std::bitset<256>& set) {
  const std::size_t npos = std::string_view::npos;
  auto at = [&](std::size_t i) -> unsigned char { return i < pattern.size() ? static_cast<unsigned char>(pattern[i]) : 0; };
  ++p;
  bool negated = false;
  if (at(p) == '!' || at(p) == '^') {
    negated = true;
    ++p;
  }
  unsigned char previous = 0;  // the last single member, the start of a possible range
  bool first = true;
  for (;; ++p) {
    if (p >= pattern.size()) return npos;
    unsigned char ch = at(p);
    if (ch == ']' && !first) break;
    first = false;
    if (ch == '\\') {
      if (++p >= pattern.size()) return npos;
      ch = at(p);
      set.set(ch);
    } else if (ch == '-' && previous != 0 && p + 1 < pattern.size() && at(p + 1) != ']') {
      unsigned char high = at(++p);
      if (high == '\\') {
        if (++p >= pattern.size()) return npos;
        high = at(p);
      }
      for (unsigned c = previous; c <= high; ++c) set.set(c);
      ch = 0;  // a range is no start of another
    } else if (ch == '[' && at(p + 1) == ':') {
      std::size_t name_start = p + 2;
      std::size_t close = pattern.find(']', name_start);
      if (close == npos) return npos;
      if (close < name_start + 1 || pattern[close - 1] != ':') {
        set.set('[');  // no ":]": a plain "["
      } else {
        auto name = pattern.substr(name_start, close - 1 - name_start);
        bool known = true;
        for (unsigned c = 0; c < 256; ++c) {
          if (in_named_class(name, static_cast<unsigned char>(c), known)) set.set(c);
          if (!known) return npos;
        }
        p = close;
        ch = 0;
      }
    } else {
      set.set(ch);
    }
    previous = ch;
  }
  if (negated) set.flip();
  set.reset('/');
  return p + 1;
}

// The set of live states of a glob's automaton: one bit per step, plus one for "all matched".
class StateSet {
 public:
  explicit StateSet(std::size_t states) : words_((states + 63) / 64) {
    // bits_ points into the object itself, so it is neither copied nor moved.
    bits_ = words_ <= kInline ? inline_ : (heap_.assign(words_, 0), heap_.data());
  }
  StateSet(const StateSet&) = delete;
  StateSet& operator=(const StateSet&) = delete;
  std::size_t words() const { return words_; }
  std::uint64_t word(std::size_t w) const { return bits_[w]; }
  bool test(std::size_t i) const { return (bits_[i / 64] >> (i % 64)) & 1; }
  void set(std::size_t i) { bits_[i / 64] |= std::uint64_t{1} << (i % 64); }
  void clear() { std::fill(bits_, bits_ + words_, 0); }
  bool empty() const {
    for (std::size_t w = 0; w < words_; ++w) {
      if (bits_[w]) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kInline = 4;
  std::size_t words_;
  std::uint64_t inline_[kInline] = {};
  std::vector<std::uint64_t> heap_;
  std::uint64_t* bits_;
};

}  // namespace

Glob::Glob(std::string_view pattern) {
  std::size_t p = 0;
  while (p < pattern.size()) {
    char ch = pattern[p];
    if (ch == '\\') {
      if (p + 1 >= pattern.size()) {
        never_ = true;  // git matches nothing against a trailing lone backslash
        return;
      }
      steps_.push_back({Kind::literal, static_cast<unsigned char>(pattern[p + 1])});
      p += 2;
    } else if (ch == '?') {
      steps_.push_back({Kind::any});
      ++p;
    } else if (ch == '[') {
      std::bitset<256> set;
      std::size_t end = read_class(pattern, p, set);
      if (end == std::string_view::npos) {
        never_ = true;
        return;
      }
      steps_.push_back({Kind::set, 0, static_cast<std::uint32_t>(sets_.size())});
      sets_.push_back(set);
      p = end;
    } else if (ch == '*') {
      std::size_t stars = p;
      while (p < pattern.size() && pattern[p] == '*') ++p;
      bool after_slash = stars == 0 || pattern[stars - 1] == '/';
      if (p - stars >= 2 && after_slash && p == pattern.size()) {
        steps_.push_back({Kind::star_all});
      } else if (p - stars >= 2 && after_slash && pattern[p] == '/') {
        steps_.push_back({Kind::dirs});
        steps_.push_back({Kind::star_all});
        steps_.push_back({Kind::literal, '/'});
        ++p;
      } else if (p - stars >= 2 && after_slash && pattern.substr(p, 2) == "\\/") {
        steps_.push_back({Kind::star_all});  // git spans directories here but skips no "/"
      } else {
        steps_.push_back({Kind::star});
      }
    } else {
      steps_.push_back({Kind::literal, static_cast<unsigned char>(ch)});
      ++p;
    }
  }
  // A step reads exactly one byte unless it is a star or part of "**/" (whose "/" may be skipped).
  auto reads_one = [](Kind kind) { return kind == Kind::literal || kind == Kind::any || kind == Kind::set; };
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    if (steps_[i].kind == Kind::dirs) {
      i += 2;
    } else if (reads_one(steps_[i].kind)) {
      ++min_length_;
    }
  }
  if (!steps_.empty() && reads_one(steps_.front().kind)) first_ = steps_.front();
  bool ends_in_dirs = steps_.size() >= 3 && steps_[steps_.size() - 3].kind == Kind::dirs;
  if (!steps_.empty() && reads_one(steps_.back().kind) && !ends_in_dirs) last_ = steps_.back();
}

bool Glob::reads(const Step& step, unsigned char c) const {
  switch (step.kind) {
    case Kind::literal: return c == step.ch;
    case Kind::any: return c != '/';
    case Kind::set: return sets_[step.set].test(c);
    default: return true;
  }
}

bool Glob::matches(std::string_view text) const {
  if (never_) return false;
  if (text.size() < min_length_) return false;
  if (first_ && !reads(*first_, static_cast<unsigned char>(text.front()))) return false;
  if (last_ && !reads(*last_, static_cast<unsigned char>(text.back()))) return false;
  const std::size_t accept = steps_.size();
  // Adds the states reachable without reading a byte: past a star, and past "**/" as a whole.
  auto close = [&](StateSet& states) {
    for (std::size_t w = 0; w < states.words(); ++w) {
      std::uint64_t bits = states.word(w);
      while (bits) {
        std::size_t i = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
        bits &= bits - 1;
        if (i == accept) continue;
        Kind kind = steps_[i].kind;
        if (kind != Kind::star && kind != Kind::star_all && kind != Kind::dirs) continue;
        for (std::size_t next : {i + 1, kind == Kind::dirs ? i + 3 : i + 1}) {
          if (states.test(next)) continue;
          states.set(next);
          if (next / 64 == w) bits |= std::uint64_t{1} << (next % 64);
        }
      }
    }
  };
  StateSet first(accept + 1), second(accept + 1);
  StateSet* current = &first;
  StateSet* next = &second;
  current->set(0);
  close(*current);
  for (unsigned char c : text) {
    next->clear();
    for (std::size_t w = 0; w < current->words(); ++w) {
      std::uint64_t bits = current->word(w);
      while (bits) {
        std::size_t i = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
        bits &= bits - 1;
        if (i == accept) continue;
        const Step& step = steps_[i];
        switch (step.kind) {
          case Kind::literal:
            if (c == step.ch) next->set(i + 1);
            break;
          case Kind::any:
            if (c != '/') next->set(i + 1);
            break;
          case Kind::set:
            if (sets_[step.set].test(c)) next->set(i + 1);
            break;
          case Kind::star:
            if (c != '/') next->set(i);
            break;
          case Kind::star_all:
            next->set(i);
            break;
          case Kind::dirs:
            break;
        }
      }
    }
    close(*next);
    if (next->empty()) return false;
    std::swap(current, next);
  }
  return current->test(accept);
}

bool wildmatch(std::string_view pattern, std::string_view text) { return Glob(pattern).matches(text); }

IgnoreFile::IgnoreFile(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;

    // Trailing blanks go unless escaped; after a trailing lone backslash nothing goes.
    std::size_t first_blank = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == ' ') {
        if (first_blank == std::string_view::npos) first_blank = i;
        continue;
      }
      if (line[i] == '\\' && ++i == line.size()) {
        first_blank = std::string_view::npos;
        break;
      }
      first_blank = std::string_view::npos;
    }
    if (first_blank != std::string_view::npos) line = line.substr(0, first_blank);

    Pattern pattern;
    if (!line.empty() && line.front() == '!') {
      pattern.negated = true;
      line.remove_prefix(1);
    }
    // As in git, a trailing "/" marks a directory even after a backslash.
    if (!line.empty() && line.back() == '/') {
      pattern.directory_only = true;
      line.remove_suffix(1);
    }
    if (line.find('/') != std::string_view::npos) pattern.anchored = true;
    if (!line.empty() && line.front() == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    if (pattern.anchored) {
      // Git compares the part before the first glob character literally and matches only the
      // rest as a glob, so a "**" right after that part counts as one at the start.
      auto glob_start = std::min(line.find_first_of("*?[\\"), line.size());
      pattern.prefix = std::string(line.substr(0, glob_start));
      pattern.glob = Glob(line.substr(glob_start));
    } else {
      pattern.glob = Glob(line);
    }

    // A star stays within one name: the texts beside it hold no "/" here, and an anchored
    // pattern's path must hold none where the star stands.
    auto plain = [](std::string_view text) { return !has_glob_chars(text) && text.find('/') == std::string_view::npos; };
    if (!has_glob_chars(line)) {
      pattern.shape = Shape::literal;
      pattern.literal = std::string(line);
    } else if (line.size() > 1 && line.front() == '*' && plain(line.substr(1))) {
      pattern.shape = Shape::suffix;
      pattern.literal = std::string(line.substr(1));
    } else if (line.size() > 1 && line.back() == '*' && plain(line.substr(0, line.size() - 1))) {
      pattern.shape = Shape::prefix;
      pattern.literal = std::string(line.substr(0, line.size() - 1));
    } else if (line.size() > 2 && line.front() == '*' && line.back() == '*' && plain(line.substr(1, line.size() - 2))) {
      pattern.shape = Shape::contains;
      pattern.literal = std::string(line.substr(1, line.size() - 2));
    }
    patterns_.push_back(std::move(pattern));
  }
}

IgnoreMatch IgnoreFile::match(std::string_view relative, bool is_directory) const {
  std::string_view name = relative;
  if (auto slash = relative.rfind('/'); slash != std::string_view::npos) name = relative.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    const Pattern& pattern = *it;
    if (pattern.directory_only && !is_directory) continue;
    std::string_view subject = pattern.anchored ? relative : name;
    bool hit = false;
    switch (pattern.shape) {
      case Shape::literal:
        hit = subject == pattern.literal;
        break;
      case Shape::suffix:
        hit = subject.ends_with(pattern.literal) && (!pattern.anchored || subject.find('/') == std::string_view::npos);
        break;
      case Shape::prefix:
        hit = subject.starts_with(pattern.literal) &&
              (!pattern.anchored || subject.find('/', pattern.literal.size()) == std::string_view::npos);
        break;
      case Shape::contains:
        hit = subject.find(pattern.literal) != std::string_view::npos &&
              (!pattern.anchored || subject.find('/') == std::string_view::npos);
        break;
      case Shape::general:
        hit = subject.starts_with(pattern.prefix) && pattern.glob.matches(subject.substr(pattern.prefix.size()));
        break;
    }
    if (hit) return pattern.negated ? IgnoreMatch::keep : IgnoreMatch::ignore;
  }
  return IgnoreMatch::none;
}

}  // namespace quarrin
