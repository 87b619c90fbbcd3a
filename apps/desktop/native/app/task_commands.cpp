// Task control: the commands reach running tasks only through the registry; the runs themselves
// belong to the agent session.
#include "app/task_commands.hpp"

#include "app/command_args.hpp"
#include "base/ids.hpp"
#include "base/json_writer.hpp"

#ifdef QUARRIN_HAVE_AGENT_CLIENT
#include "agent_client/agent_run.hpp"
#endif

namespace quarrin {
namespace {

std::string json_bool(bool value) { return value ? "true" : "false"; }

}  // namespace

AgentTaskStarter agent_task_starter() {
#ifdef QUARRIN_HAVE_AGENT_CLIENT
  return [](AgentTaskInputs inputs) {
    spawn_agent_task(std::move(inputs.app), std::move(inputs.project_id), std::move(inputs.session_id),
                     std::move(inputs.prompt), std::move(inputs.model_name), std::move(inputs.task_id),
                     std::move(inputs.request_id), std::move(inputs.database), std::move(inputs.service),
                     std::move(inputs.registry));
  };
#else
  return nullptr;
#endif
}

Result<std::string> start_task(const AppHandle& app, const AppState& state, std::string project_id,
                               std::string session_id, std::string prompt, std::string model_name,
                               const AgentTaskStarter& starter) {
  if (is_blank(prompt)) return fail("Task prompt cannot be empty");
  if (!starter) return fail("agent tasks are not available in this build");
  std::string task_id = new_uuid_v4();
  std::string request_id = new_uuid_v4();
  std::string reply;
  append_json_string(reply, task_id);
  starter(AgentTaskInputs{app, std::move(project_id), std::move(session_id), std::move(prompt),
                          std::move(model_name), std::move(task_id), std::move(request_id),
                          state.database, state.service, state.registry});
  return reply;
}

Result<std::string> stop_task(const AppState& state, std::string_view task_id) {
  return json_bool(registry_cancel(*state.registry, task_id));
}

Result<std::string> steer_task(const AppState& state, std::string_view task_id,
                               std::string_view session_id, std::string instruction) {
  if (is_blank(instruction)) return fail("Supplemental instruction cannot be empty");
  if (!registry_steer(*state.registry, task_id, instruction)) return json_bool(false);
  auto stored = state.database->insert_message(session_id, "user", instruction);
  if (!stored) return fail(std::move(stored.error()));
  return json_bool(true);
}

std::optional<ApprovalDecision> parse_approval_decision(std::string_view text) {
  if (text == "reject") return ApprovalDecision::reject;
  if (text == "once") return ApprovalDecision::once;
  if (text == "task") return ApprovalDecision::task;
  if (text == "project") return ApprovalDecision::project;
  return std::nullopt;
}

Result<std::string> respond_approval(const AppState& state, std::string_view call_id,
                                     std::string_view decision) {
  auto parsed = parse_approval_decision(decision);
  if (!parsed) return fail("Invalid approval decision");
  return json_bool(registry_resolve_approval(*state.registry, call_id, *parsed));
}

}  // namespace quarrin
