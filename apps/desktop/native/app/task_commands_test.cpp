// Task control through the headless host, with runs of the tests' own registered in the
// registry the way the agent session registers its runs.
#include "app/task_commands.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/app_test_support.hpp"

namespace quarrin {
namespace {

using testing::AppHarness;

struct OwnRun {
  CancellationToken token;
  ChannelReceiver<std::string> steering;
};

OwnRun register_run(AppState& state, const std::string& task_id) {
  auto [sender, receiver] = make_unbounded_channel<std::string>();
  OwnRun run{CancellationToken(), std::move(receiver)};
  registry_insert_running(*state.registry, task_id, RunningTask{run.token, std::move(sender)});
  return run;
}

TEST(StopTask, true_while_registered_false_before_and_after) {
  AppHarness app;
  EXPECT_EQ(app.call("stop_task", {{"taskId", "t1"}}), "false");
  OwnRun run = register_run(app.state(), "t1");
  EXPECT_EQ(app.call("stop_task", {{"taskId", "t1"}}), "true");
  EXPECT_EQ(app.call("stop_task", {{"taskId", "t1"}}), "true");
  EXPECT_TRUE(run.token.is_cancelled());
  registry_remove_running(*app.state().registry, "t1");
  EXPECT_EQ(app.call("stop_task", {{"taskId", "t1"}}), "false");
}

TEST(SteerTask, white_space_only_is_refused_and_nothing_is_sent_or_stored) {
  AppHarness app;
  auto project = app.add_project(app.temp() / "p");
  auto session = app.add_session(project.id);
  OwnRun run = register_run(app.state(), "t1");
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
  auto project = app.add_project(app.temp() / "p");
  auto session = app.add_session(project.id);
  OwnRun run = register_run(app.state(), "t1");
  EXPECT_EQ(app.call("steer_task", {{"taskId", "t1"}, {"sessionId", session}, {"instruction", "  run the tests\n"}}),
            "true");
  EXPECT_EQ(run.steering.try_receive(), std::optional<std::string>("  run the tests\n"));
  Json messages = app.call_json("list_messages", {{"sessionId", session}});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(messages[0]["content"], "  run the tests\n");
  Json sessions = app.call_json("list_sessions", {{"projectId", project.id}});
  EXPECT_EQ(sessions[0]["updatedAt"], messages[0]["createdAt"]);
}

TEST(SteerTask, an_unregistered_task_gets_false_and_nothing_is_stored) {
  AppHarness app;
  auto project = app.add_project(app.temp() / "p");
  auto session = app.add_session(project.id);
  Json before = app.call_json("list_sessions", {{"projectId", project.id}});
  EXPECT_EQ(app.call("steer_task", {{"taskId", "gone"}, {"sessionId", session}, {"instruction", "x"}}), "false");
  {
    OwnRun ended = register_run(app.state(), "t2");
  }  // its run no longer reads the channel
  EXPECT_EQ(app.call("steer_task", {{"taskId", "t2"}, {"sessionId", session}, {"instruction", "x"}}), "false");
  EXPECT_EQ(app.call("list_messages", {{"sessionId", session}}), "[]");
  EXPECT_EQ(app.call_json("list_sessions", {{"projectId", project.id}}), before);
}

TEST(SteerTask, an_unknown_session_still_delivers_then_fails_with_the_store_error) {
  AppHarness app;
  OwnRun run = register_run(app.state(), "t1");
  EXPECT_EQ(app.call("steer_task", {{"taskId", "t1"}, {"sessionId", "nobody"}, {"instruction", "x"}}),
            "error: FOREIGN KEY constraint failed");
  EXPECT_EQ(run.steering.try_receive(), std::optional<std::string>("x"));
}

TEST(RespondApproval, true_exactly_once_per_waiting_call) {
  AppHarness app;
  auto [sender, receiver] = make_oneshot<ApprovalDecision>();
  registry_insert_approval(*app.state().registry, "call-1", "t1", std::move(sender));

  // Any text but the four exact words fails and leaves the approval pending.
  for (const char* bad : {"Once", " once", "once ", "ONCE", "", "approve", "1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(app.call("respond_approval", {{"callId", "call-1"}, {"decision", bad}}),
              "error: Invalid approval decision");
  }
  EXPECT_EQ(app.call("respond_approval", {{"callId", "call-1"}, {"decision", "task"}}), "true");
  EXPECT_EQ(receiver.try_receive(), std::optional(ApprovalDecision::task));
  EXPECT_EQ(app.call("respond_approval", {{"callId", "call-1"}, {"decision", "reject"}}), "false");
  EXPECT_EQ(app.call("respond_approval", {{"callId", "unknown"}, {"decision", "once"}}), "false");
}

TEST(RespondApproval, false_once_the_wait_has_ended) {
  AppHarness app;
  {
    auto [sender, receiver] = make_oneshot<ApprovalDecision>();
    registry_insert_approval(*app.state().registry, "call-1", "t1", std::move(sender));
  }  // the run stopped waiting (cancelled) before it removed its entry
  EXPECT_EQ(app.call("respond_approval", {{"callId", "call-1"}, {"decision", "once"}}), "false");
}

TEST(ParseApprovalDecision, the_four_words_map_to_their_codes) {
  struct Case {
    const char* text;
    std::uint8_t code;
  };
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
  for (const auto& id : ids) EXPECT_EQ(id.size(), 36u);
  // Nothing was written by the command itself.
  EXPECT_EQ(app.call("latest_task", {{"sessionId", "s"}}), "null");
  // Not registered until its run has sent "task.start".
  EXPECT_EQ(app.call("stop_task", {{"taskId", started[0].task_id}}), "false");
}

TEST(StartTask, a_blank_prompt_starts_nothing) {
  AppHarness app;
  int started = 0;
  AgentTaskStarter starter = [&](AgentTaskInputs) { ++started; };
  auto result = start_task(app.host().handle(), app.state(), "p", "s", " \r\n\t", "m", starter);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Task prompt cannot be empty");
  EXPECT_EQ(started, 0);
  EXPECT_EQ(app.call("start_task", {{"projectId", "p"}, {"sessionId", "s"}, {"prompt", "  "}, {"modelName", "m"}}),
            "error: Task prompt cannot be empty");
}

}  // namespace
}  // namespace quarrin
