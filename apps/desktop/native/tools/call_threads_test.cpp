// The threads that calls leave behind: counted, bounded, and waited for.
#include "tools/call_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace quarrin {
namespace {

using namespace std::chrono_literals;

TEST(CallThreads, no_more_than_the_bound_run_and_a_quit_waits_for_them) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::size_t started = 0;
  const std::size_t before = live_call_threads();
  ASSERT_EQ(before, 0u);
  for (std::size_t i = 0; i < kMaxCallThreads; ++i) {
    ASSERT_TRUE(start_call_thread([&] {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return started == kMaxCallThreads; }));
  }
  EXPECT_EQ(live_call_threads(), kMaxCallThreads);

  // Past the bound the work does not run, and what it holds is let go at once (for a child
  // handle: the kill of its tree).
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> ran{false};
  EXPECT_FALSE(start_call_thread([held = std::move(held), &ran] { ran = true; }));
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(wait_for_call_threads(std::chrono::steady_clock::now() + 10ms));

  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_TRUE(wait_for_call_threads(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(live_call_threads(), 0u);
  EXPECT_FALSE(ran);
  // The bound is free again.
  std::atomic<bool> again{false};
  EXPECT_TRUE(start_call_thread([&] { again = true; }));
  EXPECT_TRUE(wait_for_call_threads(std::chrono::steady_clock::now() + 30s));
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace quarrin
