#include "tools/call_threads.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quarrin {
namespace {

struct CallThreads {
  std::mutex lock;
  std::condition_variable ended;
  std::size_t live = 0;
};

// Never destroyed: a thread may still end after static destruction has begun.
CallThreads& call_threads() {
  static auto* threads = new CallThreads;
  return *threads;
}

}  // namespace

bool start_call_thread(std::move_only_function<void()> work) {
  auto& threads = call_threads();
  {
    std::lock_guard guard(threads.lock);
    if (threads.live >= kMaxCallThreads) return false;
    ++threads.live;
  }
  try {
    std::thread([work = std::move(work), &threads]() mutable {
      try {
        work();
      } catch (...) {
      }
      std::lock_guard guard(threads.lock);
      --threads.live;
      threads.ended.notify_all();
    }).detach();
  } catch (...) {
    // No thread could be had (the system's limit): as if the bound had been reached.
    std::lock_guard guard(threads.lock);
    --threads.live;
    return false;
  }
  return true;
}

std::size_t live_call_threads() {
  auto& threads = call_threads();
  std::lock_guard guard(threads.lock);
  return threads.live;
}

bool wait_for_call_threads(std::chrono::steady_clock::time_point deadline) {
  auto& threads = call_threads();
  std::unique_lock guard(threads.lock);
  return threads.ended.wait_until(guard, deadline, [&] { return threads.live == 0; });
}

}  // namespace quarrin
