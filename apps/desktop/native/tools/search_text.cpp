// search_text: the walk over the project's files, each read whole and handed to the line search,
// and the matches it reports, up to the call's limit.
#include "tools/search_text.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "tools/file_io.hpp"
#include "tools/line_search.hpp"
#include "tools/tool_rules.hpp"

namespace quarrin {
namespace {

constexpr std::uint64_t kDefaultMatchLimit = 200;
constexpr std::uint64_t kMaxMatchLimit = 1000;
constexpr std::size_t kMaxSearchedFileBytes = 2097152;
constexpr std::size_t kMatchLineLimit = 1000;

}  // namespace

Result<Json> search_text_tool(std::string_view project_root, const Json& arguments, const CancellationToken* stop) {
  auto query = require_str_arg(arguments, "query");
  if (!query) return fail(query.error());
  auto search = LineSearch::compile(*query);
  if (!search) return fail(search.error());
  std::uint64_t limit = unsigned_arg(arguments, "limit", kDefaultMatchLimit, kMaxMatchLimit);

  Json matches = Json::array();
  if (limit == 0) {
    if (auto root = open_project_root(project_root); !root) return fail(root.error());
    return Json{{"matches", std::move(matches)}};
  }
  std::string content;  // one buffer for every file, reused
  std::optional<Error> unread;  // a file that may still be in the project but could not be read
  auto walked = for_each_project_file(project_root, [&](const WalkEntry& entry) {
    auto fd = open_walked_file(entry);
    if (!fd && fd.error().message == kWalkedFolderMovedError) {
      unread = Error{"could not read file " + reported_path(entry.relative()) + ": " + fd.error().message, nullptr};
      return false;
    }
    if (!fd || !read_whole_file(fd->get(), kMaxSearchedFileBytes, content)) {
      return true;  // gone, too large, unreadable or no longer a regular file
    }
    std::string relative;
    return search->search(content, [&](std::uint64_t line_number, std::string_view line) {
      if (relative.empty()) relative = reported_path(entry.relative());
      matches.push_back(
          Json{{"line", line_number}, {"path", relative}, {"text", truncate_output(line, kMatchLineLimit)}});
      return matches.size() < limit;
    });
  }, stop);
  if (!walked) return fail(walked.error());
  if (unread) return fail(std::move(*unread));
  return Json{{"matches", std::move(matches)}};
}

}  // namespace quarrin
