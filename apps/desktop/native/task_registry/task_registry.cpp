// The task registry's operations. Each one locks one map for its look-up, insertion or
// removal only; whatever can wake another thread (cancelling a token, sending on a channel,
// dropping a sender) is done after that lock is released, so a woken run that calls back into
// the registry never meets a lock held by its waker.
#include "task_registry/task_registry.hpp"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

namespace quarrin {

bool registry_cancel(TaskRegistry& registry, std::string_view task_id) {
  std::optional<CancellationToken> token;
  {
    std::lock_guard lock(registry.running_mutex_);
    auto it = registry.running_.find(task_id);
    if (it == registry.running_.end()) return false;
    token = it->second.cancellation;
  }
  token->cancel();
  return true;
}

bool registry_steer(TaskRegistry& registry, std::string_view task_id, std::string instruction) {
  std::optional<ChannelSender<std::string>> sender;
  {
    std::lock_guard lock(registry.running_mutex_);
    auto it = registry.running_.find(task_id);
    if (it == registry.running_.end()) return false;
    sender = it->second.steering;
  }
  return sender->send(std::move(instruction));
}

std::optional<RunningTask> registry_insert_running(TaskRegistry& registry, std::string task_id,
                                                   RunningTask task) {
  std::lock_guard lock(registry.running_mutex_);
  auto [it, inserted] = registry.running_.try_emplace(std::move(task_id), std::move(task));
  if (inserted) return std::nullopt;
  // The old entry is moved out before it is overwritten, so the caller gets the earlier run's
  // token and sender.
  std::optional<RunningTask> replaced(std::move(it->second));
  it->second = std::move(task);
  return replaced;
}

// Erases under the lock but returns the entry, so its steering sender is destroyed in the caller
// after the lock is released.
std::optional<RunningTask> registry_remove_running(TaskRegistry& registry,
                                                   std::string_view task_id) {
  std::lock_guard lock(registry.running_mutex_);
  auto it = registry.running_.find(task_id);
  if (it == registry.running_.end()) return std::nullopt;
  std::optional<RunningTask> removed(std::move(it->second));
  registry.running_.erase(it);
  return removed;
}

// The string_view key is found through std::less<> without building a std::string, and a missing
// id is simply ignored.
void registry_forget_task_approval(TaskRegistry& registry, std::string_view task_id) {
  std::lock_guard lock(registry.approved_mutex_);
  auto it = registry.approved_.find(task_id);
  if (it != registry.approved_.end()) registry.approved_.erase(it);
}

namespace {

// The entry of `task_id` among those waiting under `call_id`, or the end.
auto find_approval(auto& approvals, std::string_view call_id, std::string_view task_id) {
  // Walks only the entries sharing `call_id`. For example, if "c1" waits in tasks A and B, an
  // answer for (c1, B) passes over A and matches B alone.
  auto [first, last] = approvals.equal_range(call_id);
  for (auto it = first; it != last; ++it) {
    if (it->second.task_id == task_id) return it;
  }
  return approvals.end();
}

}  // namespace

bool registry_resolve_approval(TaskRegistry& registry, std::string_view call_id,
                               std::string_view task_id, ApprovalDecision decision) {
  std::optional<ApprovalSender> sender;
  {
    std::lock_guard lock(registry.approvals_mutex_);
    auto it = find_approval(registry.approvals_, call_id, task_id);
    if (it == registry.approvals_.end()) return false;
    // The sender is moved out and the entry erased while locked, so one decision is sent at most
    // once, and the send happens after the lock is released.
    sender.emplace(std::move(it->second.sender));
    registry.approvals_.erase(it);
  }
  return sender->send(decision);
}

std::optional<std::string> registry_waiting_task(TaskRegistry& registry, std::string_view call_id) {
  std::lock_guard lock(registry.approvals_mutex_);
  auto [first, last] = registry.approvals_.equal_range(call_id);
  // No entry, or two or more entries (say "c1" pending in A and B), give none, because the task
  // cannot be told from the call id alone.
  if (first == last || std::next(first) != last) return std::nullopt;
  return first->second.task_id;
}

void registry_insert_approval(TaskRegistry& registry, std::string call_id, std::string task_id,
                              ApprovalSender sender, std::string request_json) {
  // Declared before the lock_guard, so it is destroyed after the guard, once approvals_mutex_ is
  // already released.
  std::optional<ApprovalSender> replaced;  // dropped after the lock is released
  std::lock_guard lock(registry.approvals_mutex_);
  // The order is taken on replacement as well, so a re-announced request counts as the newest
  // among all pending ones.
  const std::uint64_t order = registry.next_approval_order_++;
  auto it = find_approval(registry.approvals_, call_id, task_id);
  if (it != registry.approvals_.end()) {
    replaced.emplace(std::move(it->second.sender));
    it->second.sender = std::move(sender);
    it->second.request_json = std::move(request_json);
    it->second.order = order;
    return;
  }
  // The first wait of this (call id, task id) pair; waits of other tasks under the same call id
  // stay as separate multimap entries.
  registry.approvals_.emplace(std::move(call_id), TaskRegistry::PendingApproval{std::move(task_id), std::move(sender),
                                                                                std::move(request_json), order});
}

void registry_remove_approval(TaskRegistry& registry, std::string_view call_id,
                              std::string_view task_id) {
  // Like `replaced` above: this declaration order drops the sender after the mutex is unlocked,
  // which wakes the waiting run with a closed channel.
  std::optional<ApprovalSender> removed;  // dropped after the lock is released
  std::lock_guard lock(registry.approvals_mutex_);
  auto it = find_approval(registry.approvals_, call_id, task_id);
  if (it == registry.approvals_.end()) return;
  removed.emplace(std::move(it->second.sender));
  registry.approvals_.erase(it);
}

bool registry_is_task_approved(TaskRegistry& registry, std::string_view task_id) {
  std::lock_guard lock(registry.approved_mutex_);
  return registry.approved_.contains(task_id);
}

void registry_approve_task(TaskRegistry& registry, std::string_view task_id) {
  std::lock_guard lock(registry.approved_mutex_);
  // Building a std::string from the view; approving an already approved task leaves the set
  // unchanged.
  registry.approved_.emplace(task_id);
}

void registry_record_task(TaskRegistry& registry, std::string task_id, TaskOwner owner) {
  std::lock_guard lock(registry.accounts_mutex_);
  // Recording an existing id again replaces its owner and gives it a new, later order.
  registry.accounts_.insert_or_assign(std::move(task_id),
                                      TaskRegistry::OwnedTask{std::move(owner), registry.next_task_order_++});
}

void registry_record_task_account(TaskRegistry& registry, std::string task_id, std::string account_id) {
  registry_record_task(registry, std::move(task_id), TaskOwner{std::move(account_id), {}, {}});
}

std::optional<std::string> registry_task_account(TaskRegistry& registry, std::string_view task_id) {
  std::lock_guard lock(registry.accounts_mutex_);
  auto it = registry.accounts_.find(task_id);
  if (it == registry.accounts_.end()) return std::nullopt;
  return it->second.owner.account_id;
}

void registry_forget_task_account(TaskRegistry& registry, std::string_view task_id) {
  std::lock_guard lock(registry.accounts_mutex_);
  auto it = registry.accounts_.find(task_id);
  if (it != registry.accounts_.end()) registry.accounts_.erase(it);
}

std::vector<TaskInProgress> registry_tasks_of_account(TaskRegistry& registry, std::string_view account_id) {
  // Gathers the listing in three phases, one lock each and never nested: owners, then stop flags,
  // then pending requests.
  std::vector<std::pair<std::uint64_t, TaskInProgress>> tasks;
  {
    std::lock_guard lock(registry.accounts_mutex_);
    for (const auto& [task_id, owned] : registry.accounts_) {
      if (owned.owner.account_id != account_id) continue;
      tasks.emplace_back(owned.order, TaskInProgress{task_id, owned.owner.session_id, owned.owner.project_id});
    }
  }
  // accounts_ iterates by task id, so sorting by the recorded order puts the oldest-started task
  // first.
  std::ranges::sort(tasks, {}, &std::pair<std::uint64_t, TaskInProgress>::first);
  std::vector<TaskInProgress> out;
  out.reserve(tasks.size());
  for (auto& entry : tasks) out.push_back(std::move(entry.second));
  {
    std::lock_guard lock(registry.running_mutex_);
    for (TaskInProgress& task : out) {
      auto it = registry.running_.find(task.task_id);
      // Tasks that are recorded but not (or no longer) in running_ report false.
      task.stopping = it != registry.running_.end() && it->second.cancellation.is_cancelled();
    }
  }
  // Points into `out`, which is not resized after this, so the pointers stay valid until the
  // function returns.
  std::map<std::string_view, TaskInProgress*, std::less<>> by_id;
  for (TaskInProgress& task : out) by_id.emplace(task.task_id, &task);
  std::vector<std::tuple<std::uint64_t, TaskInProgress*, std::string>> requests;
  {
    std::lock_guard lock(registry.approvals_mutex_);
    for (const auto& [call_id, pending] : registry.approvals_) {
      auto task = by_id.find(pending.task_id);
      // Requests of other accounts' tasks are skipped, and so are entries inserted with the
      // default empty request_json, which have nothing to show again.
      if (task == by_id.end() || pending.request_json.empty()) continue;
      requests.emplace_back(pending.order, task->second, pending.request_json);
    }
  }
  // Sorts across all call ids by wait order, so each task's approval_requests ends up oldest
  // first. For example, orders 7 and 3 in one task come out as 3, then 7.
  std::ranges::sort(requests, {}, [](const auto& request) { return std::get<0>(request); });
  for (auto& [order, task, text] : requests) task->approval_requests.push_back(std::move(text));
  return out;
}

std::size_t registry_running_count(TaskRegistry& registry) {
  // Each count reflects only the moment its lock was held and may change once it is released.
  std::lock_guard lock(registry.running_mutex_);
  return registry.running_.size();
}

std::size_t registry_pending_approval_count(TaskRegistry& registry) {
  std::lock_guard lock(registry.approvals_mutex_);
  return registry.approvals_.size();
}

std::size_t registry_approved_task_count(TaskRegistry& registry) {
  std::lock_guard lock(registry.approved_mutex_);
  return registry.approved_.size();
}

}  // namespace quarrin
