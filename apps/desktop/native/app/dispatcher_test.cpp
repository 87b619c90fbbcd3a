// The command table as the page meets it: names, modes, and the argument checks of every row
// (a missing key, a value of the wrong type, null), each answered before the body runs.
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "app/app_test_support.hpp"

namespace quarrin {
namespace {

using testing::AppHarness;

// An expected row written out by hand, so the tests compare the dispatcher's table with a separate
// copy instead of with itself.
struct Row {
  const char* command;
  CommandMode mode;
  std::vector<ArgSpec> keys;
};

constexpr ArgSpec T(std::string_view key) { return {key, ArgKind::text}; }

// Must list the commands in the dispatcher's order with the same keys, kinds and optional flags;
// the first test compares them position by position.
const std::vector<Row>& rows() {
  using M = CommandMode;
  static const std::vector<Row> table = {
      {"login", M::async, {T("email"), T("password")}},
      {"register", M::async, {T("email"), T("password")}},
      {"restore_login", M::async, {}},
      {"logout", M::async, {}},
      {"list_models", M::async, {}},
      {"get_usage", M::async, {}},
      {"set_server_url", M::sync, {T("url")}},
      {"pick_project", M::sync, {}},
      {"list_projects", M::sync, {}},
      {"set_project_favorite", M::sync, {T("projectId"), {"favorite", ArgKind::boolean}}},
      {"create_session", M::sync, {T("projectId"), T("title")}},
      {"list_sessions", M::sync, {T("projectId")}},
      {"list_messages", M::sync, {T("sessionId")}},
      {"latest_task", M::sync, {T("sessionId")}},
      {"list_file_changes", M::sync, {T("taskId")}},
      {"start_task", M::async, {T("projectId"), T("sessionId"), T("prompt"), T("modelName")}},
      {"stop_task", M::sync, {T("taskId")}},
      {"list_running_tasks", M::sync, {}},
      {"steer_task", M::sync, {T("taskId"), T("sessionId"), T("instruction")}},
      {"respond_approval", M::sync, {T("callId"), T("decision"), {"taskId", ArgKind::text, true}}},
      {"has_project_permission", M::sync, {T("projectId")}},
      {"grant_project_permission", M::sync, {T("projectId")}},
      {"revoke_project_permission", M::sync, {T("projectId")}},
      {"restore_file_change", M::async, {T("projectId"), T("snapshotId")}},
      {"restore_task_changes", M::async, {T("projectId"), T("taskId")}},
      {"list_mcp_servers", M::sync, {T("projectId")}},
      {"save_mcp_server", M::sync, {T("projectId"), T("name"), T("command"), {"args", ArgKind::text_list}}},
  };
  return table;
}

// A value of the right kind for each key, used to fill keys that should pass their check.
Json valid_value(ArgKind kind) {
  switch (kind) {
    case ArgKind::text: return "x";
    case ArgKind::boolean: return true;
    case ArgKind::text_list: return Json::array({"a"});
  }
  return nullptr;
}

// Spelled here apart from the dispatcher's own wording, so a changed word in the messages shows up
// as a failure.
std::string expected_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::text: return "a string";
    case ArgKind::boolean: return "a boolean";
    case ArgKind::text_list: return "a sequence";
  }
  return "";
}

// The arguments of `row` with every key before `index` valid.
Json prefix_args(const Row& row, std::size_t index) {
  // With index 0 the object is empty; with index 2 on start_task it holds projectId and sessionId,
  // both "x".
  Json args = Json::object();
  for (std::size_t i = 0; i < index; ++i) args[std::string(row.keys[i].key)] = valid_value(row.keys[i].kind);
  return args;
}

TEST(CommandTable, holds_the_27_commands_with_their_keys_and_modes) {
  const auto& table = command_table();
  // Sizes are asserted equal first, so the loop below never indexes past the shorter list.
  ASSERT_EQ(table.size(), rows().size());
  for (std::size_t i = 0; i < rows().size(); ++i) {
    SCOPED_TRACE(rows()[i].command);
    EXPECT_EQ(table[i].name, rows()[i].command);
    EXPECT_EQ(table[i].mode, rows()[i].mode);
    // The assertion stops this row at a key-count mismatch before args[k] could be read out of
    // range.
    ASSERT_EQ(table[i].args.size(), rows()[i].keys.size());
    for (std::size_t k = 0; k < table[i].args.size(); ++k) {
      EXPECT_EQ(table[i].args[k].key, rows()[i].keys[k].key);
      EXPECT_EQ(table[i].args[k].kind, rows()[i].keys[k].kind);
      EXPECT_EQ(table[i].args[k].optional, rows()[i].keys[k].optional);
    }
  }
}

