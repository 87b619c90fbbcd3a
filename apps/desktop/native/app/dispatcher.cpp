// The command table and its dispatch. Each row names its keys and a body that receives the
// arguments already read; bodies return JSON text or an error.
#include "app/dispatcher.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/permission_commands.hpp"
#include "app/project_commands.hpp"
#include "app/restore_commands.hpp"
#include "app/task_commands.hpp"
#include "auth/account.hpp"
#include "auth/service_state.hpp"
#include "base/runtime.hpp"
#include "db/records.hpp"

namespace quarrin {
namespace {

using Args = std::vector<ArgValue>;
using Body = std::function<Result<std::string>(shell::App& app, AppState& state, Args& args)>;

// One table row: the info that read_args checks the call against, and the body that receives the
// arguments already typed.
struct Command {
  CommandInfo info;
  Body body;
};

// These accessors take position i with std::get, which throws std::bad_variant_access when the
// row's ArgSpec at i has another kind; run_command turns such a throw into an error reply.
const std::string& text(Args& args, std::size_t i) { return std::get<std::string>(args[i]); }
bool boolean(Args& args, std::size_t i) { return std::get<bool>(args[i]); }
std::optional<std::string_view> optional_text(Args& args, std::size_t i) {
  // The view points into args, so it stays valid only while the body runs; an omitted optional key
  // holds std::monostate and gives nullopt.
  if (const auto* given = std::get_if<std::string>(&args[i])) return *given;
  return std::nullopt;
}
const std::vector<std::string>& list(Args& args, std::size_t i) {
  return std::get<std::vector<std::string>>(args[i]);
}

template <class T, class Write>
Result<std::string> written_list(Result<std::vector<T>> items, Write write) {
  // A store error passes through unchanged; otherwise every item is written into one JSON list.
  if (!items) return fail(std::move(items.error()));
  return write_list(*items, write);
}

// Turns a step with no value into the JSON literal null, the reply of commands that only change
// state.
Result<std::string> null_result(Result<void> done) {
  if (!done) return fail(std::move(done.error()));
  return std::string("null");
}

// Shorthand for a required text key; optional keys and other kinds are spelled out in full in the
// table.
constexpr ArgSpec kText(std::string_view key) { return {key, ArgKind::text}; }

const std::vector<Command>& commands() {
  using M = CommandMode;
  // Built once on first use, since a function-local static is initialised only once even across
  // threads. Row order is what command_table reports, and each body reads its arguments by the
  // position of its keys, so a key list and its text(a, i) indices must change together.
  static const std::vector<Command> table = {
      {{"login", M::async, {kText("email"), kText("password")}},
       [](shell::App&, AppState& s, Args& a) { return login(*s.service, text(a, 0), text(a, 1)); }},
      {{"register", M::async, {kText("email"), kText("password")}},
       [](shell::App&, AppState& s, Args& a) { return register_account(*s.service, text(a, 0), text(a, 1)); }},
      {{"restore_login", M::async, {}},
       [](shell::App&, AppState& s, Args&) { return restore_login(*s.service); }},
      {{"logout", M::async, {}}, [](shell::App&, AppState& s, Args&) { return logout(*s.service); }},
      {{"list_models", M::async, {}},
       [](shell::App&, AppState& s, Args&) { return list_models(*s.service); }},
      {{"get_usage", M::async, {}}, [](shell::App&, AppState& s, Args&) { return get_usage(*s.service); }},
      {{"set_server_url", M::sync, {kText("url")}},
       [](shell::App&, AppState& s, Args& a) { return null_result(store_server_url(*s.service, text(a, 0))); }},
      {{"pick_project", M::sync, {}},
       [](shell::App& app, AppState& s, Args&) { return pick_project(app, s); }},
      {{"list_projects", M::sync, {}},
       [](shell::App&, AppState& s, Args&) { return written_list(s.database->list_projects_db(), serialize_project); }},
      {{"set_project_favorite", M::sync, {kText("projectId"), {"favorite", ArgKind::boolean}}},
       [](shell::App&, AppState& s, Args& a) {
         return null_result(s.database->set_project_favorite_db(text(a, 0), boolean(a, 1)));
       }},
      {{"create_session", M::sync, {kText("projectId"), kText("title")}},
       [](shell::App&, AppState& s, Args& a) -> Result<std::string> {
         auto session = s.database->insert_session(text(a, 0), text(a, 1));
         if (!session) return fail(std::move(session.error()));
         std::string out;
         serialize_session(out, *session);
         return out;
       }},
      {{"list_sessions", M::sync, {kText("projectId")}},
       [](shell::App&, AppState& s, Args& a) {
         return written_list(s.database->list_sessions_db(text(a, 0)), serialize_session);
       }},
      {{"list_messages", M::sync, {kText("sessionId")}},
       [](shell::App&, AppState& s, Args& a) {
         return written_list(s.database->list_messages_db(text(a, 0)), serialize_message);
       }},
      {{"latest_task", M::sync, {kText("sessionId")}},
       [](shell::App&, AppState& s, Args& a) -> Result<std::string> {
         auto id = s.database->latest_task_id(text(a, 0));
         if (!id) return fail(std::move(id.error()));
         // The store found no task for the session, so the reply is JSON null rather than a quoted
         // id.
         if (!id->has_value()) return std::string("null");
         std::string out;
         // Writes the id as a quoted, escaped JSON string.
         append_json_string(out, **id);
         return out;
       }},
      {{"list_file_changes", M::sync, {kText("taskId")}},
       [](shell::App&, AppState& s, Args& a) -> Result<std::string> {
         // When runs_under_another_account is true for the task, the reply is an empty list and
         // the store is not read.
         if (runs_under_another_account(s, text(a, 0))) return std::string("[]");
         return written_list(s.database->list_file_changes_db(text(a, 0)), serialize_file_change);
       }},
      {{"start_task", M::async, {kText("projectId"), kText("sessionId"), kText("prompt"), kText("modelName")}},
       [](shell::App& app, AppState& s, Args& a) {
         // Built on the first start_task call and shared by every later one.
         static const AgentTaskStarter starter = agent_task_starter();
         return start_task(app.handle(), s, text(a, 0), text(a, 1), text(a, 2), text(a, 3), starter);
       }},
      {{"stop_task", M::sync, {kText("taskId")}},
       [](shell::App&, AppState& s, Args& a) { return stop_task(s, text(a, 0)); }},
      {{"list_running_tasks", M::sync, {}},
       [](shell::App&, AppState& s, Args&) { return list_running_tasks(s); }},
      {{"steer_task", M::sync, {kText("taskId"), kText("sessionId"), kText("instruction")}},
       [](shell::App&, AppState& s, Args& a) { return steer_task(s, text(a, 0), text(a, 1), text(a, 2)); }},
      {{"respond_approval", M::sync, {kText("callId"), kText("decision"), {"taskId", ArgKind::text, true}}},
       [](shell::App&, AppState& s, Args& a) { return respond_approval(s, text(a, 0), text(a, 1), optional_text(a, 2)); }},
      {{"has_project_permission", M::sync, {kText("projectId")}},
       [](shell::App&, AppState& s, Args& a) { return has_project_permission(s, text(a, 0)); }},
      {{"grant_project_permission", M::sync, {kText("projectId")}},
       [](shell::App& app, AppState& s, Args& a) { return grant_project_permission(app.handle(), s, text(a, 0)); }},
      {{"revoke_project_permission", M::sync, {kText("projectId")}},
       [](shell::App&, AppState& s, Args& a) { return revoke_project_permission(s, text(a, 0)); }},
      {{"restore_file_change", M::async, {kText("projectId"), kText("snapshotId")}},
       [](shell::App&, AppState& s, Args& a) { return restore_file_change(s, text(a, 0), text(a, 1)); }},
      {{"restore_task_changes", M::async, {kText("projectId"), kText("taskId")}},
       [](shell::App&, AppState& s, Args& a) { return restore_task_changes(s, text(a, 0), text(a, 1)); }},
      {{"list_mcp_servers", M::sync, {kText("projectId")}},
       [](shell::App&, AppState& s, Args& a) { return list_mcp_servers(s, text(a, 0)); }},
      {{"save_mcp_server", M::sync, {kText("projectId"), kText("name"), kText("command"), {"args", ArgKind::text_list}}},
       [](shell::App&, AppState& s, Args& a) {
         return save_mcp_server(s, text(a, 0), text(a, 1), text(a, 2), list(a, 3));
       }},
  };
  return table;
}

const Command* find_command(std::string_view name) {
  for (const Command& command : commands()) {
    // A linear scan with a byte-for-byte compare: the first row with that name wins, and a near
    // miss such as a different case finds nothing.
    if (command.info.name == name) return &command;
  }
  return nullptr;
}

// Reads the arguments, runs the body and replies with its JSON text or the outermost message of
// its error. Nothing escapes: an exception becomes an error reply.
void run_command(const Command& command, shell::App& app, const Json& args, const shell::Reply& reply) {
  // This default stays the reply when a thrown object that is not a std::exception lands in the
  // empty catch(...) below.
  Result<std::string> result = fail("command " + std::string(command.info.name) + " failed");
  try {
    // Absent when the shell holds no managed AppState yet; the call then fails without reading
    // arguments.
    auto state = app.state<AppState>();
    if (!state) {
      result = fail("application state is not ready for command " + std::string(command.info.name));
    } else if (auto values = read_args(command.info.name, args, command.info.args); !values) {
      // Argument errors end the call before the body runs, so a bad key never reaches the store.
      result = fail(std::move(values.error()));
    } else {
      result = command.body(app, *state, *values);
    }
  } catch (const std::exception& e) {
    result = fail("command " + std::string(command.info.name) + " failed: " + e.what());
  } catch (...) {
  }
  if (result) {
    reply(std::move(result));
  } else {
    // Only the message text is carried into a fresh error, so nothing the error held beneath its
    // outermost message reaches the page.
    reply(fail(std::move(result.error().message)));
  }
}

}  // namespace

const std::vector<CommandInfo>& command_table() {
  // Copied once from commands(), so callers see each row's info without its body.
  static const std::vector<CommandInfo> infos = [] {
    std::vector<CommandInfo> out;
    for (const Command& command : commands()) out.push_back(command.info);
    return out;
  }();
  return infos;
}

bool dispatch_command(shell::App& app, const shell::CommandCall& call, const shell::Reply& reply) {
  const Command* command = find_command(call.command);
  if (!command) return false;
  // Sync rows run on the caller's thread and have replied by the time dispatch_command returns.
  if (command->info.mode == CommandMode::sync) {
    run_command(*command, app, call.args, reply);
    return true;
  }
  // Detached: nothing waits for the task or cancels it; it replies when its body ends.
  runtime::spawn_blocking([command, app = &app, args = call.args, reply] {
    run_command(*command, *app, args, reply);
  });
  return true;
}

shell::CommandHandler command_handler() {
  return [](shell::App& app, shell::CommandCall call, shell::Reply reply) {
    // dispatch_command sends nothing for an unknown name, so this is the only reply that call
    // gets.
    if (!dispatch_command(app, call, reply)) reply(fail("Command " + call.command + " not found"));
  };
}

}  // namespace quarrin
