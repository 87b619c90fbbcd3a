// The script that the shell puts into its own page before any of the page's scripts run, the
// reading of the calls the page posts, and the deliveries (replies, events, channel messages)
// that the main thread hands to the page in batches. Every value in a delivery is JSON text that
// was checked to be one complete JSON value: the text a command or an event wrote, handed over
// byte for byte, or a value written by our writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_writer.hpp"

namespace quarrin::shell {

// The name of the script message handler the page posts to.
inline constexpr const char* kMessageHandlerName = "quarrin";

// Defines window.__QUARRIN_SHELL__ (invoke, transformCallback, listen, Channel, closeResource,
// inShell, and fontFamilies: `font_families`).
std::string page_script(const std::vector<std::string>& font_families = {});

// One call as the page posts it: {"ok": id, "err": id, "cmd": text, "args": value} (the bridge
// writes the callbacks first, so that they can be read even when the rest cannot).
struct PageCall {
  std::string command;
  Json args;
  std::uint64_t ok_callback = 0;
  std::uint64_t error_callback = 0;
  // Set when the message names both callbacks but cannot be read as a call (a lone UTF-16
  // surrogate in its arguments, say): the text that rejects the call's promise.
  std::optional<std::string> unreadable;
};
// A call may be at most this long, and take at most this much once read (parsed_size_estimate);
// one past either is answered through its callbacks, read from its first kSalvagedHeadBytes.
inline constexpr std::size_t kMaxPageCallBytes = std::size_t{32} << 20;
inline constexpr std::size_t kMaxPageCallParsedBytes = std::size_t{256} << 20;
inline constexpr std::size_t kSalvagedHeadBytes = 4096;
// Fails only when the message does not name both callbacks: then nobody can be answered.
Result<PageCall> parse_page_call(std::string_view message);

// True when `text` is exactly one JSON value (white space around it aside) in valid UTF-8.
bool is_json_text(std::string_view text);

// Deliveries to the page go in batches: each delivery is one entry of a JSON array, and the
// whole array reaches the page as the one string argument of a fixed function call, which the
// page parses and carries out in order (a script of many statements would cost the engine
// memory in proportion).

// Runs callback `callback` with the JSON text `json_text`, which must pass is_json_text.
std::string callback_delivery(std::uint64_t callback, std::string_view json_text);
// The same with a value written by our writer.
std::string callback_delivery(std::uint64_t callback, const Json& value);

// One listener of an event on the page: its event id and its handler callback.
struct EventTarget {
  std::uint64_t event_id;
  std::uint64_t handler;
  bool operator==(const EventTarget&) const = default;
};

// The deliveries waiting for the page, in order. Emissions of one event in a row, to the same
// listeners, share one entry [1, event, [id, handler, ...], text], where the text holds each
// emission's payload text followed by U+0001 (which no JSON text holds unescaped). The page reads
// one payload at a time, once however many listeners take it (several share it frozen), so that
// a flood of one event (a command printing millions of lines) costs the page one string a batch,
// not an entry and an object for every emission that all stay alive until the batch is done. A
// payload of kWholePayloadBytes or more (a long line) has an entry of its own,
// [2, event, [id, handler, ...], payload], its text as it stands: the page reads it with the
// batch, each byte once, instead of reading the batch's copy of it and then the payload again.
// Where such a payload is an object with members whose values are texts of kLongTextBytes or
// more, those texts go beside the batch as plain strings, not as JSON: the entry is
// [3, event, [id, handler, ...], payload, [key, ...]], the payload holding null in their place,
// and the page puts the next texts of the batch under those keys. A text then costs the page its
// characters once, whatever they are: a control character written into JSON takes six bytes,
// which the page would hold as a string before it read them.
class DeliveryBatch {
 public:
  static constexpr std::size_t kWholePayloadBytes = 16 << 10;
  static constexpr std::size_t kLongTextBytes = 4 << 10;

  // What the page is handed at once: the JSON array of the deliveries and the texts that go
  // beside it, in the order the entries take them.
  struct Handover {
    std::string deliveries;
    std::vector<std::string> texts;
  };

  // A delivery written by callback_delivery.
  void add(std::string_view delivery);
  // Delivers {event, id, payload} to each listener in `targets`, unless the page removed it
  // meanwhile. `payload_text` must pass is_json_text.
  void add_event(std::string_view event, const std::vector<EventTarget>& targets, std::string_view payload_text);
  bool empty() const { return text_.empty(); }
  // The bytes so far, of the deliveries and of the texts beside them.
  std::size_t size() const { return text_.size() + texts_bytes_; }
  // Every delivery so far; the batch is empty again.
  Handover take();
  void clear();

 private:
  void close_run();
  // Starts the entry [kind, event, [targets], (what the caller appends next), closing any run.
  void open_entry(int kind, std::string_view event, const std::vector<EventTarget>& targets);

  std::string text_;  // the entries so far, without the array's brackets; the last run still open
  std::vector<std::string> texts_;
  std::size_t texts_bytes_ = 0;
  bool run_open_ = false;
  std::string run_event_;
  std::vector<EventTarget> run_targets_;
};

}  // namespace quarrin::shell
