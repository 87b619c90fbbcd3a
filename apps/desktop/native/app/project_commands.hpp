// Project opening: the folder picker, the canonical path, the project type from marker files,
// the current git branch, and the upsert of the project row.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "base/error.hpp"
#include "shell/shell.hpp"

namespace quarrin {

// "Node.js", "Rust", "Python", "Go", "Java", ".NET" or "Unknown" from the first marker present
// in `folder` (a marker counts when its metadata can be read, following links; "*.sln" when a
// direct entry passes is_sln_entry). Never fails.
std::string detect_project_type(const std::filesystem::path& folder);

// One result of listing a directory: an entry's path, or the error of reading it.
// True exactly for an entry whose file name has the extension "sln" (case-sensitive; a name
// whose only dot is its first character has no extension).
bool is_sln_entry(const Result<std::filesystem::path>& entry);

// How long the branch read may hold up project opening.
inline constexpr std::chrono::seconds kBranchReadLimit{3};

// The output of `git branch --show-current` in `folder`, trimmed of Unicode white space; none when git cannot run,
// fails, prints nothing (a detached head) or has not finished within kBranchReadLimit (it is then
// killed). One git process. Never fails.
std::optional<std::string> current_git_branch(const std::filesystem::path& folder);

// The command: asks the user for a folder and records it as a project. Returns the Project's
// JSON text, or "null" when the picker was cancelled (nothing stored). A picked "file" URL
// without a host (or with "localhost") stands for its local path; any other URL fails with
// "URL is not a valid path".
Result<std::string> pick_project(shell::App& app, AppState& state);

}  // namespace quarrin
