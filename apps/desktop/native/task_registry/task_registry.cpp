// The task registry's operations. Each one locks one map for its look-up, insertion or
// removal only; whatever can wake another thread (cancelling a token, sending on a channel,
// dropping a sender) is done after that lock is released, so a woken run that calls back into
// the registry never meets a lock held by its waker.
#include "task_registry/task_registry.hpp"

#include <iterator>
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
  std::optional<RunningTask> replaced(std::move(it->second));
  it->second = std::move(task);
  return replaced;
}

std::optional<RunningTask> registry_remove_running(TaskRegistry& registry,
                                                   std::string_view task_id) {
  std::lock_guard lock(registry.running_mutex_);
  auto it = registry.running_.find(task_id);
  if (it == registry.running_.end()) return std::nullopt;
  std::optional<RunningTask> removed(std::move(it->second));
  registry.running_.erase(it);
  return removed;
}

void registry_forget_task_approval(TaskRegistry& registry, std::string_view task_id) {
  std::lock_guard lock(registry.approved_mutex_);
  auto it = registry.approved_.find(task_id);
  if (it != registry.approved_.end()) registry.approved_.erase(it);
}

namespace {

// The entry of `task_id` among those waiting under `call_id`, or the end.
auto find_approval(auto& approvals, std::string_view call_id, std::string_view task_id) {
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
    sender.emplace(std::move(it->second.sender));
    registry.approvals_.erase(it);
  }
  return sender->send(decision);
}

std::optional<std::string> registry_waiting_task(TaskRegistry& registry, std::string_view call_id) {
  std::lock_guard lock(registry.approvals_mutex_);
  auto [first, last] = registry.approvals_.equal_range(call_id);
  if (first == last || std::next(first) != last) return std::nullopt;
  return first->second.task_id;
}

void registry_insert_approval(TaskRegistry& registry, std::string call_id, std::string task_id,
                              ApprovalSender sender) {
  std::optional<ApprovalSender> replaced;  // dropped after the lock is released
  std::lock_guard lock(registry.approvals_mutex_);
  auto it = find_approval(registry.approvals_, call_id, task_id);
  if (it != registry.approvals_.end()) {
    replaced.emplace(std::move(it->second.sender));
    it->second.sender = std::move(sender);
    return;
  }
  registry.approvals_.emplace(std::move(call_id),
                              TaskRegistry::PendingApproval{std::move(task_id), std::move(sender)});
}

void registry_remove_approval(TaskRegistry& registry, std::string_view call_id,
                              std::string_view task_id) {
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
  registry.approved_.emplace(task_id);
}

void registry_record_task_account(TaskRegistry& registry, std::string task_id, std::string account_id) {
  std::lock_guard lock(registry.accounts_mutex_);
  registry.accounts_.insert_or_assign(std::move(task_id), std::move(account_id));
}

std::optional<std::string> registry_task_account(TaskRegistry& registry, std::string_view task_id) {
  std::lock_guard lock(registry.accounts_mutex_);
  auto it = registry.accounts_.find(task_id);
  if (it == registry.accounts_.end()) return std::nullopt;
  return it->second;
}

void registry_forget_task_account(TaskRegistry& registry, std::string_view task_id) {
  std::lock_guard lock(registry.accounts_mutex_);
  auto it = registry.accounts_.find(task_id);
  if (it != registry.accounts_.end()) registry.accounts_.erase(it);
}

std::size_t registry_running_count(TaskRegistry& registry) {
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
