// The file tools' bodies: arguments, the listing, both searches, segment reads and the two entry
// points that hand a file's new text to apply_file_change.
#include "tools/file_tools.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/utf8.hpp"
#include "tools/file_change.hpp"
#include "tools/file_io.hpp"
#include "tools/tool_rules.hpp"
#include "tools/unified_patch.hpp"

namespace quarrin {
namespace {

constexpr std::uint64_t kDefaultListLimit = 200;
constexpr std::uint64_t kMaxListLimit = 1000;
constexpr std::uint64_t kDefaultReadLimit = 262144;
constexpr std::uint64_t kMaxReadLimit = 2097152;
constexpr std::size_t kMaxSearchedFileBytes = 2097152;
constexpr std::size_t kMatchLineLimit = 1000;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Unicode lower-case mapping of the whole text (ASCII directly, anything else through ICU).
std::string lower_case(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(text);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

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

// A cheap test that rules out files in which an expression cannot match on any line: the
// expression's required literal pieces ("atoms", lower-cased) must occur in the lower-cased file.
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
    lowered_.assign(text);
    for (auto& c : lowered_) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    found_.clear();
    for (std::size_t i = 0; i < atoms_.size(); ++i) {
      if (lowered_.find(atoms_[i]) != std::string::npos) found_.push_back(static_cast<int>(i));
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
  std::string lowered_;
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

// Walks the project below its canonical root and hands each regular file's path below the root
// to `visit` (false ends the walk).
Result<void> for_each_project_file(std::string_view project_root,
                                   const std::function<bool(const WalkEntry&)>& visit) {
  auto root = open_project_root(project_root);
  if (!root) return fail(root.error());
  walk_project(*root, WalkOptions{}, [&](const WalkEntry& entry) {
    if (entry.kind != WalkEntryKind::file) return true;
    return visit(entry);
  });
  return {};
}

// A relative path as it is reported: lossy UTF-8, and "/" already between components here
// ("\" is a file-name character on this system and stays as it is).
std::string reported_path(std::string_view relative) {
  return is_valid_utf8(relative) ? std::string(relative) : to_utf8_lossy(relative);
}

}  // namespace

Result<Json> list_directory_tool(std::string_view project_root, const Json& arguments) {
  std::string path = optional_str_arg(arguments, "path", ".");
  std::uint64_t max_entries = unsigned_arg(arguments, "maxEntries", kDefaultListLimit, kMaxListLimit);
  auto dir = open_project_path(project_root, path, false);
  if (!dir) return fail(dir.error());

  int fd = ::openat(dir->dir.get(), dir->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    int errnum = errno;
    ::close(fd);
    return fail(os_error(errnum));
  }
  struct Closer {
    DIR* stream;
    ~Closer() { ::closedir(stream); }
  } closer{stream};

  struct Listed {
    std::string name;
    const char* kind;
    std::uint64_t size;
  };
  std::vector<Listed> entries;
  while (entries.size() < max_entries) {
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return fail(os_error(errno));
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    struct stat info {};
    if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error(errno));
    const char* kind = S_ISLNK(info.st_mode) ? "other" : S_ISDIR(info.st_mode) ? "directory" : "file";
    entries.push_back({reported_path(name), kind, static_cast<std::uint64_t>(info.st_size)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });

  Json list = Json::array();
  for (auto& entry : entries) {
    list.push_back(Json{{"kind", entry.kind}, {"name", std::move(entry.name)}, {"size", entry.size}});
  }
  return Json{{"entries", std::move(list)}};
}

Result<Json> search_files_tool(std::string_view project_root, const Json& arguments) {
  auto query = require_str_arg(arguments, "query");
  if (!query) return fail(query.error());
  std::string needle = lower_case(*query);
  std::uint64_t limit = unsigned_arg(arguments, "limit", kDefaultListLimit, kMaxListLimit);

  Json matches = Json::array();
  if (limit > 0) {
    auto walked = for_each_project_file(project_root, [&](const WalkEntry& entry) {
      std::string relative = reported_path(entry.relative());
      if (lower_case(relative).find(needle) == std::string::npos) return true;
      matches.push_back(std::move(relative));
      return matches.size() < limit;
    });
    if (!walked) return fail(walked.error());
  } else if (auto root = open_project_root(project_root); !root) {
    return fail(root.error());
  }
  return Json{{"matches", std::move(matches)}};
}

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
  const Anchors anchors = literal ? Anchors::none : anchors_of(pattern->pattern());
  std::unique_ptr<RE2> multi_line;
  if (anchors == Anchors::line) {
    multi_line = std::make_unique<RE2>("(?m)" + pattern->pattern(), options);
    if (!multi_line->ok()) multi_line.reset();
  }
  std::optional<Prefilter> prefilter;
  if (!literal && anchors != Anchors::none) prefilter.emplace(pattern->pattern(), options);
  std::uint64_t limit = unsigned_arg(arguments, "limit", kDefaultListLimit, kMaxListLimit);

  Json matches = Json::array();
  if (limit == 0) {
    if (auto root = open_project_root(project_root); !root) return fail(root.error());
    return Json{{"matches", std::move(matches)}};
  }
  // Where the next line that may match starts, searching from `from`; npos when none can.
  // `whole` is the expression that searches the whole text, null for a search line by line.
  const RE2* whole = nullptr;
  auto next_candidate = [&](std::string_view text, std::size_t from) -> std::size_t {
    if (literal) return text.find(*literal, from);
    if (whole == nullptr) return from;
    re2::StringPiece found;
    if (!whole->Match(text, from, text.size(), RE2::UNANCHORED, &found, 1)) return std::string_view::npos;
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
    // The literal pieces that an anchored expression needs are looked for first: its search in
    // multi-line mode has no literal start to skip ahead by.
    std::optional<std::size_t> ascii;
    if (prefilter) {
      ascii = ascii_prefix(text);
      if (*ascii == text.size() && !prefilter->may_match(text)) return true;
    }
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
      if (start < text.size()) candidate = next_candidate(text, start);
    }
    return true;
  });
  if (!walked) return fail(walked.error());
  return Json{{"matches", std::move(matches)}};
}

