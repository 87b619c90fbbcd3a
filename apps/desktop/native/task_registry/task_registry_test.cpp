// The registry's contract as the task-control commands and the agent runs rely on it.
#include "task_registry/task_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quarrin {
namespace {

// The run's side of a registration: the registry keeps the sender and a copy of the token, and the
// test keeps these so it can see what reached the run and whether its channel closed.
struct FakeRun {
  CancellationToken token;
  ChannelReceiver<std::string> steering;
};

// Registers a run the way the agent session does and keeps its receiving end.
FakeRun register_run(TaskRegistry& registry, const std::string& task_id) {
  // The sender moves into the registry, so when the entry is removed or replaced, the receiver
  // kept here sees its channel close.
  auto [sender, receiver] = make_unbounded_channel<std::string>();
  // The token is copied into RunningTask below. The cancel test shows that cancelling through the
  // registry marks this copy too, so both share one state.
  FakeRun run{CancellationToken(), std::move(receiver)};
  registry_insert_running(registry, task_id, RunningTask{run.token, std::move(sender)});
  return run;
}

// A new registry holds no running tasks, no pending approvals and no approved tasks.
TEST(TaskRegistry, starts_empty) {
  TaskRegistry registry;
  EXPECT_EQ(registry_running_count(registry), 0u);
  EXPECT_EQ(registry_pending_approval_count(registry), 0u);
  EXPECT_EQ(registry_approved_task_count(registry), 0u);
}

TEST(TaskRegistry, cancel_is_true_while_registered_and_false_after_the_run_left) {
  TaskRegistry registry;
  // With no entry for "t1", cancel reports false rather than failing.
  EXPECT_FALSE(registry_cancel(registry, "t1"));
  FakeRun run = register_run(registry, "t1");
  EXPECT_TRUE(registry_cancel(registry, "t1"));
  EXPECT_TRUE(run.token.is_cancelled());
  EXPECT_TRUE(registry_cancel(registry, "t1"));  // second stop: still true, nothing more happens
  EXPECT_FALSE(registry_cancel(registry, "T1"));  // ids compare exactly
  registry_remove_running(registry, "t1");
  // Once the entry is removed, cancel is false again, even though the run's token stays cancelled.
  EXPECT_FALSE(registry_cancel(registry, "t1"));
}

TEST(TaskRegistry, steer_delivers_the_text_unchanged_and_closes_with_the_entry) {
  TaskRegistry registry;
  EXPECT_FALSE(registry_steer(registry, "t1", "nobody listens"));
  FakeRun run = register_run(registry, "t1");
  // Whitespace and the newline are neither trimmed nor changed on the way through the channel.
  EXPECT_TRUE(registry_steer(registry, "t1", "  also check tests \n"));
  EXPECT_EQ(run.steering.try_receive(), std::optional<std::string>("  also check tests \n"));
  EXPECT_FALSE(run.steering.is_closed());

  registry_remove_running(registry, "t1");
  EXPECT_TRUE(run.steering.is_closed());  // the registry held the only sender
  // With the entry gone there is nobody to send to, so steer is false.
  EXPECT_FALSE(registry_steer(registry, "t1", "too late"));
}

TEST(TaskRegistry, steer_is_false_when_the_run_no_longer_reads_its_channel) {
  TaskRegistry registry;
  {
    FakeRun run = register_run(registry, "t1");
  }  // receiver dropped, entry still there
  // Steer reports whether the text was delivered, not only whether an entry exists: the entry is
  // still registered, but its receiver is gone.
  EXPECT_FALSE(registry_steer(registry, "t1", "lost"));
}

TEST(TaskRegistry, an_approval_is_answered_exactly_once) {
  TaskRegistry registry;
  auto [sender, receiver] = make_oneshot<ApprovalDecision>();
  registry_insert_approval(registry, "call-1", "t1", std::move(sender));
  // "call-2" was never inserted, so this is false, and the pending "call-1" entry is left in place
  // for the next line.
  EXPECT_FALSE(registry_resolve_approval(registry, "call-2", "t1", ApprovalDecision::once));
  EXPECT_TRUE(registry_resolve_approval(registry, "call-1", "t1", ApprovalDecision::project));
  EXPECT_EQ(receiver.try_receive(), std::optional(ApprovalDecision::project));
  // The first answer removed the entry, so a later answer to the same call id and task is false
  // and sends nothing.
  EXPECT_FALSE(registry_resolve_approval(registry, "call-1", "t1", ApprovalDecision::reject));
  EXPECT_EQ(registry_pending_approval_count(registry), 0u);
}

TEST(TaskRegistry, an_answer_after_the_wait_ended_is_false_and_clears_the_entry) {
  TaskRegistry registry;
  {
    auto [sender, receiver] = make_oneshot<ApprovalDecision>();
    registry_insert_approval(registry, "call-1", "t1", std::move(sender));
  }  // the run stopped waiting (for instance cancelled) before removing its entry
  // The send fails because the receiver is gone, and the entry is removed anyway: the count below
  // is 0.
  EXPECT_FALSE(registry_resolve_approval(registry, "call-1", "t1", ApprovalDecision::once));
  EXPECT_EQ(registry_pending_approval_count(registry), 0u);

  auto [sender, receiver] = make_oneshot<ApprovalDecision>();
  registry_insert_approval(registry, "call-2", "t1", std::move(sender));
  // Removing the entry drops the registry's sender, which is why the receiver reads as closed on
  // the next line.
  registry_remove_approval(registry, "call-2", "t1");
  EXPECT_TRUE(receiver.is_closed());
  EXPECT_FALSE(registry_resolve_approval(registry, "call-2", "t1", ApprovalDecision::once));
}

TEST(TaskRegistry, tasks_that_share_a_call_id_keep_their_own_pending_approvals) {
  TaskRegistry registry;
  auto [a_sender, a] = make_oneshot<ApprovalDecision>();
  auto [b_sender, b] = make_oneshot<ApprovalDecision>();
  auto [c_sender, c] = make_oneshot<ApprovalDecision>();
  // Entries are keyed by the pair of call id and task id, so one call id under three tasks gives
  // three entries, as the count shows.
  registry_insert_approval(registry, "call-1", "task-a", std::move(a_sender));
  registry_insert_approval(registry, "call-1", "task-b", std::move(b_sender));
  registry_insert_approval(registry, "call-1", "task-c", std::move(c_sender));
  EXPECT_FALSE(a.is_closed());
  EXPECT_EQ(registry_pending_approval_count(registry), 3u);

  // Ending one task's wait leaves the others' entries alone.
  registry_remove_approval(registry, "call-1", "task-b");
  EXPECT_TRUE(b.is_closed());
  EXPECT_FALSE(a.is_closed());
  EXPECT_FALSE(c.is_closed());
}

TEST(TaskRegistry, an_answer_reaches_exactly_the_task_it_names) {
  TaskRegistry registry;
  auto [a_sender, a] = make_oneshot<ApprovalDecision>();
  auto [b_sender, b] = make_oneshot<ApprovalDecision>();
  registry_insert_approval(registry, "call-1", "task-a", std::move(a_sender));
  registry_insert_approval(registry, "call-1", "task-b", std::move(b_sender));
  // The receiver of this pair is dropped at once. The entry only shows that another call id of
  // task-a does not catch the answer meant for "call-1".
  registry_insert_approval(registry, "call-2", "task-a", make_oneshot<ApprovalDecision>().first);

  // The newer wait first: age gives no answer to anybody.
  EXPECT_TRUE(registry_resolve_approval(registry, "call-1", "task-b", ApprovalDecision::project));
  EXPECT_EQ(b.try_receive(), std::optional(ApprovalDecision::project));
  EXPECT_EQ(a.try_receive(), std::nullopt);
  EXPECT_FALSE(a.is_closed());
  EXPECT_FALSE(registry_resolve_approval(registry, "call-1", "task-b", ApprovalDecision::once));
  // An answer naming a task with no entry is refused. An empty task id is refused the same way; it
  // never means whichever task waits.
  EXPECT_FALSE(registry_resolve_approval(registry, "call-1", "task-x", ApprovalDecision::once));
  EXPECT_FALSE(registry_resolve_approval(registry, "call-1", "", ApprovalDecision::once));
  EXPECT_EQ(a.try_receive(), std::nullopt);
  EXPECT_TRUE(registry_resolve_approval(registry, "call-1", "task-a", ApprovalDecision::reject));
  EXPECT_EQ(a.try_receive(), std::optional(ApprovalDecision::reject));
}

TEST(TaskRegistry, an_answer_to_a_wait_that_ended_never_falls_through_to_another_task) {
  TaskRegistry registry;
  auto [live_sender, live] = make_oneshot<ApprovalDecision>();
  {
    auto [gone_sender, gone] = make_oneshot<ApprovalDecision>();
    registry_insert_approval(registry, "call-1", "task-a", std::move(gone_sender));
  }  // task-a stopped waiting before it removed its entry
  registry_insert_approval(registry, "call-1", "task-b", std::move(live_sender));
  // Task-a's receiver is gone, so the answer fails and its entry is cleared, leaving one entry.
  // The decision is not handed to task-b under the same call id.
  EXPECT_FALSE(registry_resolve_approval(registry, "call-1", "task-a", ApprovalDecision::once));
  EXPECT_EQ(live.try_receive(), std::nullopt);
  EXPECT_FALSE(live.is_closed());
  EXPECT_EQ(registry_pending_approval_count(registry), 1u);
  // Only task-b waits now: it is the waiting task of the call id.
  EXPECT_EQ(registry_waiting_task(registry, "call-1"), std::optional<std::string>("task-b"));
  EXPECT_TRUE(registry_resolve_approval(registry, "call-1", "task-b", ApprovalDecision::project));
  EXPECT_EQ(live.try_receive(), std::optional(ApprovalDecision::project));
  EXPECT_EQ(registry_pending_approval_count(registry), 0u);
}

TEST(TaskRegistry, an_answer_without_a_task_is_refused_while_several_tasks_wait_under_its_call_id) {
  TaskRegistry registry;
  // No entry for the call id, so no waiting task.
  EXPECT_EQ(registry_waiting_task(registry, "call-1"), std::nullopt);
  auto [a_sender, a] = make_oneshot<ApprovalDecision>();
  auto [b_sender, b] = make_oneshot<ApprovalDecision>();
  registry_insert_approval(registry, "call-1", "task-a", std::move(a_sender));
  EXPECT_EQ(registry_waiting_task(registry, "call-1"), std::optional<std::string>("task-a"));
  registry_insert_approval(registry, "call-1", "task-b", std::move(b_sender));
  // With two tasks under "call-1", waiting_task names neither; it answers only while exactly one
  // task waits.
  EXPECT_EQ(registry_waiting_task(registry, "call-1"), std::nullopt);
  EXPECT_EQ(a.try_receive(), std::nullopt);
  EXPECT_EQ(b.try_receive(), std::nullopt);
  EXPECT_EQ(registry_pending_approval_count(registry), 2u);

  registry_remove_approval(registry, "call-1", "task-a");
  // Removing task-a leaves task-b as the only waiter, so it is named again.
  EXPECT_EQ(registry_waiting_task(registry, "call-1"), std::optional<std::string>("task-b"));
  EXPECT_TRUE(registry_resolve_approval(registry, "call-1", "task-b", ApprovalDecision::task));
  EXPECT_EQ(b.try_receive(), std::optional(ApprovalDecision::task));
}

TEST(TaskRegistry, the_account_of_a_task_is_kept_until_it_is_forgotten) {
  TaskRegistry registry;
  EXPECT_EQ(registry_task_account(registry, "t1"), std::nullopt);
  registry_record_task_account(registry, "t1", "user-a");
  registry_record_task_account(registry, "t2", "user-b");
  EXPECT_EQ(registry_task_account(registry, "t1"), std::optional<std::string>("user-a"));
  EXPECT_EQ(registry_task_account(registry, "t2"), std::optional<std::string>("user-b"));
  registry_forget_task_account(registry, "t1");
  // Forgetting an account that is already gone is harmless. Accounts are kept per task id, so "t2"
  // stays.
  registry_forget_task_account(registry, "t1");
  EXPECT_EQ(registry_task_account(registry, "t1"), std::nullopt);
  EXPECT_EQ(registry_task_account(registry, "t2"), std::optional<std::string>("user-b"));
}

TEST(TaskRegistry, a_second_approval_of_one_task_under_one_call_id_replaces_the_first) {
  TaskRegistry registry;
  auto [first_sender, first] = make_oneshot<ApprovalDecision>();
  auto [second_sender, second] = make_oneshot<ApprovalDecision>();
  registry_insert_approval(registry, "call-1", "t1", std::move(first_sender));
  registry_insert_approval(registry, "call-1", "t1", std::move(second_sender));
  // The second insert for the same pair replaces the first. The old sender is dropped, which
  // closes the first receiver, and the count stays 1.
  EXPECT_TRUE(first.is_closed());
  EXPECT_EQ(registry_pending_approval_count(registry), 1u);
  EXPECT_TRUE(registry_resolve_approval(registry, "call-1", "t1", ApprovalDecision::task));
  EXPECT_EQ(second.try_receive(), std::optional(ApprovalDecision::task));
}

TEST(TaskRegistry, a_woken_run_may_call_back_into_the_registry_at_once) {
  // Wakers run on the thread that makes a value ready. A run that reacts by touching the same
  // map (as it does when its wait ends) must not meet a lock still held by its waker.
  TaskRegistry registry;
  auto [sender, receiver] = make_oneshot<ApprovalDecision>();
  registry_insert_approval(registry, "call-1", "t1", std::move(sender));
  bool woke = false;
  // The waker runs inside registry_resolve_approval, on this thread. If the registry still held
  // its lock while sending, this removal would block and the test would hang.
  receiver.set_waker([&] {
    registry_remove_approval(registry, "call-1", "t1");
    woke = true;
  });
  EXPECT_TRUE(registry_resolve_approval(registry, "call-1", "t1", ApprovalDecision::once));
  EXPECT_TRUE(woke);

  FakeRun run = register_run(registry, "t1");
  int cancelled_callbacks = 0;
  // The callback runs during registry_cancel and removes the very entry being cancelled. The count
  // of 0 below shows that the removal took effect.
  run.token.subscribe([&] {
    registry_remove_running(registry, "t1");
    ++cancelled_callbacks;
  });
  EXPECT_TRUE(registry_cancel(registry, "t1"));
  EXPECT_EQ(cancelled_callbacks, 1);
  EXPECT_EQ(registry_running_count(registry), 0u);

  FakeRun steered = register_run(registry, "t2");
  // The waker steers again from inside the first steer. Both texts arrive, "first" before
  // "nested".
  steered.steering.set_waker([&] { registry_steer(registry, "t2", "nested"); });
  EXPECT_TRUE(registry_steer(registry, "t2", "first"));
  EXPECT_EQ(steered.steering.try_receive(), std::optional<std::string>("first"));
  EXPECT_EQ(steered.steering.try_receive(), std::optional<std::string>("nested"));
}

TEST(TaskRegistry, task_approval_marks_are_a_set) {
  TaskRegistry registry;
  EXPECT_FALSE(registry_is_task_approved(registry, "t1"));
  registry_approve_task(registry, "t1");
  // A second approval of the same task adds nothing: the count below is 1.
  registry_approve_task(registry, "t1");
  EXPECT_TRUE(registry_is_task_approved(registry, "t1"));
  EXPECT_EQ(registry_approved_task_count(registry), 1u);
  registry_forget_task_approval(registry, "t1");
  // Forgetting a mark that is already gone is harmless.
  registry_forget_task_approval(registry, "t1");
  EXPECT_FALSE(registry_is_task_approved(registry, "t1"));
}

TEST(TaskRegistry, a_replaced_run_is_handed_back_to_its_caller) {
  TaskRegistry registry;
  FakeRun first = register_run(registry, "t1");
  auto [sender, receiver] = make_unbounded_channel<std::string>();
  CancellationToken second_token;
  // Inserting under an id that already runs returns the previous RunningTask, and the caller now
  // owns it.
  auto replaced = registry_insert_running(registry, "t1", RunningTask{second_token, std::move(sender)});
  ASSERT_TRUE(replaced.has_value());
  // Dropping the returned task drops its sender, which closes the first run's channel.
  replaced.reset();
  EXPECT_TRUE(first.steering.is_closed());
  EXPECT_TRUE(registry_cancel(registry, "t1"));
  EXPECT_TRUE(second_token.is_cancelled());
  // A cancel now reaches only the second token. The replaced run's token is left as it was, and
  // ending that run is up to whoever took it back.
  EXPECT_FALSE(first.token.is_cancelled());
}

TEST(TaskRegistry, concurrent_runs_and_commands_do_not_lose_entries) {
  TaskRegistry registry;
  constexpr int kRuns = 16;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    // Each thread works on its own call id under the same task "t1", so the registry is touched
    // concurrently from sixteen threads.
    threads.emplace_back([&, i] {
      std::string id = "call-" + std::to_string(i);
      auto [sender, receiver] = make_oneshot<ApprovalDecision>();
      registry_insert_approval(registry, id, "t1", std::move(sender));
      while (!registry_resolve_approval(registry, id, "t1", ApprovalDecision::once)) std::this_thread::yield();
      if (receiver.try_receive() == std::optional(ApprovalDecision::once)) ++answered;
      // The call id doubles as the task id here, so sixteen distinct marks are added and removed
      // at the same time; the final count must be 0.
      registry_approve_task(registry, id);
      registry_forget_task_approval(registry, id);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kRuns);
  EXPECT_EQ(registry_pending_approval_count(registry), 0u);
  EXPECT_EQ(registry_approved_task_count(registry), 0u);
}

TEST(TaskRegistry, concurrent_answers_under_one_call_id_each_reach_their_own_task) {
  // Many tasks wait under one call id while answers for each come from threads of their own and
  // answers that name no task (the waiting task of the call id, then its answer) keep coming from
  // another: every task gets its own decision, and no answer without a task is taken while more
  // than one task waits.
  TaskRegistry registry;
  constexpr int kTasks = 64;
  std::vector<ApprovalReceiver> receivers;
  for (int i = 0; i < kTasks; ++i) {
    auto [sender, receiver] = make_oneshot<ApprovalDecision>();
    registry_insert_approval(registry, "same", "task-" + std::to_string(i), std::move(sender));
    receivers.push_back(std::move(receiver));
  }
  // i % 4 cycles the decisions; for example task-5 gets static_cast<ApprovalDecision>(1) and
  // task-8 gets static_cast<ApprovalDecision>(0).
  auto decision_of = [](int i) { return static_cast<ApprovalDecision>(i % 4); };
  std::atomic<bool> done{false};
  std::atomic<int> anonymous_taken{0};
  std::thread anonymous([&] {
    while (!done) {
      // This thread can take an answer only when waiting_task names a sole waiter. Tasks 62 and 63
      // wait throughout, so two waiters always remain and the count it keeps must end at 0.
      auto task = registry_waiting_task(registry, "same");
      if (task && registry_resolve_approval(registry, "same", *task, ApprovalDecision::project)) ++anonymous_taken;
    }
  });
  std::vector<std::thread> answers;
  for (int t = 0; t < 4; ++t) {
    answers.emplace_back([&, t] {
      // Thread t answers i = t, t + 4, … below 62. For example thread 1 answers tasks 1, 5, …, 61,
      // so the four threads together answer 0 to 61 once each.
      for (int i = t; i < kTasks - 2; i += 4) {  // the last two keep waiting throughout
        EXPECT_TRUE(registry_resolve_approval(registry, "same", "task-" + std::to_string(i), decision_of(i)));
      }
    });
  }
  for (auto& thread : answers) thread.join();
  done = true;
  anonymous.join();
  // The anonymous thread has stopped, so answering task-62 leaves only task-63 waiting.
  EXPECT_TRUE(registry_resolve_approval(registry, "same", "task-" + std::to_string(kTasks - 2), decision_of(kTasks - 2)));
  // The last task is the only one waiting now: the waiting task of the call id.
  EXPECT_EQ(registry_waiting_task(registry, "same"), std::optional<std::string>("task-" + std::to_string(kTasks - 1)));
  EXPECT_TRUE(registry_resolve_approval(registry, "same", "task-" + std::to_string(kTasks - 1), ApprovalDecision::project));
  for (int i = 0; i < kTasks; ++i) {
    SCOPED_TRACE(i);
    // Task-63 got project from the answer above; every other task got its own decision_of(i).
    EXPECT_EQ(receivers[i].try_receive(), std::optional(i == kTasks - 1 ? ApprovalDecision::project : decision_of(i)));
  }
  EXPECT_EQ(anonymous_taken.load(), 0);
  EXPECT_EQ(registry_pending_approval_count(registry), 0u);
}

}  // namespace
}  // namespace quarrin
