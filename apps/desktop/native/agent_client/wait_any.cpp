// The multi-wait behind the event loop, the approval wait and the MCP call.
#include "agent_client/wait_any.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <random>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarrin {
namespace {

namespace asio = boost::asio;

}  // namespace

void Wakeup::notify() {
  std::unique_lock lock(mutex_);
  if (!resume_) {
    fired_ = true;
    return;
  }
  auto resume = std::exchange(resume_, nullptr);
  lock.unlock();
  resume();
}

// Not a coroutine, and the initiation holds only a pointer: g++ 12 mishandles objects with
// destructors that are passed by value into coroutines (as asio's initiation path does).
asio::awaitable<void> Wakeup::wait() {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [self = this](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // The wake is always queued to the coroutine's executor: a dispatch from a thread of the
        // same io_context would run the coroutine right there, on the waker's thread (the
        // connection's reading, which is to go on meanwhile, or a timer).
        std::function<void()> resume = [executor, shared] {
          asio::post(executor, [shared]() mutable { std::move (*shared)(); });
        };
        std::unique_lock lock(self->mutex_);
        if (self->fired_) {
          lock.unlock();
          resume();
          return;
        }
        self->resume_ = std::move(resume);
      },
      asio::use_awaitable);
}

RandomIndex default_random_index() {
  return [](std::size_t n) -> std::size_t {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
  };
}

asio::awaitable<std::size_t> wait_any(std::span<WaitBranch> branches, const RandomIndex& random) {
  const std::size_t n = branches.size();
  if (n == 0) co_return 0;
  const std::size_t start = random(n) % n;
  std::vector<bool> disabled(n, false);
  for (;;) {
    bool any_left = false;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t b = (start + i) % n;
      if (disabled[b]) continue;
      switch (branches[b].poll()) {
        case BranchState::ready:
          co_return b;
        case BranchState::disabled:
          disabled[b] = true;
          break;
        case BranchState::pending:
          any_left = true;
          break;
      }
    }
    if (!any_left) co_return n;

    // Wakers may run after this wait is over, so the wake-up is shared with them.
    auto wakeup = std::make_shared<Wakeup>();
    for (std::size_t b = 0; b < n; ++b) {
      if (!disabled[b]) branches[b].arm([wakeup] { wakeup->notify(); });
    }
    co_await wakeup->wait();
    for (std::size_t b = 0; b < n; ++b) {
      if (!disabled[b]) branches[b].disarm();
    }
  }
}

}  // namespace quarrin
