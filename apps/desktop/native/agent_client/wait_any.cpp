// The multi-wait behind the event loop, the approval wait and the MCP call.
#include "agent_client/wait_any.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <random>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarrin {
namespace {

namespace asio = boost::asio;

// Wakes one sleeping coroutine; a wake that comes before the sleep is remembered.
struct Notifier {
  std::mutex mutex;
  bool fired = false;
  std::function<void()> resume;  // posts the sleeper's completion to its executor

  void notify() {
    std::unique_lock lock(mutex);
    if (!resume) {
      fired = true;
      return;
    }
    auto ready = std::exchange(resume, nullptr);
    lock.unlock();
    ready();
  }
};

asio::awaitable<void> sleep_until_notified(std::shared_ptr<Notifier> notifier) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [notifier, executor](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [executor, shared] { asio::post(executor, [shared]() mutable { std::move (*shared)(); }); };
        std::unique_lock lock(notifier->mutex);
        if (notifier->fired) {
          lock.unlock();
          resume();
          return;
        }
        notifier->resume = std::move(resume);
      },
      asio::use_awaitable);
}

}  // namespace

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

    auto notifier = std::make_shared<Notifier>();
    for (std::size_t b = 0; b < n; ++b) {
      if (!disabled[b]) branches[b].arm([notifier] { notifier->notify(); });
    }
    co_await sleep_until_notified(notifier);
    for (std::size_t b = 0; b < n; ++b) {
      if (!disabled[b]) branches[b].disarm();
    }
  }
}

}  // namespace quarrin