TEST(CommandTable, every_key_is_checked_in_order_before_the_body_runs) {
  // One harness serves every call: each call below must fail on its arguments, so the store and
  // the event log stay untouched from row to row.
  AppHarness app;
  for (const Row& row : rows()) {
    for (std::size_t i = 0; i < row.keys.size(); ++i) {
      const std::string key(row.keys[i].key);
      SCOPED_TRACE(std::string(row.command) + " " + key);
      const std::string invalid = "error: invalid args `" + key + "` for command `" + row.command + "`: ";
      const std::string expected = ", expected " + expected_name(row.keys[i].kind);

      // Missing: later keys are present, so the order of reading shows. An optional key may be
      // left out.
      Json missing = prefix_args(row, i);
      // Keys after i are filled so the absent key is not simply the last one; the error must still
      // name key i, which shows that keys are read in table order and the first absent one is
      // reported.
      for (std::size_t j = i + 1; j < row.keys.size(); ++j) {
        missing[std::string(row.keys[j].key)] = valid_value(row.keys[j].kind);
      }
      // respond_approval's taskId is optional, so leaving it out is no error and only its
      // wrong-kind cases are checked.
      if (!row.keys[i].optional) {
        EXPECT_EQ(app.call(row.command, missing),
                  "error: command " + std::string(row.command) + " missing required key " + key);
      }

      Json number = prefix_args(row, i);
      // Keys after i stay absent here; the wrong kind of key i must still be what is reported,
      // since reading stops at the first failure.
      number[key] = 1;
      EXPECT_EQ(app.call(row.command, number), invalid + "invalid type: integer `1`" + expected);

      Json null = prefix_args(row, i);
      null[key] = nullptr;
      EXPECT_EQ(app.call(row.command, null), invalid + "invalid type: null" + expected);
    }
  }
  // Nothing of any body ran.
  EXPECT_EQ(app.call("list_projects"), "[]");
  // The host's event log must also still be empty after every failed call above.
  EXPECT_TRUE(app.host().events().empty());
}

TEST(CommandTable, wrong_kinds_name_what_was_found) {
  AppHarness app;
  struct Case {
    const char* name;
    const char* command;
    Json args;
    const char* error;
  };
  // Each case names the found value the way invalid_type_message words it: booleans and numbers
  // with their value in backticks, strings quoted, arrays as sequence and objects as map.
  const Case cases[] = {
      {"bool as text", "list_sessions", {{"projectId", true}},
       "invalid args `projectId` for command `list_sessions`: invalid type: boolean `true`, expected a string"},
      {"negative number", "list_sessions", {{"projectId", -3}},
       "invalid args `projectId` for command `list_sessions`: invalid type: integer `-3`, expected a string"},
      {"float", "list_sessions", {{"projectId", 1.5}},
       "invalid args `projectId` for command `list_sessions`: invalid type: floating point `1.5`, expected a string"},
      {"list as text", "list_sessions", {{"projectId", Json::array()}},
       "invalid args `projectId` for command `list_sessions`: invalid type: sequence, expected a string"},
      {"object as text", "list_sessions", {{"projectId", Json::object()}},
       "invalid args `projectId` for command `list_sessions`: invalid type: map, expected a string"},
      {"favorite as 1", "set_project_favorite", {{"projectId", "p"}, {"favorite", 1}},
       "invalid args `favorite` for command `set_project_favorite`: invalid type: integer `1`, expected a boolean"},
      {"favorite as text", "set_project_favorite", {{"projectId", "p"}, {"favorite", "true"}},
       "invalid args `favorite` for command `set_project_favorite`: invalid type: string \"true\", expected a boolean"},
      {"number inside args, before the name rule", "save_mcp_server",
       {{"projectId", "p"}, {"name", "bad name!"}, {"command", "c"}, {"args", Json::array({"a", 2})}},
       "invalid args `args` for command `save_mcp_server`: invalid type: integer `2`, expected a string"},
      {"args as text", "save_mcp_server",
       {{"projectId", "p"}, {"name", "n"}, {"command", "c"}, {"args", "a b"}},
       "invalid args `args` for command `save_mcp_server`: invalid type: string \"a b\", expected a sequence"},
      {"neither key: the first is named", "create_session", Json::object(),
       "command create_session missing required key projectId"},
      {"arguments not an object", "list_sessions", Json::array({"p"}),
       "command list_sessions missing required key projectId"},
  };
  // The save_mcp_server case carries a name the body would refuse, yet the error is about args,
  // because argument reading finishes before any body rule runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app.call(c.command, c.args), std::string("error: ") + c.error);
  }
}

