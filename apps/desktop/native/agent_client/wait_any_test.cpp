// The multi-wait: random start, cyclic polling, disabled branches, wakes from other threads.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_client/wait_any.hpp"
#include "base/async.hpp"

namespace quarrin {
namespace {

namespace asio = boost::asio;

// A branch whose state the test sets; wakes its waiter when it changes.
struct FakeBranch {
  // Atomic because set() runs on the helper thread while polls read it on the io_context thread.
  std::atomic<BranchState> state{BranchState::pending};
  std::mutex mutex;
  // Guarded by `mutex`; set() takes it out under the lock and runs it outside, so the waker never
  // runs with the fake's mutex held.
  std::function<void()> waker;
  int polls = 0;

  void set(BranchState s) {
    state = s;
    std::function<void()> w;
    {
      std::lock_guard lock(mutex);
      w = std::exchange(waker, nullptr);
    }
    if (w) w();
  }
  WaitBranch branch() {
    return WaitBranch{
        [this] {
          ++polls;
          return state.load();
        },
        [this](std::function<void()> w) {
          std::unique_lock lock(mutex);
          if (state != BranchState::pending) {
            lock.unlock();
            w();
            return;
          }
          waker = std::move(w);
        },
        [this] {
          std::lock_guard lock(mutex);
          waker = nullptr;
        }};
  }
};

// Runs wait_any alone on a fresh io_context; run() returns once the coroutine ends or nothing is
// left to wait on, and 99 then means it never finished.
std::size_t run_wait(std::vector<WaitBranch>& branches, std::size_t start) {
  asio::io_context io;
  std::size_t winner = 99;
  // The start is returned whatever n is; wait_any reduces it modulo the branch count.
  RandomIndex fixed = [start](std::size_t) { return start; };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { winner = co_await wait_any(branches, fixed); },
                 asio::detached);
  io.run();
  return winner;
}

TEST(WaitAny, polls_from_the_random_start_in_cyclic_order) {
  struct Case {
    const char* name;
    BranchState states[3];
    std::size_t start;
    std::size_t winner;
  };
  using S = BranchState;
  // Example: in "disabled branch is passed over" polling starts at 1, which is disabled, then 2 is
  // ready, so 2 wins. When all three are disabled the result is 3, the branch count.
  const Case cases[] = {
      {"all ready, start 0", {S::ready, S::ready, S::ready}, 0, 0},
      {"all ready, start 1", {S::ready, S::ready, S::ready}, 1, 1},
      {"all ready, start 2", {S::ready, S::ready, S::ready}, 2, 2},
      {"start 1 wraps to 0", {S::ready, S::pending, S::pending}, 1, 0},
      {"disabled branch is passed over", {S::pending, S::disabled, S::ready}, 1, 2},
      {"everything disabled", {S::disabled, S::disabled, S::disabled}, 0, 3},
  };
  for (const auto& c : cases) {
    FakeBranch fakes[3];
    std::vector<WaitBranch> branches;
    for (int i = 0; i < 3; ++i) {
      fakes[i].state = c.states[i];
      branches.push_back(fakes[i].branch());
    }
    EXPECT_EQ(run_wait(branches, c.start), c.winner) << c.name;
  }
}

TEST(WaitAny, sleeps_until_another_thread_makes_a_branch_ready) {
  FakeBranch fakes[3];
  fakes[1].state = BranchState::disabled;  // a closed channel stays out of this wait
  std::vector<WaitBranch> branches;
  for (auto& f : fakes) branches.push_back(f.branch());
  // The branch turns ready only once the wait has armed it, that is, gone to sleep on it.
  std::atomic<bool> armed{false};
  // Polls up to 20 s for the waker on branch 2, then sets it ready either way, so the test ends
  // even if the wait never arms; `armed` then stays false and the check after join fails.
  std::thread later([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(fakes[2].mutex);
        armed = fakes[2].waker != nullptr;
      }
      if (armed) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fakes[2].set(BranchState::ready);
  });
  EXPECT_EQ(run_wait(branches, 0), 2u);
  later.join();
  EXPECT_TRUE(armed);
  EXPECT_EQ(fakes[2].polls, 2);  // before the sleep and after the wake
  EXPECT_EQ(fakes[1].polls, 1);  // polled once, then left out
}

// The token is cancelled inside the first arm, after the poll saw pending. The wait returns 0 only
// if that cancel still wakes it; otherwise run() runs out of work and the result stays 99.
TEST(WaitAny, a_cancellation_before_the_sleep_is_not_lost) {
  CancellationToken token;
  std::uint64_t id = 0;
  std::vector<WaitBranch> branches;
  bool armed_once = false;
  branches.push_back(WaitBranch{
      [&] { return token.is_cancelled() ? BranchState::ready : BranchState::pending; },
      [&](std::function<void()> w) {
        if (!armed_once) {
          armed_once = true;
          token.cancel();  // becomes ready between the poll and the sleep
        }
        id = token.subscribe(std::move(w));
      },
      [&] { token.unsubscribe(id); }});
  EXPECT_EQ(run_wait(branches, 0), 0u);
}

}  // namespace
}  // namespace quarrin
