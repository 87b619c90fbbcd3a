// The restore commands find the project's folder and leave each restore to the snapshot layer,
// which refuses a change of another project's task and a file that changed since the agent's edit.
// The changes of a task that runs under another account are not undone.
#include "app/restore_commands.hpp"

#include "app/task_commands.hpp"
#include "tools/file_change.hpp"

namespace quarrin {
namespace {

constexpr std::string_view kAnotherAccountsTask = "the task runs under another account";

Result<Project> find_project(const AppState& state, std::string_view project_id) {
  auto project = state.database->get_project(project_id);
  if (!project) return fail(std::move(project.error()));
  if (!project->has_value()) return fail("Project not found");
  return std::move(**project);
}

}  // namespace

Result<std::string> restore_file_change(const AppState& state, std::string_view project_id,
                                        std::string_view snapshot_id) {
  auto project = find_project(state, project_id);
  if (!project) return fail(std::move(project.error()));
  auto snapshot = state.database->get_snapshot_for_restore(snapshot_id);
  if (snapshot && *snapshot && runs_under_another_account(state, (*snapshot)->task_id)) {
    return fail(std::string(kAnotherAccountsTask));
  }
  auto restored = restore_snapshot(state.database, project->id, project->path, snapshot_id);
  if (!restored) return fail(std::move(restored.error()));
  return std::string("null");
}

Result<std::string> restore_task_changes(const AppState& state, std::string_view project_id,
                                         std::string_view task_id) {
  auto project = find_project(state, project_id);
  if (!project) return fail(std::move(project.error()));
  if (runs_under_another_account(state, task_id)) return fail(std::string(kAnotherAccountsTask));
  auto ids = state.database->unrestored_snapshot_ids(task_id);
  if (!ids) return fail(std::move(ids.error()));
  std::size_t count = 0;
  for (const std::string& id : *ids) {
    auto restored = restore_snapshot(state.database, project->id, project->path, id);
    if (!restored) return fail(std::move(restored.error()));
    ++count;
  }
  return std::to_string(count);
}

}  // namespace quarrin
