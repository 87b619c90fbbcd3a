// The application handle that lower modules receive: the way to emit an event to the interface.
// The shell (or the headless host in tests) fills it; modules never see the shell itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quarrin {

struct AppHandle {
  // Emits `event` with its payload given as JSON text (made by our writers). Thread-safe.
  std::function<Result<void>(std::string_view event, std::string payload_json)> emit;
};

}  // namespace quarrin
