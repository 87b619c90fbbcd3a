// Ignore files in the gitignore format: parsing one file's patterns and matching paths against them.
// Used by the project walk; the precedence between several files is the walk's business.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarrin {

enum class IgnoreMatch { none, ignore, keep };

// The patterns of one ignore file, which apply to paths below the file's own directory.
class IgnoreFile {
 public:
  IgnoreFile() = default;
  // Parses the text of an ignore file (blank lines, "#" comments, "!" negations, "\" escapes,
  // trailing "/" for directories only, a "/" at the start or in the middle to anchor the pattern
  // to the file's directory, "*", "?", "[...]" and "**").
  explicit IgnoreFile(std::string_view text);

  bool empty() const { return patterns_.empty(); }

  // The verdict of the last pattern that matches `relative` (the path below the file's directory,
  // "/" between components), or none. Matching is case-sensitive.
  IgnoreMatch match(std::string_view relative, bool is_directory) const;

 private:
  enum class Shape { literal, suffix, general };
  struct Pattern {
    std::string glob;    // without "!", anchoring "/" and trailing "/"
    bool negated = false;
    bool directory_only = false;
    bool anchored = false;  // matched against the whole relative path, else against the last name
    Shape shape = Shape::general;
    std::string literal;  // the whole name (literal) or the text after "*" (suffix)
  };
  std::vector<Pattern> patterns_;
};

// Whether `text` matches the glob `pattern`, with "/" only matched literally (never by "*", "?" or
// a class), and "**" between slashes or at either end matching any number of directories.
bool wildmatch(std::string_view pattern, std::string_view text);

}  // namespace quarrin
