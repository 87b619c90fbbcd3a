// Task control: the commands reach running tasks only through the registry; the runs themselves
// belong to the agent session.
#include "app/task_commands.hpp"

#include <shared_mutex>

#include "app/command_args.hpp"
#include "base/ids.hpp"
#include "base/json_writer.hpp"

#ifdef QUARRIN_HAVE_AGENT_CLIENT
#include "agent_client/agent_session.hpp"
#endif

namespace quarrin {
namespace {

// Implements the task-control commands: starting, stopping and steering a task, answering its
// approval requests, and listing the running tasks. Every command that acts on an existing task
// first compares the owner account that the registry recorded for it with the account signed in
// now. The signed-in account is read under a shared lock on the service's session mutex.
// start_task records the owner before it hands the task to the starter, and the agent starter's
// on_finished hook forgets that owner when the run ends. Results are JSON text: "true" or "false",
// a quoted task id, or a list.
std::string json_bool(bool value) { return value ? "true" : "false"; }

// The id of the signed-in user, or none while nobody is signed in.
std::optional<std::string> signed_in_account(const ServiceState& service) {
  // A shared lock lets many checks read at once, while a sign-in that rewrites the session holds
  // the same mutex exclusively.
  std::shared_lock lock(service.session_mutex);
  // A token and a user are both needed: a user record without a token counts as nobody signed in.
  if (!service.session.access_token || !service.session.user) return std::nullopt;
  return service.session.user->id;
}

}  // namespace

bool started_by_signed_in_account(const AppState& state, std::string_view task_id) {
  auto owner = registry_task_account(*state.registry, task_id);
  auto account = signed_in_account(*state.service);
  // Both values must be present, so a task with no recorded owner while nobody is signed in gives
  // false and never a match of two absent values.
  return owner && account && *owner == *account;
}

bool runs_under_another_account(const AppState& state, std::string_view task_id) {
  auto owner = registry_task_account(*state.registry, task_id);
  // The string is compared with the optional account, so while nobody is signed in (nullopt) any
  // recorded owner counts as different. A task with no recorded owner gives false.
  return owner && *owner != signed_in_account(*state.service);
}

AgentTaskStarter agent_task_starter() {
#ifdef QUARRIN_HAVE_AGENT_CLIENT
  return [](AgentTaskInputs inputs) {
    AgentRunOptions options;
    // The task's account is forgotten with the run, however it ends.
    options.on_finished = [registry = inputs.registry, task_id = inputs.task_id] {
      registry_forget_task_account(*registry, task_id);
    };
    spawn_agent_task_with(AgentRunParams{std::move(inputs.app), std::move(inputs.database), std::move(inputs.service),
                                         std::move(inputs.registry), std::move(inputs.project_id),
                                         std::move(inputs.session_id), std::move(inputs.prompt),
                                         std::move(inputs.model_name), std::move(inputs.task_id),
                                         std::move(inputs.request_id)},
                          std::move(options));
  };
#else
  // The starter is empty, so start_task refuses every task with "agent tasks are not available in
  // this build".
  return nullptr;
#endif
}

Result<std::string> start_task(const AppHandle& app, const AppState& state, std::string project_id,
                               std::string session_id, std::string prompt, std::string model_name,
                               const AgentTaskStarter& starter) {
  // The blank check comes before the starter check, so a blank prompt is refused the same way in
  // every build.
  if (is_blank(prompt)) return fail("Task prompt cannot be empty");
  if (!starter) return fail("agent tasks are not available in this build");
  std::string task_id = new_uuid_v4();
  std::string request_id = new_uuid_v4();
  std::string reply;
  // The reply is written now because task_id is moved into the starter's inputs below.
  append_json_string(reply, task_id);
  // The owner is recorded before the run starts. The detached run may end and forget the owner at
  // once, and recording afterwards could then leave an entry that is never forgotten. With nobody
  // signed in, no owner is recorded and no account can later stop, steer or answer the task.
  if (auto account = signed_in_account(*state.service)) {
    registry_record_task(*state.registry, task_id, TaskOwner{std::move(*account), session_id, project_id});
  }
  starter(AgentTaskInputs{app, std::move(project_id), std::move(session_id), std::move(prompt),
                          std::move(model_name), std::move(task_id), std::move(request_id),
                          state.database, state.service, state.registry});
  return reply;
}

Result<std::string> stop_task(const AppState& state, std::string_view task_id) {
  // The ownership check comes first, so nothing reaches the registry for another account's task.
  if (!started_by_signed_in_account(state, task_id)) return json_bool(false);
  return json_bool(registry_cancel(*state.registry, task_id));
}

Result<std::string> steer_task(const AppState& state, std::string_view task_id,
                               std::string_view session_id, std::string instruction) {
  if (is_blank(instruction)) return fail("Supplemental instruction cannot be empty");
  if (!started_by_signed_in_account(state, task_id)) return json_bool(false);
  // The instruction is queued to the run before it is stored. If the store then fails, the run has
  // already received it.
  if (!registry_steer(*state.registry, task_id, instruction)) return json_bool(false);
  auto stored = state.database->insert_message(session_id, "user", instruction);
  if (!stored) return fail(std::move(stored.error()));
  return json_bool(true);
}

Result<std::string> list_running_tasks(const AppState& state) {
  auto account = signed_in_account(*state.service);
  // "[]" is returned directly, so tasks without a recorded owner are never listed.
  if (!account) return std::string("[]");
  return write_list(registry_tasks_of_account(*state.registry, *account), [](std::string& out, const TaskInProgress& task) {
    // Each approval request is already JSON text, so the requests are joined raw into an array
    // without re-encoding.
    std::string requests = "[";
    for (std::size_t i = 0; i < task.approval_requests.size(); ++i) {
      if (i > 0) requests += ',';
      requests += task.approval_requests[i];  // each written by the request's own writer
    }
    requests += ']';
    ObjectWriter(out)
        .text("taskId", task.task_id)
        .text("sessionId", task.session_id)
        .text("projectId", task.project_id)
        .text("status", task.stopping ? "stopping" : "running")
        .raw("approvals", requests)
        .finish();
  });
}

std::optional<ApprovalDecision> parse_approval_decision(std::string_view text) {
  // Matching is exact and case-sensitive: "Once" or " once" gives none.
  if (text == "reject") return ApprovalDecision::reject;
  if (text == "once") return ApprovalDecision::once;
  if (text == "task") return ApprovalDecision::task;
  if (text == "project") return ApprovalDecision::project;
  return std::nullopt;
}

Result<std::string> respond_approval(const AppState& state, std::string_view call_id,
                                     std::string_view decision, std::optional<std::string_view> task_id) {
  auto parsed = parse_approval_decision(decision);
  if (!parsed) return fail("Invalid approval decision");
  auto& registry = *state.registry;
  // An explicit task id wins. Otherwise the registry picks the single task waiting under call_id,
  // and gives none when no task or several tasks wait.
  std::optional<std::string> task(task_id);
  if (!task) task = registry_waiting_task(registry, call_id);
  // The ownership check is made on the resolved task, so answering by call id alone cannot reach
  // another account's task.
  if (!task || !started_by_signed_in_account(state, *task)) return json_bool(false);
  return json_bool(registry_resolve_approval(registry, call_id, *task, *parsed));
}

}  // namespace quarrin
