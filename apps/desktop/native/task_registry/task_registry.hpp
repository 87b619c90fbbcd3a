// The task registry: what the task-control commands and the agent runs share while tasks run.
// In-memory maps, each behind its own mutex: running tasks (task id -> RunningTask), pending
// approvals (tool-call id -> the waiting tasks' one-shot senders of the user's decision), the set
// of tasks whose medium-risk calls the user approved for the whole task, and the account whose
// sign-in started each task (with its session and project). Every operation takes one lock at a
// time, only for its map operation; cancelling, sending and dropping senders (which wake waiting
// runs) happen after it is released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"

namespace quarrin {

// The user's answer to an approval request, carried as the codes 0 to 3.
enum class ApprovalDecision : std::uint8_t { reject = 0, once = 1, task = 2, project = 3 };

using ApprovalSender = OneShotSender<ApprovalDecision>;
using ApprovalReceiver = OneShotReceiver<ApprovalDecision>;

// A registered run: a clone of its cancellation token and the only sending end of its steering
// channel (instruction texts). Dropping the entry closes the channel for the run.
struct RunningTask {
  CancellationToken cancellation;
  ChannelSender<std::string> steering;
};

// Whose a task is and where it works: recorded when the task starts, forgotten when its run ends.
struct TaskOwner {
  std::string account_id;
  std::string session_id;
  std::string project_id;
};

// A task of an account that has not ended, as a page that starts afresh needs to know it: its
// session and project, whether a stop was asked for, and the approval requests it waits for
// (each as the JSON text it was announced with), oldest first.
struct TaskInProgress {
  std::string task_id;
  std::string session_id;
  std::string project_id;
  bool stopping = false;
  std::vector<std::string> approval_requests;
};

class TaskRegistry {
 public:
  TaskRegistry() = default;
  TaskRegistry(const TaskRegistry&) = delete;
  TaskRegistry& operator=(const TaskRegistry&) = delete;

 private:
  friend bool registry_cancel(TaskRegistry&, std::string_view);
  friend bool registry_steer(TaskRegistry&, std::string_view, std::string);
  friend bool registry_resolve_approval(TaskRegistry&, std::string_view, std::string_view, ApprovalDecision);
  friend std::optional<std::string> registry_waiting_task(TaskRegistry&, std::string_view);
  friend void registry_record_task(TaskRegistry&, std::string, TaskOwner);
  friend std::vector<TaskInProgress> registry_tasks_of_account(TaskRegistry&, std::string_view);
  friend std::optional<std::string> registry_task_account(TaskRegistry&, std::string_view);
  friend void registry_forget_task_account(TaskRegistry&, std::string_view);
  friend std::optional<RunningTask> registry_insert_running(TaskRegistry&, std::string, RunningTask);
  friend std::optional<RunningTask> registry_remove_running(TaskRegistry&, std::string_view);
  friend void registry_forget_task_approval(TaskRegistry&, std::string_view);
  friend void registry_insert_approval(TaskRegistry&, std::string, std::string, ApprovalSender, std::string);
  friend void registry_remove_approval(TaskRegistry&, std::string_view, std::string_view);
  friend bool registry_is_task_approved(TaskRegistry&, std::string_view);
  friend void registry_approve_task(TaskRegistry&, std::string_view);
  friend std::size_t registry_running_count(TaskRegistry&);
  friend std::size_t registry_pending_approval_count(TaskRegistry&);
  friend std::size_t registry_approved_task_count(TaskRegistry&);

