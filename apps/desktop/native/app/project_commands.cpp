// pick_project and its helpers. Everything here runs on the main thread, which waits for the
// folder picker and for git; the store lock is taken only inside upsert_project.
#include "app/project_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>

#include "app/command_args.hpp"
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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a "file" URL without a host or with the host "localhost", its escapes
// decoded. Any other URL names no folder of this machine: a host is not reachable as a path
// here (a "//server/share" path would name a local folder instead).
std::optional<std::filesystem::path> file_url_path(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.size() < kScheme.size() || !std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      })) {
    return std::nullopt;
  }
  url.remove_prefix(kScheme.size());
  if (url.starts_with("localhost/")) url.remove_prefix(std::string_view("localhost").size());
  if (!url.starts_with('/')) return std::nullopt;
  url = url.substr(0, url.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') {
      path += url[i];
      continue;
    }
    int high = i + 2 < url.size() ? hex_digit(url[i + 1]) : -1;
    int low = i + 2 < url.size() ? hex_digit(url[i + 2]) : -1;
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return std::filesystem::path(path);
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
  // The main thread waits for it: a repository that holds git up (a FIFO for a file it reads)
  // costs the user a few seconds and the branch, never the window.
  WatchLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + kBranchReadLimit;
  auto output = run_git(folder.native(), {"branch", "--show-current"}, limits);
  if (!output || output->exit_code != 0) return std::nullopt;
  // Decoded lossily by the runner, so valid UTF-8.
  std::string_view branch = trim_white_space(output->stdout_text);
  if (branch.empty()) return std::nullopt;
  return std::string(branch);
}

Result<std::string> pick_project(shell::App& app, AppState& state) {
  auto picked = app.pick_folder("");
  if (!picked) return fail(std::move(picked.error()));
  if (!picked->has_value()) return std::string("null");

  // The picker hands back a local path, or a URL for an item that has none.
  std::filesystem::path chosen = **picked;
  if (!chosen.is_absolute()) {
    auto local = file_url_path(chosen.native());
    if (!local) return fail("URL is not a valid path");
    chosen = std::move(*local);
  }

  auto canonical = canonical_folder(chosen);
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
