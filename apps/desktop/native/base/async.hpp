// Async primitives shared by the task registry, the tools and the agent run:
// a cancellation token, an unbounded channel and a one-shot channel.
// All three are thread-safe and Asio-free: a waiter registers a callback ("waker") that runs on
// the thread that makes the value ready (or at once when it is ready already). The coroutine
// adaptors over these live with the code that awaits them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quarrin {

// A shared cancellation flag. Copies name the same flag.
class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  void cancel() {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->cancelled) return;
      state_->cancelled = true;
      callbacks.swap(state_->callbacks);
    }
    state_->changed.notify_all();
    for (auto& [id, callback] : callbacks) callback();
  }

  bool is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
  }

  // Blocks until cancelled or until `timeout` passes; true when cancelled.
  template <class Duration>
  bool wait_for(Duration timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->cancelled; });
  }

  // Runs `callback` once when the token is cancelled (at once, on this thread, if it already is).
  // The returned id removes it again through unsubscribe().
  std::uint64_t subscribe(std::function<void()> callback) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->cancelled) {
        auto id = ++state_->next_id;
        state_->callbacks.emplace(id, std::move(callback));
        return id;
      }
    }
    callback();
    return 0;
  }
  void unsubscribe(std::uint64_t id) {
    std::lock_guard lock(state_->mutex);
    state_->callbacks.erase(id);
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::function<void()>> callbacks;
  };
  std::shared_ptr<State> state_;
};

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::function<void()> waker;  // taken (cleared) when it runs

  void wake(std::unique_lock<std::mutex>& lock) {
    auto waker_now = std::exchange(waker, nullptr);
    lock.unlock();
    if (waker_now) waker_now();
  }
};
}  // namespace detail

template <class T>
class ChannelReceiver;

// The sending end of an unbounded channel. Copyable; the channel closes when the last copy goes.
template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  ChannelSender(const ChannelSender& other) : ChannelSender(other.state_) {}
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender other) {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ~ChannelSender() { release(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(value));
    state_->wake(lock);
    return true;
  }

 private:
  void release() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) {
      state_->wake(lock);
    }
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end. Move-only; one waiter at a time.
template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
  ChannelReceiver(const ChannelReceiver&) = delete;
  ~ChannelReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
  }

  // The next value, if one is queued.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    return value;
  }
  // True when no value is queued and every sender is gone.
  bool is_closed() {
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && state_->senders == 0;
  }
  // Runs `waker` once when a value is queued or the channel closes (at once if either holds).
  void set_waker(std::function<void()> waker) {
    std::unique_lock lock(state_->mutex);
    if (!state_->items.empty() || state_->senders == 0) {
      lock.unlock();
      waker();
      return;
    }
    state_->waker = std::move(waker);
  }
  void clear_waker() {
    std::lock_guard lock(state_->mutex);
    state_->waker = nullptr;
  }
  // Stops receiving unless a value is queued: true when closed (later sends fail and return
  // false), false when a value waits to be taken.
  bool close_if_empty() {
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) return false;
    state_->receiver_alive = false;
    return true;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

// A one-shot channel: one value, sent at most once. The sender is move-only; dropping it unsent
// closes the channel.
template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::ChannelState<T>> state) : inner_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;
  OneShotSender(const OneShotSender&) = delete;

  // False when the receiver is gone or the value was sent before.
  bool send(T value) {
    if (used_) return false;
    used_ = true;
    bool sent = inner_.send(std::move(value));
    inner_ = ChannelSender<T>();  // closes
    return sent;
  }

 private:
  ChannelSender<T> inner_;
  bool used_ = false;
};

template <class T>
using OneShotReceiver = ChannelReceiver<T>;

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace quarrin