TEST(CommandTable, names_match_exactly) {
  AppHarness app;
  // Case changes, surrounding spaces, a prefix and the empty name all miss, and the reply quotes
  // the name exactly as given.
  for (const char* name : {"List_projects", "list_projects ", " list_projects", "LIST_PROJECTS", "list", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(app.call(name), "error: Command " + std::string(name) + " not found");
  }
  EXPECT_EQ(app.call("list_projects", {{"unused", 1}}), "[]");  // keys a command does not read are ignored
}

TEST(CommandTable, pass_through_commands_answer_from_the_store) {
  AppHarness app;
  auto project = app.add_project(app.temp() / "proj");
  // An empty title is passed straight to the store, which accepts it.
  Json session = app.call_json("create_session", {{"projectId", project.id}, {"title", ""}});
  EXPECT_EQ(session["title"], "");
  EXPECT_EQ(session["projectId"], project.id);
  EXPECT_EQ(app.call_json("list_sessions", {{"projectId", project.id}}).size(), 1u);
  // An unknown project gives an empty list, not an error.
  EXPECT_EQ(app.call("list_sessions", {{"projectId", "nobody"}}), "[]");
  EXPECT_EQ(app.call("list_messages", {{"sessionId", session["id"]}}), "[]");
  EXPECT_EQ(app.call("latest_task", {{"sessionId", session["id"]}}), "null");
  EXPECT_EQ(app.call("list_file_changes", {{"taskId", "none"}}), "[]");
  // Setting the favorite of an unknown project also replies null, without error.
  EXPECT_EQ(app.call("set_project_favorite", {{"projectId", "nobody"}, {"favorite", true}}), "null");
  EXPECT_EQ(app.call("set_project_favorite", {{"projectId", project.id}, {"favorite", true}}), "null");
  EXPECT_EQ(app.call_json("list_projects")[0]["favorite"], true);
  // The store's own message, outermost only.
  EXPECT_EQ(app.call("create_session", {{"projectId", "nobody"}, {"title", "t"}}),
            "error: FOREIGN KEY constraint failed");
}

TEST(CommandTable, asynchronous_calls_reply_independently) {
  AppHarness app;
  auto project = app.add_project(app.temp() / "proj");
  // Two restores at once; each gets its own reply.
  std::string first, second;
  // Both calls are async rows, so each body runs on the blocking pool while this thread and the
  // other wait in call; the replies must not be swapped.
  std::thread other([&] {
    first = app.call("restore_task_changes", {{"projectId", project.id}, {"taskId", "a"}});
  });
  second = app.call("restore_task_changes", {{"projectId", "missing"}, {"taskId", "b"}});
  other.join();
  // The existing project, with no task a, replies the text 0; the unknown project fails with the
  // body's own message.
  EXPECT_EQ(first, "0");
  EXPECT_EQ(second, "error: Project not found");
}

TEST(DispatchCommand, runs_synchronous_commands_in_place_and_the_others_on_a_worker) {
  AppHarness app;
  auto project = app.add_project(app.temp() / "proj");
  struct Seen {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::thread::id> thread;
    std::optional<Result<std::string>> reply;
  };
  // reply captures seen by reference, so each Seen must outlive its reply; the async case below
  // waits for it before leaving scope.
  auto dispatch = [&](const std::string& command, Json args, Seen& seen) {
    shell::Reply reply = [&seen](Result<std::string> value) {
      std::lock_guard lock(seen.mutex);
      seen.thread = std::this_thread::get_id();
      seen.reply = std::move(value);
      seen.done.notify_all();
    };
    return dispatch_command(app.host(), shell::CommandCall{command, std::move(args), "main"}, reply);
  };

  Seen sync;
  ASSERT_TRUE(dispatch("list_projects", Json::object(), sync));
  ASSERT_TRUE(sync.reply.has_value());  // replied before dispatch_command returned
  // The sync reply came from the test's own thread.
  EXPECT_EQ(sync.thread, std::this_thread::get_id());

  Seen async;
  ASSERT_TRUE(dispatch("restore_task_changes", {{"projectId", project.id}, {"taskId", "t"}}, async));
  // Waits up to ten seconds; the predicate covers spurious wakeups and a reply that arrived before
  // the wait began.
  std::unique_lock lock(async.mutex);
  ASSERT_TRUE(async.done.wait_for(lock, std::chrono::seconds(10), [&] { return async.reply.has_value(); }));
  // The async reply ran on another thread, the blocking pool.
  EXPECT_NE(async.thread, std::this_thread::get_id());
  ASSERT_TRUE(*async.reply);
  EXPECT_EQ(**async.reply, "0");

  Seen unknown;
  // A name one letter short is unknown: dispatch_command returns false and leaves any reply to its
  // caller, which here sends none.
  EXPECT_FALSE(dispatch("list_project", Json::object(), unknown));
  EXPECT_FALSE(unknown.reply.has_value());
}

}  // namespace
}  // namespace quarrin
