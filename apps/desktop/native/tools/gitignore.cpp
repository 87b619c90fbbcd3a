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

namespace gitignore_detail {

GlobView compile_glob(std::string_view pattern, std::vector<Step>& steps, std::vector<std::bitset<256>>& sets) {
  GlobView glob;
  glob.first_step = static_cast<std::uint32_t>(steps.size());
  const std::size_t sets_before = sets.size();
  auto never = [&] {
    steps.resize(glob.first_step);
    sets.resize(sets_before);
    GlobView none;
    none.first_step = glob.first_step;
    none.never = true;
    return none;
  };
  std::size_t p = 0;
  while (p < pattern.size()) {
    char ch = pattern[p];
    if (ch == '\\') {
      if (p + 1 >= pattern.size()) return never();  // git matches nothing against a trailing lone backslash
      steps.push_back(Step::make(StepKind::literal, static_cast<unsigned char>(pattern[p + 1])));
      p += 2;
    } else if (ch == '?') {
      steps.push_back(Step::make(StepKind::any));
      ++p;
    } else if (ch == '[') {
      std::bitset<256> set;
      std::size_t end = read_class(pattern, p, set);
      if (end == std::string_view::npos) return never();
      steps.push_back(Step::make(StepKind::set, static_cast<std::uint32_t>(sets.size())));
      sets.push_back(set);
      p = end;
    } else if (ch == '*') {
      std::size_t stars = p;
      while (p < pattern.size() && pattern[p] == '*') ++p;
      bool after_slash = stars == 0 || pattern[stars - 1] == '/';
      if (p - stars >= 2 && after_slash && p == pattern.size()) {
        steps.push_back(Step::make(StepKind::star_all));
      } else if (p - stars >= 2 && after_slash && pattern[p] == '/') {
        steps.push_back(Step::make(StepKind::dirs));
        steps.push_back(Step::make(StepKind::star_all));
        steps.push_back(Step::make(StepKind::literal, '/'));
        ++p;
      } else if (p - stars >= 2 && after_slash && pattern.substr(p, 2) == "\\/") {
        steps.push_back(Step::make(StepKind::star_all));  // git spans directories here but skips no "/"
      } else {
        steps.push_back(Step::make(StepKind::star));
      }
    } else {
      steps.push_back(Step::make(StepKind::literal, static_cast<unsigned char>(ch)));
      ++p;
    }
  }
  glob.steps = static_cast<std::uint32_t>(steps.size() - glob.first_step);
  // A step reads exactly one byte unless it is a star or part of "**/" (whose "/" may be skipped).
  auto reads_one = [](StepKind kind) { return kind == StepKind::literal || kind == StepKind::any || kind == StepKind::set; };
  const Step* own = steps.data() + glob.first_step;
  for (std::size_t i = 0; i < glob.steps; ++i) {
    if (own[i].kind() == StepKind::dirs) {
      i += 2;
    } else if (reads_one(own[i].kind())) {
      ++glob.min_length;
    }
  }
  if (glob.steps > 0) {
    glob.first_reads_one = reads_one(own[0].kind());
    bool ends_in_dirs = glob.steps >= 3 && own[glob.steps - 3].kind() == StepKind::dirs;
    glob.last_reads_one = reads_one(own[glob.steps - 1].kind()) && !ends_in_dirs;
  }
  return glob;
}

namespace {

bool reads(const Step& step, const std::vector<std::bitset<256>>& sets, unsigned char c) {
  switch (step.kind()) {
    case StepKind::literal: return c == step.value();
    case StepKind::any: return c != '/';
    case StepKind::set: return sets[step.value()].test(c);
    default: return true;
  }
}

}  // namespace

bool glob_matches(const GlobView& glob, const std::vector<Step>& all_steps, const std::vector<std::bitset<256>>& sets,
                  std::string_view text) {
  if (glob.never) return false;
  if (text.size() < glob.min_length) return false;
  const Step* steps = all_steps.data() + glob.first_step;
  if (glob.first_reads_one && !reads(steps[0], sets, static_cast<unsigned char>(text.front()))) return false;
  if (glob.last_reads_one && !reads(steps[glob.steps - 1], sets, static_cast<unsigned char>(text.back()))) return false;
  const std::size_t accept = glob.steps;
  // Adds the states reachable without reading a byte: past a star, and past "**/" as a whole.
  auto close = [&](StateSet& states) {
    for (std::size_t w = 0; w < states.words(); ++w) {
      std::uint64_t bits = states.word(w);
      while (bits) {
        std::size_t i = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
        bits &= bits - 1;
        if (i == accept) continue;
        StepKind kind = steps[i].kind();
        if (kind != StepKind::star && kind != StepKind::star_all && kind != StepKind::dirs) continue;
        for (std::size_t next : {i + 1, kind == StepKind::dirs ? i + 3 : i + 1}) {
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
        const Step& step = steps[i];
        switch (step.kind()) {
          case StepKind::literal:
            if (c == step.value()) next->set(i + 1);
            break;
          case StepKind::any:
            if (c != '/') next->set(i + 1);
            break;
          case StepKind::set:
            if (sets[step.value()].test(c)) next->set(i + 1);
            break;
          case StepKind::star:
            if (c != '/') next->set(i);
            break;
          case StepKind::star_all:
            next->set(i);
            break;
          case StepKind::dirs:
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

}  // namespace gitignore_detail

bool wildmatch(std::string_view pattern, std::string_view text) { return Glob(pattern).matches(text); }

namespace {

// The keys' hash: the bytes as the digits of a number in base kBase, modulo 2^61 - 1, so that
// the hashes of all beginnings and of all ends of a text come in one pass over it.
constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;
constexpr std::uint64_t kBase = 1000003;
// A file of at most this many patterns, and of this much text, is tried pattern by pattern with
// every glob compiled (their memory stays a few times this text).
constexpr std::size_t kScanAllPatterns = 64;
constexpr std::size_t kScanAllBytes = 16 * 1024;

std::uint64_t add_mod(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  return sum >= kModulus ? sum - kModulus : sum;
}
std::uint64_t multiply_mod(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  std::uint64_t folded = static_cast<std::uint64_t>(product & kModulus) + static_cast<std::uint64_t>(product >> 61);
  return folded >= kModulus ? folded - kModulus : folded;
}
std::uint64_t hash_of(std::string_view text) {
  std::uint64_t hash = 0;
  for (unsigned char c : text) hash = add_mod(multiply_mod(hash, kBase), c + 1u);
  return hash;
}
std::size_t slot_of(std::uint64_t hash, std::size_t mask) { return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> 20) & mask; }

// The text before the first glob character, and the text after the last one (a "]" counts, as
// it may close a class): bytes that every name or path a glob matches starts or ends with.
std::string_view literal_head(std::string_view glob) { return glob.substr(0, std::min(glob.find_first_of("*?[\\"), glob.size())); }
// A "/" right after a star may be one that "**/" skips, so it belongs to neither.
std::string_view literal_tail(std::string_view glob) {
  auto last = glob.find_last_of("*?[]\\");
  if (last == std::string_view::npos) return glob;
  std::string_view tail = glob.substr(last + 1);
  if (glob[last] == '*' && tail.starts_with('/')) tail.remove_prefix(1);
  return tail;
}

// Git compares the part of an anchored pattern before the first glob character literally and
// matches only the rest as a glob, so a "**" right after that part counts as one at the start.
std::size_t anchored_prefix_length(std::string_view line) { return std::min(line.find_first_of("*?[\\"), line.size()); }
std::string_view glob_rest(std::string_view line, bool anchored) {
  return anchored ? line.substr(anchored_prefix_length(line)) : line;
}
// The literal beginning that every name (or, anchored, path) a general pattern matches has.
std::string_view glob_head(std::string_view line, bool anchored) {
  return anchored ? line.substr(0, anchored_prefix_length(line)) : literal_head(line);
}

// The longest run of bytes that the glob reads literally (outside classes and escapes): every
// text it matches holds it.
std::string_view longest_literal(std::string_view glob) {
  std::string_view best;
  std::size_t run = 0;
  for (std::size_t p = 0; p <= glob.size();) {
    const bool ends = p == glob.size() || glob[p] == '*' || glob[p] == '?' || glob[p] == '[' || glob[p] == '\\';
    if (!ends) {
      ++p;
      continue;
    }
    if (p - run > best.size()) best = glob.substr(run, p - run);
    if (p == glob.size()) break;
    const bool star = glob[p] == '*';
    if (glob[p] == '[') {
      std::bitset<256> ignored;
      std::size_t end = read_class(glob, p, ignored);
      p = end == std::string_view::npos ? glob.size() : end;
    } else {
      p += glob[p] == '\\' ? 2 : 1;
    }
    p = std::min(p, glob.size());
    if (star && p < glob.size() && glob[p] == '/') ++p;
    run = p;
  }
  return best;
}

}  // namespace

IgnoreFile::IgnoreFile(std::string text) : text_(std::move(text)) {
  std::string_view all = text_;
  if (all.starts_with("\xEF\xBB\xBF")) all.remove_prefix(3);
  patterns_.reserve(static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')) + 1);
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(start, end - start);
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
    pattern.text = static_cast<std::uint32_t>(line.data() - text_.data());
    pattern.length = static_cast<std::uint32_t>(line.size());

    // A star stays within one name: the texts beside it hold no "/" here, and an anchored
    // pattern's path must hold none where the star stands.
    auto plain = [](std::string_view part) { return !has_glob_chars(part) && part.find('/') == std::string_view::npos; };
    if (!has_glob_chars(line)) {
      pattern.shape = Shape::literal;
      pattern.table = pattern.anchored ? kPath : kName;
    } else if (line.size() > 2 && line.front() == '*' && line.back() == '*' && plain(line.substr(1, line.size() - 2))) {
      pattern.shape = Shape::contains;
      pattern.table = pattern.anchored ? kPathHas : kNameHas;
    } else if (line.size() > 1 && line.front() == '*' && plain(line.substr(1))) {
      pattern.shape = Shape::suffix;
      pattern.table = pattern.anchored ? kPathEnd : kNameEnd;
    } else if (line.size() > 1 && line.back() == '*' && plain(line.substr(0, line.size() - 1))) {
      pattern.shape = Shape::prefix;
      pattern.table = pattern.anchored ? kPathStart : kNameStart;
    } else {
      // Found by the longer of its literal beginning and end, else by a text within it; only a
      // glob that holds no literal text is tried on every path, and only its glob is compiled
      // here.
      std::string_view rest = glob_rest(line, pattern.anchored);
      std::string_view head = glob_head(line, pattern.anchored), tail = literal_tail(rest);
      std::string_view required;
      if (!head.empty() && head.size() >= tail.size()) {
        pattern.table = pattern.anchored ? kPathStart : kNameStart;
      } else if (!tail.empty()) {
        pattern.table = pattern.anchored ? kPathEnd : kNameEnd;
      } else if (!(required = longest_literal(rest)).empty()) {
        pattern.table = pattern.anchored ? kPathHas : kNameHas;
        pattern.extra = static_cast<std::uint32_t>(required.data() - text_.data());
        pattern.required_length = static_cast<std::uint8_t>(std::min<std::size_t>(required.size(), 255));
      } else {
        gitignore_detail::GlobView glob = gitignore_detail::compile_glob(rest, steps_, sets_);
        if (glob.never) continue;  // it matches nothing, so it decides nothing
        pattern.extra = static_cast<std::uint32_t>(globs_.size());
        globs_.push_back(glob);
      }
    }
    const auto index = static_cast<std::uint32_t>(patterns_.size());
    patterns_.push_back(pattern);
    if (pattern.table == kNoTable) {
      unkeyed_.push_back(index);
    } else {
      add_to_table(index);
    }
  }
  patterns_.shrink_to_fit();
  if (patterns_.size() <= kScanAllPatterns && text_.size() <= kScanAllBytes) {
    for (Pattern& pattern : patterns_) {
      if (pattern.shape != Shape::general || pattern.table == kNoTable) continue;
      std::string_view text = text_of(pattern.text, pattern.length);
      pattern.table = kNoTable;
      pattern.required_length = 0;
      pattern.extra = static_cast<std::uint32_t>(globs_.size());
      globs_.push_back(gitignore_detail::compile_glob(text.substr(pattern.anchored ? anchored_prefix_length(text) : 0), steps_, sets_));
    }
    for (KeyTable& table : tables_) table = KeyTable{};
    unkeyed_.clear();
    scan_all_ = true;
  }
}

std::string_view IgnoreFile::key_of(const Pattern& pattern) const {
  std::string_view text = text_of(pattern.text, pattern.length);
  switch (pattern.shape) {
    case Shape::literal: return text;
    case Shape::suffix: return text.substr(1);
    case Shape::prefix: return text.substr(0, text.size() - 1);
    case Shape::contains: return text.substr(1, std::min(kGramBytes, text.size() - 2));
    case Shape::general: {
      if (pattern.table == kNameHas || pattern.table == kPathHas) {
        return text_of(pattern.extra, std::min<std::uint32_t>(kGramBytes, pattern.required_length));
      }
      bool at_start = pattern.table == kNameStart || pattern.table == kPathStart;
      return at_start ? glob_head(text, pattern.anchored) : literal_tail(glob_rest(text, pattern.anchored));
    }
  }
  return {};
}

void IgnoreFile::add_to_table(std::uint32_t index) {
  Pattern& pattern = patterns_[index];
  KeyTable& table = tables_[pattern.table];
  if ((table.used + 1) * 2 > table.slots.size()) {
    std::vector<std::uint32_t> old = std::move(table.slots);
    table.slots.assign(std::max<std::size_t>(16, old.size() * 2), 0);
    const std::size_t mask = table.slots.size() - 1;
    for (std::uint32_t entry : old) {
      if (entry == 0) continue;
      std::size_t slot = slot_of(hash_of(key_of(patterns_[entry - 1])), mask);
      while (table.slots[slot] != 0) slot = (slot + 1) & mask;
      table.slots[slot] = entry;
    }
  }
  const std::string_view key = key_of(pattern);
  const std::size_t mask = table.slots.size() - 1;
  for (std::size_t slot = slot_of(hash_of(key), mask);; slot = (slot + 1) & mask) {
    std::uint32_t& entry = table.slots[slot];
    if (entry == 0) {
      entry = index + 1;
      ++table.used;
      return;
    }
    if (key_of(patterns_[entry - 1]) == key) {
      pattern.next_same = static_cast<std::int32_t>(entry - 1);
      entry = index + 1;
      return;
    }
  }
}

std::int32_t IgnoreFile::find_in_table(Table which, std::uint64_t hash, std::string_view key) const {
  const KeyTable& table = tables_[which];
  const std::size_t mask = table.slots.size() - 1;
  for (std::size_t slot = slot_of(hash, mask);; slot = (slot + 1) & mask) {
    std::uint32_t entry = table.slots[slot];
    if (entry == 0) return -1;
    if (key_of(patterns_[entry - 1]) == key) return static_cast<std::int32_t>(entry - 1);
  }
}

bool IgnoreFile::pattern_matches(const Pattern& pattern, std::string_view relative, std::string_view name) const {
  std::string_view subject = pattern.anchored ? relative : name;
  std::string_view text = text_of(pattern.text, pattern.length);
  switch (pattern.shape) {
    case Shape::literal:
      return subject == text;
    case Shape::suffix:
      return subject.ends_with(text.substr(1)) && (!pattern.anchored || subject.find('/') == std::string_view::npos);
    case Shape::prefix:
      return subject.starts_with(text.substr(0, text.size() - 1)) &&
             (!pattern.anchored || subject.find('/', text.size() - 1) == std::string_view::npos);
    case Shape::contains:
      return subject.find(text.substr(1, text.size() - 2)) != std::string_view::npos &&
             (!pattern.anchored || subject.find('/') == std::string_view::npos);
    case Shape::general: {
      std::size_t prefix = pattern.anchored ? anchored_prefix_length(text) : 0;
      if (!subject.starts_with(text.substr(0, prefix))) return false;
      subject.remove_prefix(prefix);
      if (pattern.table == kNoTable) return gitignore_detail::glob_matches(globs_[pattern.extra], steps_, sets_, subject);
      if (pattern.required_length > 0 && subject.find(text_of(pattern.extra, pattern.required_length)) == std::string_view::npos) {
        return false;
      }
      // A pattern found by its key is compiled now, into room that the thread keeps.
      thread_local std::vector<gitignore_detail::Step> steps;
      thread_local std::vector<std::bitset<256>> sets;
      steps.clear();
      sets.clear();
      auto view = gitignore_detail::compile_glob(text.substr(prefix), steps, sets);
      return gitignore_detail::glob_matches(view, steps, sets, subject);
    }
  }
  return false;
}

IgnoreMatch IgnoreFile::match(std::string_view relative, bool is_directory) const {
  std::string_view name = relative;
  if (auto slash = relative.rfind('/'); slash != std::string_view::npos) name = relative.substr(slash + 1);
  if (scan_all_) {
    for (auto pattern = patterns_.rbegin(); pattern != patterns_.rend(); ++pattern) {
      if (pattern->directory_only && !is_directory) continue;
      if (pattern_matches(*pattern, relative, name)) return pattern->negated ? IgnoreMatch::keep : IgnoreMatch::ignore;
    }
    return IgnoreMatch::none;
  }
  // The last pattern that matches: the highest number among the patterns found by lookup and
  // those under no key.
  std::int32_t best = -1;
  auto consider = [&](std::int32_t index) {
    for (; index > best; index = patterns_[static_cast<std::size_t>(index)].next_same) {
      const Pattern& pattern = patterns_[static_cast<std::size_t>(index)];
      if (pattern.directory_only && !is_directory) continue;
      if (pattern_matches(pattern, relative, name)) {
        best = index;
        return;
      }
    }
  };
  auto look_up_whole = [&](Table table, std::string_view subject) {
    if (tables_[table].used > 0) consider(find_in_table(table, hash_of(subject), subject));
  };
  auto look_up_starts = [&](Table table, std::string_view subject) {
    if (tables_[table].used == 0) return;
    std::uint64_t hash = 0;
    for (std::size_t length = 1; length <= subject.size(); ++length) {
      hash = add_mod(multiply_mod(hash, kBase), static_cast<unsigned char>(subject[length - 1]) + 1u);
      consider(find_in_table(table, hash, subject.substr(0, length)));
    }
  };
  auto look_up_ends = [&](Table table, std::string_view subject) {
    if (tables_[table].used == 0) return;
    std::uint64_t hash = 0, power = 1;
    for (std::size_t from = subject.size(); from-- > 0;) {
      hash = add_mod(hash, multiply_mod(static_cast<unsigned char>(subject[from]) + 1u, power));
      power = multiply_mod(power, kBase);
      consider(find_in_table(table, hash, subject.substr(from)));
    }
  };
  // Each key of a few bytes at each place of the subject; a key met again is not looked up again.
  auto look_up_within = [&](Table table, std::string_view subject) {
    if (tables_[table].used == 0) return;
    std::vector<std::int32_t> found;
    for (std::size_t from = 0; from < subject.size(); ++from) {
      std::uint64_t hash = 0;
      for (std::size_t length = 1; length <= kGramBytes && from + length <= subject.size(); ++length) {
        hash = add_mod(multiply_mod(hash, kBase), static_cast<unsigned char>(subject[from + length - 1]) + 1u);
        std::int32_t head = find_in_table(table, hash, subject.substr(from, length));
        if (head < 0 || std::find(found.begin(), found.end(), head) != found.end()) continue;
        found.push_back(head);
        consider(head);
      }
    }
  };
  look_up_whole(kName, name);
  look_up_whole(kPath, relative);
  look_up_starts(kNameStart, name);
  look_up_ends(kNameEnd, name);
  look_up_starts(kPathStart, relative);
  look_up_ends(kPathEnd, relative);
  look_up_within(kNameHas, name);
  look_up_within(kPathHas, relative);
  for (auto it = unkeyed_.rbegin(); it != unkeyed_.rend() && static_cast<std::int32_t>(*it) > best; ++it) {
    const Pattern& pattern = patterns_[*it];
    if (pattern.directory_only && !is_directory) continue;
    if (pattern_matches(pattern, relative, name)) best = static_cast<std::int32_t>(*it);
  }
  if (best < 0) return IgnoreMatch::none;
  return patterns_[static_cast<std::size_t>(best)].negated ? IgnoreMatch::keep : IgnoreMatch::ignore;
}

}  // namespace quarrin
