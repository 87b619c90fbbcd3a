// The process-wide runtime: worker threads for the io_context and a blocking pool.
#include "base/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quarrin::runtime {
namespace {

// At least two workers, even when hardware_concurrency() reports 0 (unknown) or 1.
unsigned worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }

struct Runtime {
  boost::asio::io_context io{static_cast<int>(worker_count())};
  // Keeps io.run() from returning while the queue is empty; shutdown() resets it so the workers
  // can finish.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  // The blocking pool gets twice the worker count, but never fewer than eight threads.
  boost::asio::thread_pool blocking{std::max(8u, 2 * worker_count())};
  std::vector<std::thread> workers;

  Runtime() {
    for (unsigned i = 0; i < worker_count(); ++i) {
      workers.emplace_back([this] {
        // An exception thrown by a handler ends io.run() in that worker only; it is logged and the
        // worker goes back into run(). The worker returns only when run() ends normally, after
        // stop() or once no work and no guard remain.
        for (;;) {
          try {
            io.run();
            return;
          } catch (const std::exception& e) {
            std::fprintf(stderr, "runtime worker: %s\n", e.what());
          } catch (...) {
            std::fprintf(stderr, "runtime worker: unknown exception\n");
          }
        }
      });
    }
  }
};

// Set once instance() has built the runtime, so shutdown() can tell a runtime that never started
// without creating one.
std::atomic<Runtime*> g_started{nullptr};

Runtime& instance() {
  // Never destroyed: shutdown() joins its threads, and a process whose threads did not end
  // leaves without destructors.
  static Runtime* runtime = [] {
    auto* created = new Runtime();
    g_started = created;
    return created;
  }();
  return *runtime;
}

}  // namespace

boost::asio::io_context& io() { return instance().io; }

void spawn_blocking(std::function<void()> work) {
  boost::asio::post(instance().blocking, [work = std::move(work)] {
    try {
      work();
    } catch (...) {
      std::fprintf(stderr, "blocking task ended by an exception\n");
    }
  });
}

bool shutdown(std::chrono::milliseconds timeout) {
  Runtime* runtime = g_started.load();
  if (!runtime) return true;
  runtime->guard.reset();
  runtime->io.stop();
  // Stopping both pools first lets the joins below end: the io workers leave run(), and the
  // blocking pool drops the work it has not started.
  runtime->blocking.stop();
  struct Joined {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto joined = std::make_shared<Joined>();
  // The joins run on a detached thread so this call can give up after `timeout`. The shared Joined
  // outlives this frame if the wait times out first, and the runtime itself is never freed.
  std::thread([runtime, joined] {
    runtime->blocking.join();
    for (auto& worker : runtime->workers) worker.join();
    std::lock_guard lock(joined->mutex);
    joined->done = true;
    joined->cv.notify_all();
  }).detach();
  std::unique_lock lock(joined->mutex);
  // The predicate covers both a joiner that finished before the wait began and spurious wakeups.
  return joined->cv.wait_for(lock, timeout, [&] { return joined->done; });
}

}  // namespace quarrin::runtime
