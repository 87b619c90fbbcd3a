// Ignore files in the gitignore format: parsing one file's patterns and matching paths against them.
// Used by the project walk; the precedence between several files is the walk's business.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin {

enum class IgnoreMatch { none, ignore, keep };

// A glob compiled once and matched in time proportional to the text's length times the pattern's
// length, whatever the pattern: "/" only matched literally (never by "*", "?" or a class), "**"
// between slashes or at either end matching any number of directories, "\\" escaping the next
// character. A malformed class or a trailing lone backslash makes a glob that matches nothing.
class Glob {
 public:
  Glob() = default;
  explicit Glob(std::string_view pattern);
  bool matches(std::string_view text) const;

 private:
  enum class Kind : std::uint8_t {
    literal,   // the one byte `ch`
    any,       // "?": any byte but "/"
    set,       // a class: the bytes of sets_[set]
    star,      // "*": a run of bytes without "/"
    star_all,  // "**" that spans directories: any run of bytes
    dirs,      // the start of "**/" (a star_all and a "/" follow): reads nothing, leads to the
               // star_all or past both of them, so "**/" matches no directory too
  };
  struct Step {
    Kind kind;
    unsigned char ch = 0;
    std::uint32_t set = 0;
  };
  bool reads(const Step& step, unsigned char c) const;

  std::vector<Step> steps_;
  std::vector<std::bitset<256>> sets_;
  bool never_ = false;
  // Decided once, so that most texts are turned away before the automaton runs: the fewest bytes
  // a match reads, and the steps that read exactly the first and the last byte of every match
  // (none when the glob starts or ends otherwise).
  std::size_t min_length_ = 0;
  std::optional<Step> first_, last_;
};

// The patterns of one ignore file, which apply to paths below the file's own directory.
class IgnoreFile {
 public:
  IgnoreFile() = default;
  // Parses the text of an ignore file as git does: a byte-order mark at the start is skipped;
  // blank lines, "#" comments, "!" negations, "\" escapes (a pattern ending in a lone backslash
  // matches nothing), trailing blanks dropped unless escaped, a trailing "/" for directories only,
  // a "/" at the start or in the middle to anchor the pattern to the file's directory, "*", "?",
  // "[...]" and "**".
  explicit IgnoreFile(std::string_view text);

  bool empty() const { return patterns_.empty(); }

  // The verdict of the last pattern that matches `relative` (the path below the file's directory,
  // "/" between components), or none. Matching is case-sensitive.
  IgnoreMatch match(std::string_view relative, bool is_directory) const;

 private:
  // The shape of a pattern, decided once when it is read: the whole name or path (a plain folder
  // name among them), "*" and a text ("*.o"), a text and "*" ("build-*"), a text between two
  // stars; anything else runs as a glob.
  enum class Shape { literal, suffix, prefix, contains, general };
  struct Pattern {
    std::string prefix;  // anchored: the text before the first glob character, compared as is
    Glob glob;           // the rest, without "!", anchoring "/" and trailing "/"
    bool negated = false;
    bool directory_only = false;
    bool anchored = false;  // matched against the whole relative path, else against the last name
    Shape shape = Shape::general;
    std::string literal;  // the whole name, or the text beside or between the stars
  };
  std::vector<Pattern> patterns_;
};

// Whether `text` matches the glob `pattern`, with "/" only matched literally (never by "*", "?" or
// a class), and "**" between slashes or at either end matching any number of directories.
bool wildmatch(std::string_view pattern, std::string_view text);

}  // namespace quarrin
