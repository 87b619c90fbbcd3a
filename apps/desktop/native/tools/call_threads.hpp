// Threads that a call leaves running after it has returned: a supervisor still waiting for what
// refuses our signals, the rest of a tree still being ended, an MCP server given up. They are
// counted, no more than kMaxCallThreads run at once, and a quit waits for them, within a bound,
// once every tree has been ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace quarrin {

inline constexpr std::size_t kMaxCallThreads = 64;

// Runs `work` on a thread of its own. False, with `work` not run (and destroyed, with what it
// holds), when kMaxCallThreads already run or no thread can be had: the caller then does the
// bounded form of the work itself.
bool start_call_thread(std::move_only_function<void()> work);

// How many call threads run now.
std::size_t live_call_threads();

// Waits until no call thread runs, or until `deadline`; whether none runs.
bool wait_for_call_threads(std::chrono::steady_clock::time_point deadline);

}  // namespace quarrin
