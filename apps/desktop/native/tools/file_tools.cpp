// The file tools' bodies: arguments, the listing, the file-name search, segment reads and the two
// entry points that hand a file's new text to apply_file_change (search_text has its own file).
#include "tools/file_tools.hpp"

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/utf8.hpp"
#include "tools/file_change.hpp"
#include "tools/file_io.hpp"
#include "tools/folder_listing.hpp"
#include "tools/tool_rules.hpp"
#include "tools/unified_patch.hpp"

namespace quarrin {
namespace {

// Defaults and upper bounds for how many entries list_directory returns and how many paths
// search_files returns.
constexpr std::uint64_t kDefaultListLimit = 200;
constexpr std::uint64_t kMaxListLimit = 1000;
// read_file segment sizes in bytes: 256 KiB by default, 2 MiB at most.
constexpr std::uint64_t kDefaultReadLimit = 262144;
constexpr std::uint64_t kMaxReadLimit = 2097152;

// UTF-8 continuation bytes have the form 10xxxxxx. An offset or cut placed on one would split a
// character.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Unicode lower-case mapping of the whole text (ASCII directly, anything else through ICU).
std::string lower_case(std::string_view text) {
  // Pure ASCII is lowered here without ICU. Only text with a byte of 0x80 or above takes the ICU
  // path.
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(text);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // ICU lower-cases in the root locale, so no language-specific rules apply. This is lower-casing,
  // not case folding: "STRASSE" stays "strasse" and never matches "straße".
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace

Result<Json> list_directory_tool(std::string_view project_root, const Json& arguments) {
  std::string path = optional_str_arg(arguments, "path", ".");
  std::uint64_t max_entries = unsigned_arg(arguments, "maxEntries", kDefaultListLimit, kMaxListLimit);
  auto dir = open_project_path(project_root, path, false);
  if (!dir) return fail(dir.error());

  // Read whole through the one listing helper, and found in its place from the root afterwards.
  const ProjectPath& folder = *dir;
  // Every name is opened beneath the root descriptor through the folder's relative path, with
  // O_NOFOLLOW. An empty name opens the folder itself. For example, relative "src" with name "a"
  // gives "src/a", and an empty relative with name "a" gives "a".
  FolderAccess access{[&](std::string_view name, int flags) {
                        std::string below = folder.relative;
                        if (!name.empty()) below = below.empty() ? std::string(name) : below + "/" + std::string(name);
                        return open_beneath(folder.root.fd.get(), below, flags | O_NOFOLLOW);
                      },
                      nullptr};
  std::vector<char> buffer;
  auto listing = list_folder(access, true, buffer);
  // An absent folder turns its errno into the OS error text, for example "Not a directory (os
  // error 20)" for a file. Any other failure is prefixed with the path as the caller gave it.
  if (listing.state == FolderListing::State::absent) return fail(os_error(listing.errnum));
  if (listing.state == FolderListing::State::failed) {
    return fail(Error{"could not list directory " + path + ": " + listing.error.message, listing.error.cause});
  }

  struct Listed {
    std::string name;
    const char* kind;
    std::uint64_t size;
  };
  std::vector<Listed> entries;
  for (const auto& entry : listing.entries) {
    // The cap applies in listing order, before sorting, so a truncated answer keeps whichever
    // entries list_folder produced first. A maxEntries of 0 gives an empty list.
    if (entries.size() == max_entries) break;
    // Symbolic links are reported as "other", and every type that is neither a link nor a
    // directory is reported as "file".
    const char* kind = entry.type == DT_LNK ? "other" : entry.type == DT_DIR ? "directory" : "file";
    entries.push_back({reported_path(entry.name), kind, entry.size});
  }
  // Names are compared bytewise, so "B.txt" sorts before "a.txt" and "ab" before "ab.txt".
  std::stable_sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });

  Json list = Json::array();
  for (auto& entry : entries) {
    list.push_back(Json{{"kind", entry.kind}, {"name", std::move(entry.name)}, {"size", entry.size}});
  }
  return Json{{"entries", std::move(list)}};
}

Result<Json> search_files_tool(std::string_view project_root, const Json& arguments, const CancellationToken* stop) {
  auto query = require_str_arg(arguments, "query");
  if (!query) return fail(query.error());
  // The query and every path are lowered the same way and matched as a substring, so an empty
  // query matches every file.
  std::string needle = lower_case(*query);
  std::uint64_t limit = unsigned_arg(arguments, "limit", kDefaultListLimit, kMaxListLimit);

  Json matches = Json::array();
  if (limit > 0) {
    auto walked = for_each_project_file(project_root, [&](const WalkEntry& entry) {
      std::string relative = reported_path(entry.relative());
      if (lower_case(relative).find(needle) == std::string::npos) return true;
      matches.push_back(std::move(relative));
      // Returning false stops the walk once the limit is reached.
      return matches.size() < limit;
    }, stop);
    if (!walked) return fail(walked.error());
  } else if (auto root = open_project_root(project_root); !root) {
    return fail(root.error());
  }
  return Json{{"matches", std::move(matches)}};
}

Result<Json> read_file_tool(std::string_view project_root, const Json& arguments) {
  auto path = require_str_arg(arguments, "path");
  if (!path) return fail(path.error());
  auto target = open_project_path(project_root, *path, false);
  if (!target) return fail(target.error());
  auto content = read_project_file(*target);
  if (!content) return fail(content.error());
  const std::string& bytes = *content;
  // A NUL byte anywhere marks the file as binary. This is checked before UTF-8 validity and before
  // the offset.
  if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) return fail("binary files are not supported");
  if (!is_valid_utf8(bytes)) return fail(Error{"invalid utf-8 sequence"}.wrap("file is not valid UTF-8"));

  std::uint64_t offset = unsigned_arg(arguments, "offset", 0);
  std::uint64_t limit = unsigned_arg(arguments, "limit", kDefaultReadLimit, kMaxReadLimit);
  const std::uint64_t total = bytes.size();
  // An offset equal to the size is accepted and yields empty content with a null nextOffset.
  if (offset > total || (offset > 0 && offset < total && is_continuation(static_cast<unsigned char>(bytes[offset])))) {
    return fail("offset is outside the file or not on a UTF-8 boundary");
  }
  // The inner min keeps offset + limit from overflowing. The end is then moved back to a character
  // start. For euro.txt (6 bytes) with limit 2, the end steps 2→1→0 and stops at the offset,
  // giving empty content with nextOffset 0.
  std::uint64_t end = std::min(total, offset + std::min(limit, total - offset));
  while (end < total && end > offset && is_continuation(static_cast<unsigned char>(bytes[end]))) --end;

  // nextOffset is null only when the segment reaches the end of the file.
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
  auto text = read_project_file(*target);
  if (!text) return fail(text.error());
  // The file is resolved, read and validated before the patch argument is checked, so a missing
  // file reports its own error even when "patch" is also missing.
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
  // The limit is checked again on the actual result, since the pre-check above only rules out
  // texts that cannot possibly shrink enough.
  if (patched->size() > kMaxWriteBytes) return fail("file exceeds the 2 MiB MVP write limit");
  // The original text is dropped, with a request to release its memory, so that it and the patched
  // copy are not both held during apply_file_change.
  text->clear();
  text->shrink_to_fit();
  return apply_file_change(db, app, project_root, task_id, *path, *patched);
}

}  // namespace quarrin
