// Undoing recorded file changes: one snapshot, or every unrestored snapshot of a task, newest
// first. Both are blocking (file I/O) and run on the runtime's blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "base/error.hpp"

namespace quarrin {

// "Project not found" for an unknown project; otherwise the snapshot's restore error or "null".
Result<std::string> restore_file_change(const AppState& state, std::string_view project_id,
                                        std::string_view snapshot_id);

// Restores the task's unrestored snapshots newest first and returns how many (a JSON integer).
// The first failure ends the command with its message; what was restored before it stays.
Result<std::string> restore_task_changes(const AppState& state, std::string_view project_id,
                                         std::string_view task_id);

}  // namespace quarrin
