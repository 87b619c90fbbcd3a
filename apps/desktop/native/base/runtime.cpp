// The process-wide runtime: worker threads for the io_context and a blocking pool.
#include "base/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quarrin::runtime {
namespace {

unsigned worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }

struct Runtime {
  boost::asio::io_context io{static_cast<int>(worker_count())};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  boost::asio::thread_pool blocking{std::max(8u, 2 * worker_count())};
  std::vector<std::thread> workers;

  Runtime() {
    for (unsigned i = 0; i < worker_count(); ++i) {
      workers.emplace_back([this] {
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
      workers.back().detach();
    }
  }
};

Runtime& instance() {
  // Leaked on purpose: detached workers may still run while static destructors do.
  static Runtime* runtime = new Runtime();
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

}  // namespace quarrin::runtime