Result<Json> read_file_tool(std::string_view project_root, const Json& arguments) {
  auto path = require_str_arg(arguments, "path");
  if (!path) return fail(path.error());
  auto target = open_project_path(project_root, *path, false);
  if (!target) return fail(target.error());
  auto content = read_regular_file_at(target->dir.get(), target->name.c_str());
  if (!content) return fail(content.error());
  const std::string& bytes = *content;
  if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) return fail("binary files are not supported");
  if (!is_valid_utf8(bytes)) return fail(Error{"invalid utf-8 sequence"}.wrap("file is not valid UTF-8"));

  std::uint64_t offset = unsigned_arg(arguments, "offset", 0);
  std::uint64_t limit = unsigned_arg(arguments, "limit", kDefaultReadLimit, kMaxReadLimit);
  const std::uint64_t total = bytes.size();
  if (offset > total || (offset > 0 && offset < total && is_continuation(static_cast<unsigned char>(bytes[offset])))) {
    return fail("offset is outside the file or not on a UTF-8 boundary");
  }
  std::uint64_t end = std::min(total, offset + std::min(limit, total - offset));
  while (end < total && end > offset && is_continuation(static_cast<unsigned char>(bytes[end]))) --end;

  Json next = end < total ? Json(end) : Json(nullptr);
  return Json{{"content", bytes.substr(offset, end - offset)},
              {"nextOffset", std::move(next)},
              {"offset", offset},
              {"path", *path},
              {"totalBytes", total}};
}

Result<Json> write_file_tool(const std::shared_ptr<Database>& db, const AppHandle& app, std::string_view project_root,
                             std::string_view task_id, const Json& arguments) {
  auto path = require_str_arg(arguments, "path");
  if (!path) return fail(path.error());
  auto content = require_str_arg(arguments, "content");
  if (!content) return fail(content.error());
  return apply_file_change(db, app, project_root, task_id, *path, *content);
}

Result<Json> apply_patch_tool(const std::shared_ptr<Database>& db, const AppHandle& app, std::string_view project_root,
                              std::string_view task_id, const Json& arguments) {
  auto path = require_str_arg(arguments, "path");
  if (!path) return fail(path.error());
  auto target = open_project_path(project_root, *path, false);
  if (!target) return fail(target.error());
  auto text = read_regular_file_at(target->dir.get(), target->name.c_str());
  if (!text) return fail(text.error());
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  auto patch = require_str_arg(arguments, "patch");
  if (!patch) return fail(patch.error());

  auto hunks = with_context(parse_unified_patch(*patch), "invalid unified patch");
  if (!hunks) return fail(hunks.error());
  // A patch removes at most its own length from the text: a text longer than the write limit by
  // more than that cannot come out within it, and is not patched in memory to find out.
  if (text->size() > kMaxWriteBytes && text->size() - kMaxWriteBytes > patch->size()) {
    return fail("file exceeds the 2 MiB MVP write limit");
  }
  auto patched = with_context(apply_unified_patch(*text, *hunks), "patch does not apply exactly");
  if (!patched) return fail(patched.error());
  if (patched->size() > kMaxWriteBytes) return fail("file exceeds the 2 MiB MVP write limit");
  text->clear();
  text->shrink_to_fit();
  return apply_file_change(db, app, project_root, task_id, *path, *patched);
}

}  // namespace quarrin
