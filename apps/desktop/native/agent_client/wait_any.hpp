// The wait on several things at once: each branch is polled in cyclic order from a starting
// branch chosen at random, and when none is ready the waiting coroutine sleeps until any branch
// wakes it. Branches only look at readiness; nothing pending is ever cancelled by the wait.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <span>

#include <boost/asio/awaitable.hpp>

namespace quarrin {

enum class BranchState { pending, ready, disabled };

struct WaitBranch {
  // Readiness now. A branch that answers `ready` wins and is polled no further, so a poll may
  // take the branch's value and keep it for the caller. `disabled` leaves the branch out for the
  // rest of this wait.
  std::function<BranchState()> poll;
  // Registers a one-time waker, which may run on any thread (or at once, inside `arm`).
  std::function<void(std::function<void()>)> arm;
  // Removes the waker again.
  std::function<void()> disarm;
};

// Wakes one sleeping coroutine once; a wake that comes before the sleep is remembered.
// notify() may run on any thread; wait() resumes on the waiting coroutine's executor.
// The object must outlive the wait.
class Wakeup {
 public:
  void notify();
  boost::asio::awaitable<void> wait();

 private:
  std::mutex mutex_;
  bool fired_ = false;
  std::function<void()> resume_;
};

// A uniform random index in [0, n); tests inject a fixed sequence.
using RandomIndex = std::function<std::size_t(std::size_t n)>;
RandomIndex default_random_index();

// The index of the first ready branch, polling from `random(branches.size())` onwards;
// branches.size() when every branch got disabled. Resumes on the caller's executor.
boost::asio::awaitable<std::size_t> wait_any(std::span<WaitBranch> branches, const RandomIndex& random);

}  // namespace quarrin
