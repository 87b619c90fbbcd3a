// The task-control commands: start_task, stop_task, steer_task, respond_approval, and
// list_running_tasks, by which a page that starts learns what it must show of the running tasks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "base/app_handle.hpp"
#include "base/error.hpp"
#include "task_registry/task_registry.hpp"

namespace quarrin {

// What start_task hands to a task's background run.
struct AgentTaskInputs {
  AppHandle app;
  std::string project_id;
  std::string session_id;
  std::string prompt;  // unchanged, untrimmed
  std::string model_name;
  std::string task_id;
  std::string request_id;
  std::shared_ptr<Database> database;
  std::shared_ptr<ServiceState> service;
  std::shared_ptr<TaskRegistry> registry;
};

// The one check that every command on a task passes (answer, steer, stop): the signed-in
// account is the one whose sign-in started the task. False while nobody is signed in, and for a
// task that no sign-in started or that the registry no longer knows.
bool started_by_signed_in_account(const AppState& state, std::string_view task_id);

// Whether the task runs now under an account other than the signed-in one (or while nobody is
// signed in): its changes are neither listed nor undone then. A task that has ended belongs to
// the store, which keeps no account.
bool runs_under_another_account(const AppState& state, std::string_view task_id);

// Starts a task's run detached; never waits for it.
using AgentTaskStarter = std::function<void(AgentTaskInputs)>;

// The starter of the real agent session (empty when this build has none).
AgentTaskStarter agent_task_starter();

// "Task prompt cannot be empty" for a prompt of white space only; otherwise makes the task id,
// then the request id, records the signed-in account as the task's own (answers to its approval
// requests are taken only under it), starts the run and returns the task id as a JSON string.
// Writes nothing to the store.
Result<std::string> start_task(const AppHandle& app, const AppState& state, std::string project_id,
                               std::string session_id, std::string prompt, std::string model_name,
                               const AgentTaskStarter& starter);

// Every command on a task (stop, steer, answer) acts only for the account whose sign-in started
// the task: for another account's task, or while nobody is signed in, it gives "false" and
// nothing reaches the run.

// Cancels a registered task of the signed-in account: "true" or "false".
Result<std::string> stop_task(const AppState& state, std::string_view task_id);

// "Supplemental instruction cannot be empty" for white space only; "false" when the task is not
// registered or not the signed-in account's (nothing sent or stored); else the unchanged
// instruction is queued for the run and stored as a "user" message of `session_id`: "true", or
// the store's error (the run keeps the instruction).
Result<std::string> steer_task(const AppState& state, std::string_view task_id,
                               std::string_view session_id, std::string instruction);

// The signed-in account's tasks that have not ended, oldest first, as a JSON list of
// {taskId, sessionId, projectId, status ("running", or "stopping" once a stop was asked for),
// approvals (the ApprovalRequests that the task waits for, oldest first)}; [] while nobody is
// signed in. Another account's tasks are never listed.
Result<std::string> list_running_tasks(const AppState& state);

// "reject", "once", "task", "project" exactly; none for any other text.
std::optional<ApprovalDecision> parse_approval_decision(std::string_view text);

// "Invalid approval decision" for an unknown decision text (the approval stays pending);
// otherwise hands the decision to the call `call_id` of task `task_id` ("true" once). Without a
// task id the answer goes to the one task that waits under `call_id`. "false", and nothing sent,
// when that call does not wait, when no task id is given and several tasks wait under `call_id`,
// and when the task was started under another account than the one signed in now (or nobody is
// signed in).
Result<std::string> respond_approval(const AppState& state, std::string_view call_id,
                                     std::string_view decision,
                                     std::optional<std::string_view> task_id = std::nullopt);

}  // namespace quarrin
