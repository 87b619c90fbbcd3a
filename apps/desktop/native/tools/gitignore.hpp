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

namespace gitignore_detail {

// One step of a glob's automaton, packed in 32 bits: its kind, and the byte it reads (a literal)
// or the index of its class (a set).
enum class StepKind : std::uint8_t {
  literal,   // the one byte of the step
  any,       // "?": any byte but "/"
  set,       // a class
  star,      // "*": a run of bytes without "/"
  star_all,  // "**" that spans directories: any run of bytes
  dirs,      // the start of "**/" (a star_all and a "/" follow): reads nothing, leads to the
             // star_all or past both of them, so "**/" matches no directory too
};
struct Step {
  std::uint32_t bits = 0;
  static Step make(StepKind kind, std::uint32_t value = 0) { return Step{static_cast<std::uint32_t>(kind) | value << 3}; }
  StepKind kind() const { return static_cast<StepKind>(bits & 7); }
  std::uint32_t value() const { return bits >> 3; }
};

// A compiled glob whose steps and classes lie in arrays shared by many globs.
struct GlobView {
  std::uint32_t first_step = 0, steps = 0;
  // Decided once, so that most texts are turned away before the automaton runs: the fewest bytes
  // a match reads, and whether the first and the last step read exactly the first and the last
  // byte of every match.
  std::uint32_t min_length = 0;
  bool never = false, first_reads_one = false, last_reads_one = false;
};

// Compiles `pattern` into `steps` and `sets` (appending).
GlobView compile_glob(std::string_view pattern, std::vector<Step>& steps, std::vector<std::bitset<256>>& sets);
bool glob_matches(const GlobView& glob, const std::vector<Step>& steps, const std::vector<std::bitset<256>>& sets,
                  std::string_view text);

}  // namespace gitignore_detail

// A glob compiled once and matched in time proportional to the text's length times the pattern's
// length, whatever the pattern: "/" only matched literally (never by "*", "?" or a class), "**"
// between slashes or at either end matching any number of directories, "\\" escaping the next
// character. A malformed class or a trailing lone backslash makes a glob that matches nothing.
class Glob {
 public:
  Glob() = default;
  explicit Glob(std::string_view pattern) : view_(gitignore_detail::compile_glob(pattern, steps_, sets_)) {}
  bool matches(std::string_view text) const { return gitignore_detail::glob_matches(view_, steps_, sets_, text); }

 private:
  std::vector<gitignore_detail::Step> steps_;
  std::vector<std::bitset<256>> sets_;
  gitignore_detail::GlobView view_;
};

// The patterns of one ignore file, which apply to paths below the file's own directory.
class IgnoreFile {
 public:
  IgnoreFile() = default;
  // Parses the text of an ignore file as git does: a byte-order mark at the start is skipped;
  // blank lines, "#" comments, "!" negations, "\" escapes (a pattern ending in a lone backslash
  // matches nothing), trailing blanks dropped unless escaped, a trailing "/" for directories only,
  // a "/" at the start or in the middle to anchor the pattern to the file's directory, "*", "?",
  // "[...]" and "**". Memory: the text (kept), twenty-odd bytes per pattern, and the compiled
  // glob of each pattern that holds no literal text to be found by; the others are compiled when
  // a path finds them (in a file of a few patterns, all are compiled when read).
  explicit IgnoreFile(std::string text);

  bool empty() const { return patterns_.empty(); }

  // The verdict of the last pattern that matches `relative` (the path below the file's directory,
  // "/" between components), or none. Matching is case-sensitive. The patterns that may match
  // are found by lookup (of the name, of the path, of their beginnings and ends, of the few
  // bytes at each of their places) wherever a pattern has a literal name, path, beginning, end
  // or text within; only the others (which hold no literal text) are tried one by one.
  IgnoreMatch match(std::string_view relative, bool is_directory) const;

 private:
  // The shape of a pattern, decided once when it is read: the whole name or path (a plain folder
  // name among them), "*" and a text ("*.o"), a text and "*" ("build-*"), a text between two
  // stars; anything else runs as a glob.
  enum class Shape : std::uint8_t { literal, suffix, prefix, contains, general };
  // The lookups by which patterns are found: each pattern is under at most one key, a text that
  // every path it matches has there.
  // Those under kNameHas and kPathHas are found by the first bytes (kGramBytes at most) of a text
  // that every match holds somewhere, looked up at each place of the name or path.
  enum Table : std::uint8_t {
    kName,
    kPath,
    kNameStart,
    kNameEnd,
    kPathStart,
    kPathEnd,
    kNameHas,
    kPathHas,
    kTables,
    kNoTable = kTables
  };
  static constexpr std::size_t kGramBytes = 3;
  struct Pattern {
    std::uint32_t text = 0, length = 0;  // its text in text_, without "!", anchoring "/" and trailing "/"
    std::int32_t next_same = -1;         // the pattern before it under the same key, or -1
    // A general pattern under no key: its glob in globs_ (compiled when read). One found by a
    // text within it: that text's place in text_, `required_length` bytes (255 at most) that
    // every path it matches holds.
    std::uint32_t extra = 0;
    Shape shape = Shape::general;
    Table table = kNoTable;
    std::uint8_t required_length = 0;
    bool negated = false, directory_only = false, anchored = false;
  };
  // An open-addressing table of pattern numbers (plus one; 0 is empty) by their key's text.
  struct KeyTable {
    std::vector<std::uint32_t> slots;
    std::size_t used = 0;
  };

  std::string_view text_of(std::uint32_t at, std::uint32_t length) const { return std::string_view(text_).substr(at, length); }
  std::string_view key_of(const Pattern& pattern) const;
  void add_to_table(std::uint32_t index);
  std::int32_t find_in_table(Table table, std::uint64_t hash, std::string_view key) const;
  bool pattern_matches(const Pattern& pattern, std::string_view relative, std::string_view name) const;

  std::string text_;
  std::vector<Pattern> patterns_;
  std::vector<gitignore_detail::GlobView> globs_;
  std::vector<gitignore_detail::Step> steps_;
  std::vector<std::bitset<256>> sets_;
  KeyTable tables_[kTables];
  std::vector<std::uint32_t> unkeyed_;  // the patterns under no key, in order
  // A file of a few patterns has every glob compiled and is tried from its last pattern back,
  // which costs less than its lookups.
  bool scan_all_ = false;
};

// Whether `text` matches the glob `pattern`, with "/" only matched literally (never by "*", "?" or
// a class), and "**" between slashes or at either end matching any number of directories.
bool wildmatch(std::string_view pattern, std::string_view text);

}  // namespace quarrin
