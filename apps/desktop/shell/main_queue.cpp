// The main thread's FIFO, bounded in bytes; see main_queue.hpp.
#include "shell/main_queue.hpp"

#include <algorithm>

namespace quarrin::shell {

Result<bool> MainQueue::push(std::function<void()> work, std::size_t bytes, bool may_wait,
                             const EmitLimits& limits) {
  const std::size_t weight = bytes + kItemOverhead;
  // A stop wakes the wait; it takes the lock first, so that it cannot slip in between the wait's
  // look at the token and its sleep.
  std::optional<std::uint64_t> subscription;
  CancellationToken stop = limits.stop.value_or(CancellationToken());
  if (may_wait && limits.stop) {
    subscription = stop.subscribe([this] {
      { std::lock_guard lock(mutex_); }
      changed_.notify_all();
    });
  }
  std::unique_lock lock(mutex_);
  auto room = [&] { return items_.empty() || bytes_ + weight <= max_bytes_; };
  std::optional<Error> ended;
  if (closed_) {
    ended = Error{"the window has closed", nullptr};
  } else if (may_wait && (!waiters_.empty() || !room())) {
    const std::uint64_t ticket = next_ticket_++;
    waiters_.push_back(ticket);
    for (;;) {
      if (closed_) {
        ended = Error{"the window has closed", nullptr};
      } else if (limits.stop && stop.is_cancelled()) {
        ended = Error{"the event was not delivered: the task was stopped", nullptr};
      } else if (limits.deadline && std::chrono::steady_clock::now() >= *limits.deadline) {
        ended = Error{"the event was not delivered: the time limit passed", nullptr};
      } else if (waiters_.front() == ticket && room()) {
        break;
      }
      if (ended) break;
      if (limits.deadline) {
        changed_.wait_until(lock, *limits.deadline);
      } else {
        changed_.wait(lock);
      }
    }
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
    // The next producer in line may have room now, or the next after one that gave up.
    changed_.notify_all();
  }
  bool wake = false;
  if (!ended) {
    items_.push_back(Item{std::move(work), weight});
    bytes_ += weight;
    wake = !std::exchange(consumer_busy_, true);
  }
  lock.unlock();
  if (subscription) stop.unsubscribe(*subscription);
  if (ended) return fail(*ended);
  return wake;
}

std::optional<std::function<void()>> MainQueue::take() {
  std::optional<std::function<void()>> work;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
      consumer_busy_ = false;
      return std::nullopt;
    }
    work = std::move(items_.front().work);
    bytes_ -= items_.front().weight;
    items_.pop_front();
  }
  changed_.notify_all();
  return work;
}

void MainQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::size_t MainQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t MainQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace quarrin::shell
