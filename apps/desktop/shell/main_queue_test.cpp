// The main thread's FIFO, bounded in bytes: producers wait on bytes and get in in the order they
// came, the consumer's own thread never waits, and a stop, a deadline or the close ends a wait
// with nothing queued. Waits are on states (a producer seen waiting, a push returned), each with
// a bound many times what it takes.
#include "shell/main_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quarrin::shell {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kBound = 1 << 20;
constexpr std::size_t kPiece = 300'000;

// Polls `state` for up to 20 s.
template <class State>
bool eventually(State state) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!state()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Work that records its name when the consumer runs it.
std::function<void()> named(std::vector<std::string>& ran, std::string name) {
  return [&ran, name] { ran.push_back(name); };
}

// Runs what the queue holds now, in order.
void drain(MainQueue& queue) {
  while (auto work = queue.take()) (*work)();
}

TEST(MainQueue, a_flood_from_several_producers_never_holds_more_than_its_bound_and_loses_nothing) {
  MainQueue queue(kBound);
  constexpr int kProducers = 3;
  constexpr int kEach = 60;
  std::atomic<int> ran = 0;
  std::vector<std::vector<int>> order(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        auto text = std::make_shared<std::string>(kPiece, 'x');
        ASSERT_TRUE(queue.push([&, p, i, text] { order[p].push_back(i); ++ran; }, text->size(), true));
      }
    });
  }
  std::size_t most = 0;
  while (ran < kProducers * kEach) {
    most = std::max(most, queue.queued_bytes());
    if (auto work = queue.take()) {
      (*work)();
    } else {
      std::this_thread::yield();
    }
  }
  for (auto& producer : producers) producer.join();
  EXPECT_LE(most, kBound);
  for (int p = 0; p < kProducers; ++p) {
    std::vector<int> expected(kEach);
    for (int i = 0; i < kEach; ++i) expected[i] = i;
    EXPECT_EQ(order[p], expected) << "producer " << p;
  }
}

TEST(MainQueue, producers_get_in_in_the_order_they_came_and_a_large_item_once_the_queue_is_empty) {
  MainQueue queue(kBound);
  std::vector<std::string> ran;
  ASSERT_TRUE(queue.push(named(ran, "a"), kPiece, true));
  ASSERT_TRUE(queue.push(named(ran, "b"), kPiece, true));
  // Larger than the whole bound: it waits for the queue to be empty.
  auto large = std::async(std::launch::async, [&] { return queue.push(named(ran, "large"), 3 * kBound, true); });
  ASSERT_TRUE(eventually([&] { return queue.waiting() == 1; }));
  // A small one that came later waits behind it, though there is room for it.
  auto small = std::async(std::launch::async, [&] { return queue.push(named(ran, "small"), 10, true); });
  ASSERT_TRUE(eventually([&] { return queue.waiting() == 2; }));
  auto first = queue.take();
  ASSERT_TRUE(first);
  (*first)();
  EXPECT_EQ(queue.waiting(), 2u) << "there is room for the small one, but not its turn";
  auto second = queue.take();
  ASSERT_TRUE(second);
  (*second)();
  ASSERT_EQ(large.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(large.get());
  // Past the bound until it is taken, so the small one waits for that.
  EXPECT_EQ(queue.waiting(), 1u);
  auto third = queue.take();
  ASSERT_TRUE(third);
  (*third)();
  ASSERT_EQ(small.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(small.get());
  drain(queue);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "large", "small"}));
  EXPECT_EQ(queue.queued_bytes(), 0u);
}

TEST(MainQueue, the_consumer_s_own_thread_never_waits_and_the_consumer_is_woken_once_idle) {
  MainQueue queue(kBound);
  std::vector<std::string> ran;
  auto woke = queue.push(named(ran, "1"), 2 * kBound, false);
  ASSERT_TRUE(woke);
  EXPECT_TRUE(*woke) << "the idle consumer is woken";
  auto again = queue.push(named(ran, "2"), 2 * kBound, false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "already woken";
  EXPECT_GT(queue.queued_bytes(), 4 * kBound);
  drain(queue);
  EXPECT_EQ(ran, (std::vector<std::string>{"1", "2"}));
  auto after = queue.push(named(ran, "3"), 1, false);
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after) << "the consumer found the queue empty, so it is idle again";
}

TEST(MainQueue, a_stop_a_deadline_or_the_close_ends_a_wait_with_nothing_queued) {
  struct Case {
    const char* name;
    bool stop;
    bool deadline;
    bool close;
    std::string error;
  };
  const Case cases[] = {
      {"stopped", true, false, false, "the event was not delivered: the task was stopped"},
      {"deadline", false, true, false, "the event was not delivered: the time limit passed"},
      {"closed", false, false, true, "the window has closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainQueue queue(kBound);
    std::vector<std::string> ran;
    ASSERT_TRUE(queue.push(named(ran, "held"), kBound, false));
    CancellationToken token;
    EmitLimits limits;
    if (c.stop) limits.stop = token;
    if (c.deadline) limits.deadline = std::chrono::steady_clock::now() + 3s;
    auto blocked = std::async(std::launch::async, [&] { return queue.push(named(ran, "blocked"), 10, true, limits); });
    // (A deadline may pass before the producer is seen waiting; it ends the same.)
    if (!c.deadline) {
      ASSERT_TRUE(eventually([&] { return queue.waiting() == 1; }));
    }
    if (c.stop) token.cancel();
    if (c.close) queue.close();
    ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready);
    auto pushed = blocked.get();
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message, c.error);
    EXPECT_EQ(queue.waiting(), 0u);
    drain(queue);
    EXPECT_EQ(ran, std::vector<std::string>{"held"});
  }
  // A producer whose task was stopped before it came, or that comes after the close, does not
  // wait at all; one with room is queued whatever its limits say.
  MainQueue queue(kBound);
  CancellationToken stopped;
  stopped.cancel();
  std::vector<std::string> ran;
  ASSERT_TRUE(queue.push(named(ran, "room"), 10, true, EmitLimits{stopped, std::nullopt}));
  ASSERT_TRUE(queue.push(named(ran, "fills"), kBound, false));
  auto refused = queue.push(named(ran, "stopped"), 10, true, EmitLimits{stopped, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the event was not delivered: the task was stopped");
  queue.close();
  auto closed = queue.push(named(ran, "late"), 1, false);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "the window has closed");
  drain(queue);
  EXPECT_EQ(ran, (std::vector<std::string>{"room", "fills"}));
}

}  // namespace
}  // namespace quarrin::shell
