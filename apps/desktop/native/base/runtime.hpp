// The asynchronous runtime: one io_context run by a pool of worker threads (coroutines, sockets,
// timers) and a separate pool for blocking work (file I/O, child processes, store queries that
// a coroutine must not block on). Both start on first use and run until shutdown(), which the
// program calls before it returns from main, so that no worker still runs while the static
// objects it may use are destroyed.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>

namespace quarrin::runtime {

boost::asio::io_context& io();

// Runs `work` on the blocking pool. `work` must not throw (it is caught and dropped if it does).
void spawn_blocking(std::function<void()> work);

// Stops both pools (work not yet started is dropped) and waits up to `timeout` for their
// threads to end. True when every thread has ended (or the runtime never started); false
// when some work is still running, and the process must then end without running the static
// destructors (std::_Exit). Nothing may be given to the runtime afterwards.
bool shutdown(std::chrono::milliseconds timeout);

}  // namespace quarrin::runtime
