// The gitignore pattern format: line parsing and the glob matcher (the matcher follows git's own
// path-aware rules: "*" stays within one component, "**" spans components).
#include "tools/gitignore.hpp"

#include <cctype>
#include <cstring>

namespace quarrin {
namespace {

bool has_glob_chars(std::string_view text) { return text.find_first_of("*?[\\") != std::string_view::npos; }

// Matches a bracket expression starting at pattern[p] == '['. Sets `end` just past the closing
// "]". Returns false for `matched` when the class does not contain `c`; a class without a closing
// bracket makes `valid` false (git then matches nothing).
bool match_class(std::string_view pattern, std::size_t p, unsigned char c, std::size_t& end, bool& valid) {
  std::size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  while (i < pattern.size()) {
    char ch = pattern[i];
    if (ch == ']' && !first) {
      end = i + 1;
      valid = true;
      return matched != negate;
    }
    first = false;
    if (ch == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      auto close = pattern.find(":]", i + 2);
      if (close != std::string_view::npos) {
        auto name = pattern.substr(i + 2, close - i - 2);
        int (*test)(int) = nullptr;
        if (name == "alnum") test = ::isalnum;
        else if (name == "alpha") test = ::isalpha;
        else if (name == "blank") test = ::isblank;
        else if (name == "cntrl") test = ::iscntrl;
        else if (name == "digit") test = ::isdigit;
        else if (name == "graph") test = ::isgraph;
        else if (name == "lower") test = ::islower;
        else if (name == "print") test = ::isprint;
        else if (name == "punct") test = ::ispunct;
        else if (name == "space") test = ::isspace;
        else if (name == "upper") test = ::isupper;
        else if (name == "xdigit") test = ::isxdigit;
        if (test == nullptr) {
          valid = false;
          return false;
        }
        if (c < 0x80 && test(c)) matched = true;
        i = close + 2;
        continue;
      }
    }
    unsigned char low = static_cast<unsigned char>(ch);
    if (ch == '\\' && i + 1 < pattern.size()) low = static_cast<unsigned char>(pattern[++i]);
    ++i;
    unsigned char high = low;
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      high = static_cast<unsigned char>(pattern[i + 1]);
      i += 2;
      if (high == '\\' && i < pattern.size()) high = static_cast<unsigned char>(pattern[i++]);
    }
    if (c >= low && c <= high) matched = true;
  }
  valid = false;
  return false;
}

bool match_from(std::string_view pattern, std::size_t p, std::string_view text, std::size_t t) {
  while (p < pattern.size()) {
    char ch = pattern[p];
    switch (ch) {
      case '?':
        if (t >= text.size() || text[t] == '/') return false;
        ++p;
        ++t;
        break;
      case '[': {
        if (t >= text.size() || text[t] == '/') return false;
        std::size_t end = 0;
        bool valid = false;
        bool matched = match_class(pattern, p, static_cast<unsigned char>(text[t]), end, valid);
        if (!valid || !matched) return false;
        p = end;
        ++t;
        break;
      }
      case '*': {
        std::size_t stars_start = p;
        while (p < pattern.size() && pattern[p] == '*') ++p;
        bool double_star = p - stars_start >= 2 && (stars_start == 0 || pattern[stars_start - 1] == '/') &&
                           (p == pattern.size() || pattern[p] == '/');
        if (double_star) {
          if (p == pattern.size()) return true;  // trailing "/**" or a lone "**": everything
          // "**/": zero or more whole components.
          std::size_t rest = p + 1;
          for (std::size_t i = t;; ) {
            if (match_from(pattern, rest, text, i)) return true;
            auto slash = text.find('/', i);
            if (slash == std::string_view::npos) return false;
            i = slash + 1;
          }
        }
        if (p == pattern.size()) return text.find('/', t) == std::string_view::npos;
        for (std::size_t i = t; i <= text.size(); ++i) {
          if (match_from(pattern, p, text, i)) return true;
          if (i < text.size() && text[i] == '/') return false;
        }
        return false;
      }
      case '\\':
        if (p + 1 < pattern.size()) ++p;
        [[fallthrough]];
      default:
        if (t >= text.size() || text[t] != pattern[p]) return false;
        ++p;
        ++t;
    }
  }
  return t == text.size();
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) { return match_from(pattern, 0, text, 0); }

IgnoreFile::IgnoreFile(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;

    // Trailing blanks go, unless the last one is escaped with a backslash.
    std::size_t keep = line.size();
    while (keep > 0 && line[keep - 1] == ' ') {
      std::size_t backslashes = 0;
      for (std::size_t i = keep - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
      if (backslashes % 2 == 1) break;
      --keep;
    }
    line = line.substr(0, keep);

    Pattern pattern;
    if (!line.empty() && line.front() == '!') {
      pattern.negated = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      std::size_t backslashes = 0;
      for (std::size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
      if (backslashes % 2 == 0) {
        pattern.directory_only = true;
        line.remove_suffix(1);
      }
    }
    if (line.find('/') != std::string_view::npos) pattern.anchored = true;
    if (!line.empty() && line.front() == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    pattern.glob = std::string(line);

    if (!has_glob_chars(line)) {
      pattern.shape = Shape::literal;
      pattern.literal = pattern.glob;
    } else if (line.front() == '*' && line.size() > 1 && !has_glob_chars(line.substr(1)) &&
               line.substr(1).find('/') == std::string_view::npos) {
      pattern.shape = Shape::suffix;
      pattern.literal = std::string(line.substr(1));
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
        hit = subject.size() >= pattern.literal.size() &&
              subject.compare(subject.size() - pattern.literal.size(), pattern.literal.size(), pattern.literal) == 0 &&
              (pattern.anchored ? subject.find('/') == std::string_view::npos : true);
        break;
      case Shape::general:
        hit = wildmatch(pattern.glob, subject);
        break;
    }
    if (hit) return pattern.negated ? IgnoreMatch::keep : IgnoreMatch::ignore;
  }
  return IgnoreMatch::none;
}

}  // namespace quarrin
