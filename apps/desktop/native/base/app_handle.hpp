// The application handle that lower modules receive: the way to emit an event to the interface.
// The shell (or the headless host in tests) fills it; modules never see the shell itself.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "base/error.hpp"

namespace quarrin {

// What an emit's wait for room in the queue towards the interface watches besides that room: the
// stop of the task it works for and its own deadline, where it has them. A wait ended by either
// delivers nothing, and the emit fails.
struct EmitLimits {
  std::optional<CancellationToken> stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct AppHandle {
  // Emits `event` with its payload given as JSON text (made by our writers). Thread-safe. It may
  // wait while what waits for the interface is over its bound (in bytes).
  std::function<Result<void>(std::string_view event, std::string payload_json)> emit;
  // The same, its wait also ended by `limits`; null where the host has no such wait (tests).
  std::function<Result<void>(std::string_view event, std::string payload_json, const EmitLimits& limits)>
      emit_within;
};

// Emits through `app` with the wait bounded by `limits` (through app.emit where the host offers
// no bounded wait).
inline Result<void> emit_within(const AppHandle& app, std::string_view event, std::string payload_json,
                                const EmitLimits& limits) {
  if (app.emit_within) return app.emit_within(event, std::move(payload_json), limits);
  if (!app.emit) return fail("no application handle to emit events");
  return app.emit(event, std::move(payload_json));
}

}  // namespace quarrin
