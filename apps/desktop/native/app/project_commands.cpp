// pick_project and its helpers. Everything here runs on the main thread, which waits for the
// folder picker and for git; the store lock is taken only inside upsert_project.
#include "app/project_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/utf8.hpp"
#include "db/records.hpp"
#include "tools/git.hpp"

namespace quarrin {
namespace {

struct Marker {
  std::string_view name;
  std::string_view type;
};

constexpr Marker kMarkers[] = {
    {"package.json", "Node.js"}, {"Cargo.toml", "Rust"}, {"pyproject.toml", "Python"},
    {"requirements.txt", "Python"}, {"go.mod", "Go"}, {"pom.xml", "Java"},
    {"build.gradle", "Java"},
};

bool entry_present(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;  // follows links; any error counts as absent
}

bool has_sln_entry(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (is_sln_entry(Result<std::filesystem::path>(it->path()))) return true;
  }
  // A read error ends the listing: that entry is no match, and nothing after it can be seen.
  return false;
}

// The folder's canonical path with links resolved, or the operating system's error.
Result<std::filesystem::path> canonical_folder(const std::filesystem::path& chosen) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(chosen.c_str(), nullptr), &std::free);
  if (!resolved) return fail(os_error(errno));
  return std::filesystem::path(resolved.get());
}

}  // namespace

bool is_sln_entry(const Result<std::filesystem::path>& entry) {
  if (!entry) return false;
  return entry->filename().extension() == ".sln";
}

std::string detect_project_type(const std::filesystem::path& folder) {
  for (const Marker& marker : kMarkers) {
    if (entry_present(folder / marker.name)) return std::string(marker.type);
  }
  if (has_sln_entry(folder)) return ".NET";
  return "Unknown";
}

std::optional<std::string> current_git_branch(const std::filesystem::path& folder) {
  auto output = run_git(folder.native(), {"branch", "--show-current"});
  if (!output || output->exit_code != 0) return std::nullopt;
  const std::string& text = output->stdout_text;  // decoded lossily by the runner
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string::npos) return std::nullopt;
  auto end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

Result<std::string> pick_project(shell::App& app, AppState& state) {
  auto picked = app.pick_folder("");
  if (!picked) return fail(std::move(picked.error()));
  if (!picked->has_value()) return std::string("null");

  auto canonical = canonical_folder(**picked);
  if (!canonical) return fail(std::move(canonical.error()));
  const std::string path_text = to_utf8_lossy(canonical->native());

  std::string project_type = detect_project_type(*canonical);
  std::optional<std::string> branch = current_git_branch(*canonical);

  auto project = state.database->upsert_project(path_text, project_type, branch);
  if (!project) return fail(std::move(project.error()));
  std::string out;
  serialize_project(out, *project);
  return out;
}

}  // namespace quarrin
