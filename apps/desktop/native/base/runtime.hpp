// The asynchronous runtime: one io_context run by a pool of worker threads (coroutines, sockets,
// timers) and a separate pool for blocking work (file I/O, child processes, store queries that
// a coroutine must not block on). Both start on first use and live until the process ends.
#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>

namespace quarrin::runtime {

boost::asio::io_context& io();

// Runs `work` on the blocking pool. `work` must not throw (it is caught and dropped if it does).
void spawn_blocking(std::function<void()> work);

}  // namespace quarrin::runtime
