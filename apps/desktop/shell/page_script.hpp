// The script that the shell puts into its own page before any of the page's scripts run, and
// the small scripts by which the main thread hands replies, events and channel messages to it.
// Every value in those scripts is JSON made by our writer from parsed JSON, never raw text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_writer.hpp"

namespace quarrin::shell {

// The name of the script message handler the page posts to.
inline constexpr const char* kMessageHandlerName = "quarrin";

// Defines window.__QUARRIN_SHELL__ (invoke, transformCallback, listen, Channel, closeResource,
// inShell), followed by the plugins' own page scripts.
std::string page_script();

// One call as the page posts it: {"cmd": text, "args": value, "ok": id, "err": id}.
struct PageCall {
  std::string command;
  Json args;
  std::uint64_t ok_callback = 0;
  std::uint64_t error_callback = 0;
};
Result<PageCall> parse_page_call(std::string_view message);

// Runs callback `callback` with `value` (made by our writer).
std::string callback_script(std::uint64_t callback, const Json& value);
// Delivers {event, id, payload} to the page's listener, unless the page removed it meanwhile.
std::string event_script(std::string_view event, std::uint64_t event_id, std::uint64_t handler, const Json& payload);

}  // namespace quarrin::shell