  // Ordered maps: lookups cost O(log n) whatever keys the service sends (no hash flooding).
  std::mutex running_mutex_;
  std::map<std::string, RunningTask, std::less<>> running_;
  struct PendingApproval {
    std::string task_id;
    ApprovalSender sender;
    std::string request_json;  // the request as announced to the page
    std::uint64_t order = 0;   // when it began to wait, among all of them
  };
  std::uint64_t next_approval_order_ = 0;  // under approvals_mutex_
  std::mutex approvals_mutex_;
  // The service's call ids are not unique across tasks: one call id may wait in several tasks
  // at once. An answer names its (call id, task id) pair and reaches that wait only.
  std::multimap<std::string, PendingApproval, std::less<>> approvals_;
  std::mutex approved_mutex_;
  std::set<std::string, std::less<>> approved_;
  std::mutex accounts_mutex_;
  struct OwnedTask {
    TaskOwner owner;
    std::uint64_t order = 0;  // when it started, among all of them
  };
  std::map<std::string, OwnedTask, std::less<>> accounts_;  // task id -> its owner
  std::uint64_t next_task_order_ = 0;  // under accounts_mutex_
};

// --- Used by the task-control commands -------------------------------------------------------

// Cancels the token of a registered task. True when the task is registered (also when it was
// cancelled before); the entry stays until its run ends.
bool registry_cancel(TaskRegistry& registry, std::string_view task_id);

// Queues `instruction` on a registered task's steering channel; never waits. False (and the
// instruction dropped) when the task is not registered or its run no longer reads the channel.
bool registry_steer(TaskRegistry& registry, std::string_view task_id, std::string instruction);

// Removes task `task_id`'s pending approval of `call_id` and sends it `decision`. True only when
// that run still waited for it; false when the pair is not pending or its run stopped waiting.
// Never reaches another task's wait under the same call id.
bool registry_resolve_approval(TaskRegistry& registry, std::string_view call_id,
                               std::string_view task_id, ApprovalDecision decision);
// The task that waits under `call_id`; none when no task or more than one task waits under it.
std::optional<std::string> registry_waiting_task(TaskRegistry& registry, std::string_view call_id);

// Records the account whose sign-in started task `task_id`, with the task's session and project
// (at its start, before its run).
void registry_record_task(TaskRegistry& registry, std::string task_id, TaskOwner owner);
// The same with the account alone.
void registry_record_task_account(TaskRegistry& registry, std::string task_id, std::string account_id);
// The account recorded for `task_id`, or none.
std::optional<std::string> registry_task_account(TaskRegistry& registry, std::string_view task_id);
// Forgets the task's account when its run has ended; a missing record is no error.
void registry_forget_task_account(TaskRegistry& registry, std::string_view task_id);
// The tasks of `account_id` that have not ended, oldest first, each with the requests it waits
// for. Read one map after the other, so a task may end or an answer come between the reads: the
// listing is what held at some moment of each map.
std::vector<TaskInProgress> registry_tasks_of_account(TaskRegistry& registry, std::string_view account_id);

// --- Used by the agent run --------------------------------------------------------------------

// Registers a run (after "task.start" was sent). Returns an entry replaced under the same id,
// for the caller to drop.
std::optional<RunningTask> registry_insert_running(TaskRegistry& registry, std::string task_id,
                                                   RunningTask task);
// Removes a run's entry when the run ends; dropping the result closes the steering channel.
std::optional<RunningTask> registry_remove_running(TaskRegistry& registry, std::string_view task_id);
// Forgets the task's "approved for the whole task" mark; a missing mark is no error.
void registry_forget_task_approval(TaskRegistry& registry, std::string_view task_id);
// Registers the waiting side of task `task_id`'s approval of `call_id`, with the request as it is
// announced to the page (JSON text; a page that starts afresh is shown it again). A sender that
// the same task already held under `call_id` is dropped (its wait sees a closed channel); other
// tasks' entries under the same call id stay pending.
void registry_insert_approval(TaskRegistry& registry, std::string call_id, std::string task_id,
                              ApprovalSender sender, std::string request_json = {});
// Removes task `task_id`'s pending approval of `call_id` when its wait ends; a missing entry is no
// error.
void registry_remove_approval(TaskRegistry& registry, std::string_view call_id,
                              std::string_view task_id);
bool registry_is_task_approved(TaskRegistry& registry, std::string_view task_id);
void registry_approve_task(TaskRegistry& registry, std::string_view task_id);

// Sizes of the three maps (diagnostics and tests).
std::size_t registry_running_count(TaskRegistry& registry);
std::size_t registry_pending_approval_count(TaskRegistry& registry);
std::size_t registry_approved_task_count(TaskRegistry& registry);

}  // namespace quarrin
