// The FIFO through which other threads hand work to GTK's main thread (replies, events, channel
// messages, calls of the main thread), bounded in bytes: what waits there counts by the size of
// the text each item carries, and a producer waits for room on bytes, not on a count of items.
// The wait ends early when the producer's stop is cancelled or its deadline passes, or when the
// queue is closed; no timer ever lets an item past the bound. Free of GTK, so that it can be
// tested alone; the window host (window.cpp) drains it from its pump.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/app_handle.hpp"
#include "base/error.hpp"

namespace quarrin::shell {

class MainQueue {
 public:
  // Each item also counts this much beside its text, so that many small items are bounded too.
  static constexpr std::size_t kItemOverhead = 256;

  explicit MainQueue(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Queues `work`, carrying `bytes` of text, after everything queued before it. A producer that
  // may wait (any thread but the consumer's, which cannot wait for itself) waits while the
  // queue is not empty and the item would take it past its bound; producers get in in the order
  // they came, so an item larger than the bound gets in once the queue is empty. Fails, with
  // nothing queued, when the wait ends by `limits` or the queue is closed. True when the consumer
  // is idle and must be woken to take it.
  Result<bool> push(std::function<void()> work, std::size_t bytes, bool may_wait, const EmitLimits& limits = {});
  // The oldest item, its bytes released; none when the queue is empty, and the consumer counts
  // as idle from then on, until a push wakes it.
  std::optional<std::function<void()>> take();
  // Refuses every push from now on and ends every wait.
  void close();

  std::size_t queued_bytes() const;
  // Producers waiting for room (for the tests).
  std::size_t waiting() const;

 private:
  struct Item {
    std::function<void()> work;
    std::size_t weight;
  };

  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> items_;
  std::size_t bytes_ = 0;
  std::deque<std::uint64_t> waiters_;  // tickets of the waiting producers, the oldest first
  std::uint64_t next_ticket_ = 0;
  bool consumer_busy_ = false;  // woken and not yet found the queue empty
  bool closed_ = false;
};

}  // namespace quarrin::shell
