// Task control through the headless host, with runs of the tests' own registered in the
// registry the way the agent session registers its runs.
#include "app/task_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>

#include "app/app_test_support.hpp"

namespace quarrin {
namespace {

using testing::AppHarness;

// Tests the task commands through the headless host, which takes JSON arguments and returns text
// results or "error: ..." messages. The helpers stand in for runs: sign_in rewrites the session
// under the session mutex. register_run and waiting_task record an owner and insert the sending
// ends that the registry uses, and keep the receiving ends so a test can see what reached the run.
// Dropping a receiving end stands for a run that stopped reading or waiting. Most start tests use
// a capturing starter instead of the agent session, so the ids and inputs of each start can be
// checked directly.
struct OwnRun {
  // The same token is copied into the registry's RunningTask, so is_cancelled here shows whether a
  // stop_task reached the registry.
  CancellationToken token;
  // Destroying this receiving end models a run that no longer reads its steering channel.
  ChannelReceiver<std::string> steering;
};

// Signs `account` in (as a sign-in fills the slots), or signs everybody out for none.
void sign_in(AppState& state, std::optional<std::string> account) {
  std::unique_lock lock(state.service->session_mutex);
  // The session is reset first, so signing out clears both the token and the user.
  state.service->session = AuthSession{};
  if (!account) return;
  // Both slots are filled because signed_in_account treats a session without a token or without a
  // user as signed out.
  state.service->session.access_token = "token-of-" + *account;
  state.service->session.user = UserInfo{*account, *account + "@example.com", "active", "user", ""};
}

// A registered run of a task that `account`'s sign-in started (none: nobody was signed in).
OwnRun register_run(AppState& state, const std::string& task_id,
                    std::optional<std::string> account = "user-a") {
  auto [sender, receiver] = make_unbounded_channel<std::string>();
  OwnRun run{CancellationToken(), std::move(receiver)};
  // With no account, no owner is recorded, as for a task started while nobody was signed in.
  if (account) registry_record_task_account(*state.registry, task_id, *account);
  registry_insert_running(*state.registry, task_id, RunningTask{run.token, std::move(sender)});
  return run;
}

TEST(StopTask, true_while_registered_false_before_and_after) {
  AppHarness app;
  sign_in(app.state(), "user-a");
  // No owner has been recorded for "t1" yet, so the ownership check fails.
  EXPECT_EQ(app.call("stop_task", {{"taskId", "t1"}}), "false");
  OwnRun run = register_run(app.state(), "t1");
  EXPECT_EQ(app.call("stop_task", {{"taskId", "t1"}}), "true");
  // Repeating a stop still gives "true" while the task stays registered.
  EXPECT_EQ(app.call("stop_task", {{"taskId", "t1"}}), "true");
  EXPECT_TRUE(run.token.is_cancelled());
  registry_remove_running(*app.state().registry, "t1");
  // The owner is still recorded, so this false comes from registry_cancel once the running entry
  // is gone.
  EXPECT_EQ(app.call("stop_task", {{"taskId", "t1"}}), "false");
}

TEST(SteerTask, white_space_only_is_refused_and_nothing_is_sent_or_stored) {
  AppHarness app;
  sign_in(app.state(), "user-a");
  auto project = app.add_project(app.temp() / "p");
  auto session = app.add_session(project.id);
  OwnRun run = register_run(app.state(), "t1");
  // The last case holds an ideographic space and a no-break space, so blank means any Unicode
  // white space and not only ASCII.
  for (const char* blank : {"", " ", " \n\t ", "\u3000\u00a0"}) {
    SCOPED_TRACE(blank);
    EXPECT_EQ(app.call("steer_task", {{"taskId", "t1"}, {"sessionId", session}, {"instruction", blank}}),
              "error: Supplemental instruction cannot be empty");
  }
  EXPECT_EQ(run.steering.try_receive(), std::nullopt);
  EXPECT_EQ(app.call("list_messages", {{"sessionId", session}}), "[]");
}

TEST(SteerTask, a_registered_task_receives_the_instruction_unchanged_and_it_is_stored) {
  AppHarness app;
  sign_in(app.state(), "user-a");
  auto project = app.add_project(app.temp() / "p");
  auto session = app.add_session(project.id);
  OwnRun run = register_run(app.state(), "t1");
  EXPECT_EQ(app.call("steer_task", {{"taskId", "t1"}, {"sessionId", session}, {"instruction", "  run the tests\n"}}),
            "true");
  // The instruction arrives byte for byte, with its leading spaces and trailing newline kept.
  EXPECT_EQ(run.steering.try_receive(), std::optional<std::string>("  run the tests\n"));
  Json messages = app.call_json("list_messages", {{"sessionId", session}});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["content"], "  run the tests\n");
  Json sessions = app.call_json("list_sessions", {{"projectId", project.id}});
  // Storing the message sets the session's updatedAt to the message's createdAt.
  EXPECT_EQ(sessions[0]["updatedAt"], messages[0]["createdAt"]);
}

TEST(SteerTask, an_unregistered_task_gets_false_and_nothing_is_stored) {
  AppHarness app;
  sign_in(app.state(), "user-a");
  auto project = app.add_project(app.temp() / "p");
  auto session = app.add_session(project.id);
  Json before = app.call_json("list_sessions", {{"projectId", project.id}});
  // "gone" has no recorded owner, so it fails at the ownership check.
  EXPECT_EQ(app.call("steer_task", {{"taskId", "gone"}, {"sessionId", session}, {"instruction", "x"}}), "false");
  {
    // At the end of this block the receiver is destroyed. The owner and the sending end stay
    // registered, so only registry_steer can refuse the task.
    OwnRun ended = register_run(app.state(), "t2");
  }  // its run no longer reads the channel
  EXPECT_EQ(app.call("steer_task", {{"taskId", "t2"}, {"sessionId", session}, {"instruction", "x"}}), "false");
  EXPECT_EQ(app.call("list_messages", {{"sessionId", session}}), "[]");
  // The session's updatedAt is unchanged because no message was stored.
  EXPECT_EQ(app.call_json("list_sessions", {{"projectId", project.id}}), before);
}

TEST(SteerTask, an_unknown_session_still_delivers_then_fails_with_the_store_error) {
  AppHarness app;
  sign_in(app.state(), "user-a");
  OwnRun run = register_run(app.state(), "t1");
  // The unknown session fails the store's foreign key only after the instruction was queued, so
  // the run still receives it.
  EXPECT_EQ(app.call("steer_task", {{"taskId", "t1"}, {"sessionId", "nobody"}, {"instruction", "x"}}),
            "error: FOREIGN KEY constraint failed");
  EXPECT_EQ(run.steering.try_receive(), std::optional<std::string>("x"));
}

TEST(TaskControl, only_the_account_that_started_a_task_stops_or_steers_it) {
  struct Case {
    const char* name;
    std::optional<std::string> signed_in;
    std::optional<std::string> started_by;
  };
  const Case cases[] = {
      {"another account", "user-b", "user-a"},
      {"nobody signed in", std::nullopt, "user-a"},
      {"a task that no sign-in started", "user-a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app;
    auto project = app.add_project(app.temp() / "p");
    auto session = app.add_session(project.id);
    // The owner is recorded before the sign-in changes, which shows that ownership is fixed at
    // registration and not by the current session.
    OwnRun run = register_run(app.state(), "t1", c.started_by);
    sign_in(app.state(), c.signed_in);
    EXPECT_EQ(app.call("steer_task", {{"taskId", "t1"}, {"sessionId", session}, {"instruction", "not mine"}}), "false");
    EXPECT_EQ(app.call("stop_task", {{"taskId", "t1"}}), "false");
    // Nothing reached the run and nothing was stored.
    EXPECT_EQ(run.steering.try_receive(), std::nullopt);
    EXPECT_FALSE(run.token.is_cancelled());
    EXPECT_EQ(app.call("list_messages", {{"sessionId", session}}), "[]");
    // A blank instruction is refused as ever, whoever asks.
    EXPECT_EQ(app.call("steer_task", {{"taskId", "t1"}, {"sessionId", session}, {"instruction", " "}}),
              "error: Supplemental instruction cannot be empty");
  }
  // Back under its own account, the same task is steered and stopped.
  AppHarness app;
  auto project = app.add_project(app.temp() / "p");
  auto session = app.add_session(project.id);
  OwnRun run = register_run(app.state(), "t1", "user-a");
  sign_in(app.state(), "user-b");
  // Even after the loop, user-b is refused for the task that user-a owns.
  EXPECT_EQ(app.call("stop_task", {{"taskId", "t1"}}), "false");
  sign_in(app.state(), "user-a");
  EXPECT_EQ(app.call("steer_task", {{"taskId", "t1"}, {"sessionId", session}, {"instruction", "mine"}}), "true");
  EXPECT_EQ(run.steering.try_receive(), std::optional<std::string>("mine"));
  EXPECT_EQ(app.call("stop_task", {{"taskId", "t1"}}), "true");
  EXPECT_TRUE(run.token.is_cancelled());
}

// A task of `account` whose run waits for the answer to `call_id`; keeps its receiving end.
ApprovalReceiver waiting_task(AppState& state, const std::string& task_id, const std::string& call_id,
                              const std::string& account) {
  registry_record_task_account(*state.registry, task_id, account);
  // Each approval wait is a one-shot channel: the registry holds the sender and the test keeps the
  // receiver.
  auto [sender, receiver] = make_oneshot<ApprovalDecision>();
  registry_insert_approval(*state.registry, call_id, task_id, std::move(sender));
  return std::move(receiver);
}

Json answer(std::string call_id, std::string decision, std::optional<std::string> task_id = std::nullopt) {
  Json args{{"callId", std::move(call_id)}, {"decision", std::move(decision)}};
  // When no task id is given the key is left out, so the command takes the path that looks the
  // task up by call id alone.
  if (task_id) args["taskId"] = *task_id;
  return args;
}

TEST(RespondApproval, true_exactly_once_per_waiting_call) {
  AppHarness app;
  sign_in(app.state(), "user-a");
  auto receiver = waiting_task(app.state(), "t1", "call-1", "user-a");

  // Any text but the four exact words fails and leaves the approval pending.
  for (const char* bad : {"Once", " once", "once ", "ONCE", "", "approve", "1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(app.call("respond_approval", answer("call-1", bad)), "error: Invalid approval decision");
    EXPECT_EQ(app.call("respond_approval", answer("call-1", bad, "t1")), "error: Invalid approval decision");
  }
  // Without a task id, the single task waiting under "call-1" is found.
  EXPECT_EQ(app.call("respond_approval", answer("call-1", "task")), "true");
  EXPECT_EQ(receiver.try_receive(), std::optional(ApprovalDecision::task));
  // The first answer used up the wait, so any later answer, with or without the task id, gives
  // false.
  EXPECT_EQ(app.call("respond_approval", answer("call-1", "reject")), "false");
  EXPECT_EQ(app.call("respond_approval", answer("call-1", "reject", "t1")), "false");
  EXPECT_EQ(app.call("respond_approval", answer("unknown", "once")), "false");
  // A non-string taskId is refused while the arguments are parsed, before the command runs.
  EXPECT_EQ(app.call("respond_approval", {{"callId", "call-1"}, {"decision", "once"}, {"taskId", 1}}),
            "error: invalid args `taskId` for command `respond_approval`: invalid type: integer `1`, expected a string");
}

TEST(RespondApproval, false_once_the_wait_has_ended) {
  AppHarness app;
  sign_in(app.state(), "user-a");
  { auto ended = waiting_task(app.state(), "t1", "call-1", "user-a"); }
  // the run stopped waiting (cancelled) before it removed its entry
  EXPECT_EQ(app.call("respond_approval", answer("call-1", "once")), "false");
}

TEST(RespondApproval, an_answer_reaches_the_task_it_names_among_those_waiting_under_one_call_id) {
  AppHarness app;
  sign_in(app.state(), "user-a");
  auto a = waiting_task(app.state(), "task-a", "same", "user-a");
  auto b = waiting_task(app.state(), "task-b", "same", "user-a");
  // Which of the two the user saw is not known: refused, both still wait.
  EXPECT_EQ(app.call("respond_approval", answer("same", "once")), "false");
  // "task-c" is not waiting under "same", so naming it does not fall back to either waiting task.
  EXPECT_EQ(app.call("respond_approval", answer("same", "once", "task-c")), "false");
  EXPECT_EQ(registry_pending_approval_count(*app.state().registry), 2u);

  EXPECT_EQ(app.call("respond_approval", answer("same", "project", "task-b")), "true");
  EXPECT_EQ(b.try_receive(), std::optional(ApprovalDecision::project));
  EXPECT_EQ(a.try_receive(), std::nullopt);
  // The answer to task-b left task-a's wait open and untouched.
  EXPECT_FALSE(a.is_closed());
  EXPECT_EQ(app.call("respond_approval", answer("same", "once", "task-b")), "false");
  EXPECT_EQ(app.call("respond_approval", answer("same", "reject", "task-a")), "true");
  EXPECT_EQ(a.try_receive(), std::optional(ApprovalDecision::reject));
}

TEST(RespondApproval, a_forged_or_ill_typed_task_id_reaches_no_wait) {
  AppHarness app;
  sign_in(app.state(), "user-a");
  auto a = waiting_task(app.state(), "task-a", "call-1", "user-a");
  // The task id must match exactly: a different case, extra spaces, a trailing NUL (a 7-byte
  // string), a prefix, or the call id given as a task id all fail.
  const std::string forged_ids[] = {"", "TASK-A", "task-a ", " task-a", "task-", std::string("task-a\0", 7), "call-1"};
  for (const std::string& forged : forged_ids) {
    SCOPED_TRACE(forged);
    EXPECT_EQ(app.call("respond_approval", answer("call-1", "once", forged)), "false");
  }
  const std::pair<Json, const char*> ill_typed[] = {
      {nullptr, "null"}, {true, "boolean `true`"}, {Json::array({"task-a"}), "sequence"}, {Json{{"id", "task-a"}}, "map"}};
  for (const auto& [value, shown] : ill_typed) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(app.call("respond_approval", {{"callId", "call-1"}, {"decision", "once"}, {"taskId", value}}),
              std::string("error: invalid args `taskId` for command `respond_approval`: invalid type: ") + shown +
                  ", expected a string");
  }
  EXPECT_EQ(a.try_receive(), std::nullopt);
  // None of the refused attempts used up the wait.
  EXPECT_EQ(registry_pending_approval_count(*app.state().registry), 1u);
  EXPECT_EQ(app.call("respond_approval", answer("call-1", "once", "task-a")), "true");
  EXPECT_EQ(a.try_receive(), std::optional(ApprovalDecision::once));
}

TEST(RespondApproval, only_the_account_that_started_the_task_answers_for_it) {
  struct Case {
    const char* name;
    std::optional<std::string> signed_in;
    std::optional<std::string> task_id;
  };
  const Case cases[] = {
      {"another account, naming the task", "user-b", "task-a"},
      {"another account, call id alone", "user-b", std::nullopt},
      {"nobody signed in, naming the task", std::nullopt, "task-a"},
      {"nobody signed in, call id alone", std::nullopt, std::nullopt},
  };
  // One harness is kept for all cases, so each case runs against the same wait, with only the
  // sign-in changed.
  AppHarness app;
  auto a = waiting_task(app.state(), "task-a", "call-1", "user-a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in(app.state(), c.signed_in);
    for (const char* decision : {"reject", "once", "task", "project"}) {
      // Every decision is refused, so no decision word can bypass the ownership check.
      EXPECT_EQ(app.call("respond_approval", answer("call-1", decision, c.task_id)), "false");
    }
    EXPECT_EQ(a.try_receive(), std::nullopt);
    EXPECT_EQ(registry_pending_approval_count(*app.state().registry), 1u);
  }
  // A task that no sign-in started has nobody to answer for it.
  {
    sign_in(app.state(), "user-a");
    // This wait is inserted without recording an owner. started_by_signed_in_account is false for
    // it under any sign-in.
    auto orphan = make_oneshot<ApprovalDecision>();
    registry_insert_approval(*app.state().registry, "call-2", "task-x", std::move(orphan.first));
    EXPECT_EQ(app.call("respond_approval", answer("call-2", "once", "task-x")), "false");
    EXPECT_EQ(orphan.second.try_receive(), std::nullopt);
  }
  // Back under its own account, the same request is answered.
  sign_in(app.state(), "user-a");
  EXPECT_EQ(app.call("respond_approval", answer("call-1", "once", "task-a")), "true");
  EXPECT_EQ(a.try_receive(), std::optional(ApprovalDecision::once));
}

// What a page that starts while tasks run learns of them: each task of the signed-in account
// with its session and project, whether it is being stopped, and the requests it still waits
// for, oldest first; never an answered request, never another account's task.
TEST(ListRunningTasks, gives_the_signed_in_accounts_tasks_with_the_requests_they_wait_for) {
  AppHarness app;
  AppState& state = app.state();
  auto& registry = *state.registry;
  std::vector<AgentTaskInputs> started;
  // The starter only collects its inputs, so no run starts and nothing is registered as running.
  AgentTaskStarter starter = [&](AgentTaskInputs inputs) { started.push_back(std::move(inputs)); };
  sign_in(state, "user-a");
  for (const char* session : {"s1", "s2"}) {
    ASSERT_TRUE(start_task(app.host().handle(), state, std::string("p-") + session, session, "go", "m", starter));
  }
  sign_in(state, "user-b");
  ASSERT_TRUE(start_task(app.host().handle(), state, "p-b", "s-b", "go", "m", starter));
  ASSERT_EQ(started.size(), 3u);
  const std::string one = started[0].task_id, two = started[1].task_id, theirs = started[2].task_id;

  // The first task waits for two requests and had a third answered; the second is being stopped;
  // the other account's task waits for one. (The second is not registered as running yet: a stop
  // reaches no run before it registers.)
  auto [one_sender, one_receiver] = make_unbounded_channel<std::string>();
  CancellationToken one_token, two_token;
  registry_insert_running(registry, one, RunningTask{one_token, std::move(one_sender)});
  auto request = [](const std::string& call, const std::string& task) {
    // The request JSON is stored with the approval and later echoed raw in the listing.
    return "{\"callId\":\"" + call + "\",\"taskId\":\"" + task + "\",\"toolName\":\"write_file\"}";
  };
  std::vector<ApprovalReceiver> waits;
  for (const auto& [call, task] : std::vector<std::pair<std::string, std::string>>{
           {"z-first", one}, {"answered", one}, {"a-second", one}, {"theirs", theirs}}) {
    auto [sender, receiver] = make_oneshot<ApprovalDecision>();
    registry_insert_approval(registry, call, task, std::move(sender), request(call, task));
    waits.push_back(std::move(receiver));
  }
  // Resolving succeeds because the receivers are kept in waits. The resolved request then drops
  // out of the listing.
  ASSERT_TRUE(registry_resolve_approval(registry, "answered", one, ApprovalDecision::once));
  // "theirs" was never inserted as running, yet it is listed: the listing follows the recorded
  // owner. Under user-b, only user-b's task appears.
  EXPECT_EQ(app.call("list_running_tasks", Json::object()),
            "[{\"taskId\":\"" + theirs + "\",\"sessionId\":\"s-b\",\"projectId\":\"p-b\",\"status\":\"running\","
            "\"approvals\":[" + request("theirs", theirs) + "]}]");
  sign_in(state, "user-a");
  {
    auto [two_sender, two_receiver] = make_unbounded_channel<std::string>();
    // The channel receiver is dropped at the end of the block, but the stop still works because it
    // goes through the token.
    registry_insert_running(registry, two, RunningTask{two_token, std::move(two_sender)});
  }
  EXPECT_EQ(app.call("stop_task", {{"taskId", two}}), "true");
  const std::string first = "{\"taskId\":\"" + one + "\",\"sessionId\":\"s1\",\"projectId\":\"p-s1\",\"status\":\"running\","
                            "\"approvals\":[" + request("z-first", one) + "," + request("a-second", one) + "]}";
  EXPECT_EQ(app.call("list_running_tasks", Json::object()),
            "[" + first + ",{\"taskId\":\"" + two + "\",\"sessionId\":\"s2\",\"projectId\":\"p-s2\",\"status\":\"stopping\",\"approvals\":[]}]");

  // A task whose run has ended is gone; nobody signed in sees nothing.
  registry_remove_running(registry, two);
  // The running entry is removed and the owner forgotten, as happens when a run ends; the task
  // then disappears from the listing.
  registry_forget_task_account(registry, two);
  EXPECT_EQ(app.call("list_running_tasks", Json::object()), "[" + first + "]");
  sign_in(state, std::nullopt);
  EXPECT_EQ(app.call("list_running_tasks", Json::object()), "[]");
}

TEST(ParseApprovalDecision, the_four_words_map_to_their_codes) {
  struct Case {
    const char* text;
    std::uint8_t code;
  };
  // The codes are the enum's underlying values, 0 to 3 in the order of the four words.
  const Case cases[] = {{"reject", 0}, {"once", 1}, {"task", 2}, {"project", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decision = parse_approval_decision(c.text);
    ASSERT_TRUE(decision.has_value());
    EXPECT_EQ(static_cast<std::uint8_t>(*decision), c.code);
  }
}

TEST(StartTask, hands_the_untrimmed_prompt_to_a_new_run_and_returns_its_id) {
  AppHarness app;
  std::vector<AgentTaskInputs> started;
  AgentTaskStarter starter = [&](AgentTaskInputs inputs) { started.push_back(std::move(inputs)); };
  AppHandle handle = app.host().handle();

  auto first = start_task(handle, app.state(), "p", "s", "  fix it \n", "model-a", starter);
  auto second = start_task(handle, app.state(), "p", "s", "again", "model-a", starter);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(started.size(), 2u);
  // The reply is the task id as a JSON string, with quotes.
  EXPECT_EQ(*first, "\"" + started[0].task_id + "\"");
  EXPECT_EQ(started[0].prompt, "  fix it \n");
  EXPECT_EQ(started[0].project_id, "p");
  EXPECT_EQ(started[0].session_id, "s");
  EXPECT_EQ(started[0].model_name, "model-a");
  EXPECT_EQ(started[0].database, app.state().database);
  EXPECT_EQ(started[0].registry, app.state().registry);
  std::set<std::string> ids = {started[0].task_id, started[0].request_id, started[1].task_id,
                               started[1].request_id};
  EXPECT_EQ(ids.size(), 4u);
  // Each id is 36 characters long, the length of a UUID written with hyphens.
  for (const auto& id : ids) EXPECT_EQ(id.size(), 36u);
  // Nothing was written by the command itself.
  EXPECT_EQ(app.call("latest_task", {{"sessionId", "s"}}), "null");
  // Not registered until its run has sent "task.start".
  EXPECT_EQ(app.call("stop_task", {{"taskId", started[0].task_id}}), "false");
}

TEST(StartTask, records_the_account_signed_in_at_the_start_as_the_tasks_own) {
  AppHarness app;
  std::vector<AgentTaskInputs> started;
  AgentTaskStarter starter = [&](AgentTaskInputs inputs) { started.push_back(std::move(inputs)); };
  AppHandle handle = app.host().handle();
  sign_in(app.state(), "user-a");
  auto mine = start_task(handle, app.state(), "p", "s", "a", "m", starter);
  // The earlier task keeps user-a as its owner.
  sign_in(app.state(), "user-b");  // a later sign-in changes nothing for the earlier task
  auto theirs = start_task(handle, app.state(), "p", "s", "b", "m", starter);
  sign_in(app.state(), std::nullopt);
  auto nobodys = start_task(handle, app.state(), "p", "s", "c", "m", starter);
  ASSERT_TRUE(mine && theirs && nobodys);
  ASSERT_EQ(started.size(), 3u);
  auto& registry = *app.state().registry;
  EXPECT_EQ(registry_task_account(registry, started[0].task_id), std::optional<std::string>("user-a"));
  EXPECT_EQ(registry_task_account(registry, started[1].task_id), std::optional<std::string>("user-b"));
  // A task started while nobody was signed in has no recorded owner.
  EXPECT_EQ(registry_task_account(registry, started[2].task_id), std::nullopt);
}

TEST(StartTask, the_tasks_account_is_forgotten_when_its_run_ends) {
  AppHarness app;
  sign_in(app.state(), "user-a");
  // The run ends at once: there is no such project.
  Json id = app.call_json("start_task", {{"projectId", "nobody"}, {"sessionId", "s"}, {"prompt", "go"}, {"modelName", "m"}});
  ASSERT_TRUE(id.is_string());
  // The hook runs on the run's own thread, so the test polls with a 20-second bound instead of
  // checking once.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (registry_task_account(*app.state().registry, id.get<std::string>()) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(registry_task_account(*app.state().registry, id.get<std::string>()), std::nullopt);
}

TEST(StartTask, a_blank_prompt_starts_nothing) {
  AppHarness app;
  int started = 0;
  AgentTaskStarter starter = [&](AgentTaskInputs) { ++started; };
  // A carriage return also counts as white space.
  auto result = start_task(app.host().handle(), app.state(), "p", "s", " \r\n\t", "m", starter);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Task prompt cannot be empty");
  EXPECT_EQ(started, 0);
  // Through the host, the same failure arrives as text prefixed with "error: ".
  EXPECT_EQ(app.call("start_task", {{"projectId", "p"}, {"sessionId", "s"}, {"prompt", "  "}, {"modelName", "m"}}),
            "error: Task prompt cannot be empty");
}

}  // namespace
}  // namespace quarrin
