// The page side of the shell, the reading of its calls and the deliveries of native results to it.
#include "shell/page_script.hpp"

#include <unordered_set>

#include "base/json_reader.hpp"

namespace quarrin::shell {
namespace {

// Kept small and self-contained: it runs in the top frame of our own page only, before the
// page's scripts. The global is frozen and cannot be replaced.
constexpr std::string_view kBridge = R"JS((() => {
  'use strict';
  if (window.__QUARRIN_SHELL__ || window !== window.top) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quarrin;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const callbacks = new Map();
  let nextCallback = 1;
  const transformCallback = (fn, once = false) => {
    const id = nextCallback++;
    callbacks.set(id, { fn, once });
    return id;
  };
  const unregisterCallback = (id) => { callbacks.delete(id); };
  const run = (id, value) => {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try { entry.fn(value); } catch (e) { console.error(e); }
  };

  class Channel {
    #next = 0;
    #pending = new Map();
    constructor(onmessage) {
      this.onmessage = onmessage || (() => {});
      this.id = transformCallback((packet) => {
        this.#pending.set(packet.index, packet.message);
        while (this.#pending.has(this.#next)) {
          const message = this.#pending.get(this.#next);
          this.#pending.delete(this.#next);
          this.#next++;
          this.onmessage(message);
        }
      });
    }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }

  // Posts a call; `onOk` or `onError` runs as its reply is carried out, before the deliveries
  // that follow it in the same batch.
  const call = (command, args, onOk, onError) => {
    const ok = transformCallback((value) => { unregisterCallback(err); onOk(value); }, true);
    const err = transformCallback((error) => { unregisterCallback(ok); onError(error); }, true);
    let message;
    try {
      // The callbacks first: the shell reads them even from a message it cannot read otherwise.
      message = JSON.stringify({ ok, err, cmd: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      unregisterCallback(ok);
      unregisterCallback(err);
      onError(String(e));
      return;
    }
    post(message);
  };
  const invoke = (command, args = {}) => new Promise((resolve, reject) => call(command, args, resolve, reject));

  // event name -> Map(eventId -> handler callback id)
  const listeners = new Map();
  // The listener is in the table as soon as the reply is carried out: the shell sends it every
  // emission after the listen, and those may follow the reply in the same batch, before the
  // promise's own reactions run.
  const listen = (event, handler) => new Promise((resolve, reject) => {
    const callback = transformCallback(handler);
    const listening = (eventId) => {
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(eventId, callback);
      resolve(async () => {
        const table = listeners.get(event);
        if (table) table.delete(eventId);
        unregisterCallback(callback);
        await invoke('plugin:event|unlisten', { event, eventId });
      });
    };
    const refused = (e) => {
      unregisterCallback(callback);
      reject(e);
    };
    call('plugin:event|listen', { event, target: { kind: 'Any' }, handler: callback }, listening, refused);
  });
  // Freezes a value read from JSON and everything in it (without recursion: payloads nest deep).
  const freezeAll = (value) => {
    const open = [value];
    while (open.length > 0) {
      const item = open.pop();
      if (typeof item !== 'object' || item === null || Object.isFrozen(item)) continue;
      Object.freeze(item);
      for (const inner of Object.values(item)) open.push(inner);
    }
  };
  const deliverEvent = (event, eventId, handlerId, payload) => {
    const table = listeners.get(event);
    if (!table || table.get(eventId) !== handlerId) return;
    run(handlerId, { event, id: eventId, payload });
  };

  const shell = Object.freeze({
    invoke,
    transformCallback,
    unregisterCallback,
    Channel,
    listen,
    closeResource: (rid) => invoke('plugin:resources|close', { rid }),
    inShell: true,
    // The font families the engine finds by name here (see font_families.hpp).
    fontFamilies: Object.freeze(__FONT_FAMILIES__),
    // `texts`: the long texts that the batch's entries of kind 3 take, in their order.
    __deliver: (text, texts = []) => {
      let nextText = 0;
      for (const d of JSON.parse(text)) {
        if (d[0] === 0) {
          run(d[1], d[2]);
          continue;
        }
        // [1, event, [id, handler, ...], text]: each payload's text ends with U+0001. It is read
        // once, however many listeners take it; with more than one, they share it frozen, so
        // that none can change what another receives.
        if (d[0] === 2 || d[0] === 3) {
          // [2, event, [id, handler, ...], payload]: a long payload, read with the batch;
          // [3, event, [id, handler, ...], payload, [key, ...]]: one whose members under those
          // keys hold the next long texts (null in the batch).
          const [, event, targets, payload, keys] = d;
          if (d[0] === 3) {
            for (const key of keys) {
              const value = texts[nextText];
              texts[nextText++] = undefined;  // the listeners alone keep it
              Object.defineProperty(payload, key, { value, writable: true, enumerable: true, configurable: true });
            }
          }
          if (targets.length > 2) freezeAll(payload);
          for (let t = 0; t < targets.length; t += 2) deliverEvent(event, targets[t], targets[t + 1], payload);
          continue;
        }
        const [, event, targets, joined] = d;
        for (let start = 0; start < joined.length;) {
          const end = joined.indexOf('\u0001', start);
          const payload = JSON.parse(joined.slice(start, end));
          start = end + 1;
          if (targets.length > 2) freezeAll(payload);
          for (let t = 0; t < targets.length; t += 2) deliverEvent(event, targets[t], targets[t + 1], payload);
        }
      }
    },
  });
  Object.defineProperty(window, '__QUARRIN_SHELL__', { value: shell, writable: false, configurable: false });
})();
)JS";

// Reads the top-level "ok", "err" and "cmd" of a message as far as it can be read.
struct CallSalvage final : nlohmann::json_sax<Json> {
  int depth = 0;
  std::string member;  // the last key at the top level
  std::optional<std::uint64_t> ok, err;
  std::optional<std::string> cmd;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t value) override {
    if (depth == 1 && member == "ok") ok = value;
    if (depth == 1 && member == "err") err = value;
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& value) override {
    if (depth == 1 && member == "cmd") cmd = value;
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth;
    return true;
  }
  bool key(string_t& value) override {
    if (depth == 1) member = value;
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

std::string page_script(const std::vector<std::string>& font_families) {
  static constexpr std::string_view kFamiliesMark = "__FONT_FAMILIES__";
  std::string script(kBridge);
  Json families = Json::array();
  for (const auto& family : font_families) families.push_back(family);
  script.replace(script.find(kFamiliesMark), kFamiliesMark.size(), to_json_text(families));
  return script;
}

namespace {

// A call the page posted that cannot be read: answered through the callbacks it names, which the
// streaming parser reads (it keeps no stack of its own and stops where the text stops being JSON),
// with `reason`; without both callbacks nobody can be answered.
Result<PageCall> unreadable_call(std::string_view message, const std::string& reason) {
  CallSalvage salvage;
  Json::sax_parse(message, &salvage);
  if (!salvage.ok || !salvage.err) return fail("malformed call from the page");
  PageCall call;
  call.command = salvage.cmd.value_or("");
  call.ok_callback = *salvage.ok;
  call.error_callback = *salvage.err;
  call.unreadable = "cannot read the call" + (salvage.cmd ? " of " + *salvage.cmd : std::string()) + ": " + reason;
  return call;
}

}  // namespace

Result<PageCall> parse_page_call(std::string_view message) {
  // Every message has a budget, in bytes and in what it takes once read; a call past it is
  // answered from its head, where the bridge writes the callbacks and the command.
  if (message.size() > kMaxPageCallBytes) {
    return unreadable_call(message.substr(0, kSalvagedHeadBytes),
                           "the message is larger than " + std::to_string(kMaxPageCallBytes >> 20) + " MiB");
  }
  if (parsed_size_estimate(message) > kMaxPageCallParsedBytes) {
    return unreadable_call(message.substr(0, kSalvagedHeadBytes), "the message takes more than " +
                                                                      std::to_string(kMaxPageCallParsedBytes >> 20) +
                                                                      " MiB to read");
  }
  // The shared reader, with its nesting limit: a call nested deeper is refused like any other
  // call that cannot be read, and answered through its callbacks. A lone surrogate is named as
  // such.
  JsonReader reader(message, JsonReader::SurrogateText::Plain);
  Result<Json> read = reader.read_value();
  if (read) {
    if (auto end = reader.finish(); !end) read = fail(end.error());
  }
  if (!read) return unreadable_call(message, read.error().message);
  Json parsed = std::move(*read);
  if (!parsed.is_object()) return fail("malformed call from the page");
  auto cmd = parsed.find("cmd");
  auto ok = parsed.find("ok");
  auto err = parsed.find("err");
  if (ok == parsed.end() || !ok->is_number_unsigned() || err == parsed.end() || !err->is_number_unsigned()) {
    return fail("malformed call from the page");
  }
  PageCall call;
  call.ok_callback = ok->get<std::uint64_t>();
  call.error_callback = err->get<std::uint64_t>();
  if (cmd == parsed.end() || !cmd->is_string()) {
    call.unreadable = "malformed call from the page";
    return call;
  }
  call.command = cmd->get<std::string>();
  auto args = parsed.find("args");
  call.args = args == parsed.end() ? Json::object() : std::move(*args);
  return call;
}

bool is_json_text(std::string_view text) {
  // The parser would skip a byte order mark before the value, which the page's JSON.parse
  // refuses (and with it the whole batch).
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  // The parser checks the UTF-8 of every string and refuses lone surrogate escapes.
  return Json::accept(text);
}

std::string callback_delivery(std::uint64_t callback, std::string_view json_text) {
  std::string entry = "[0," + std::to_string(callback) + ",";
  entry += json_text;
  entry += ']';
  return entry;
}

std::string callback_delivery(std::uint64_t callback, const Json& value) {
  return callback_delivery(callback, std::string_view(to_json_text(value)));
}

namespace {

// Readers of a text that is known to be one JSON value (is_json_text), each from a position and
// to the position after what it read.
std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// From the opening quotation mark of a string to after its closing one.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (++at; text[at] != '"'; ++at) {
    if (text[at] == '\\') ++at;
  }
  return at + 1;
}

// Past one value, nested ones inside it included (without recursion).
std::size_t value_end(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  do {
    const char c = text[at];
    if (c == '"') {
      at = string_end(text, at);
    } else if (c == '{' || c == '[') {
      ++depth;
      ++at;
    } else if (c == '}' || c == ']') {
      --depth;
      ++at;
    } else if (depth == 0) {
      // A number, true, false or null.
      while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' && text[at] != ' ' &&
             text[at] != '\t' && text[at] != '\n' && text[at] != '\r') {
        ++at;
      }
    } else {
      ++at;
    }
  } while (depth > 0);
  return at;
}

// The text of string token `token` (quotation marks included) of a checked JSON text, as UTF-8,
// read by the shared reader.
std::string string_value(std::string_view token) {
  auto value = parse_json(token, [](JsonReader& reader) { return reader.read_string(); });
  return value ? std::move(*value) : std::string();
}

// A payload with its long texts taken out: `payload` holds null in their place, `keys` is the
// JSON array of their members' keys, `texts` the texts themselves, in the same order.
struct SplitPayload {
  std::string payload;
  std::string keys;
  std::vector<std::string> texts;
};

// Takes out the members of the object `text` whose values are texts of at least `min_bytes` as
// written; none when `text` is no object, when two of its members share a key (the page keeps
// the last, which a text put back under the key must not replace) or when no text is that long.
// A text holding U+0000 stays where it is: the strings beside the batch cannot carry it.
std::optional<SplitPayload> split_long_texts(std::string_view text, std::size_t min_bytes) {
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  SplitPayload split;
  std::unordered_set<std::string> seen_keys;
  std::size_t copied = 0;  // text before this is in split.payload
  at = skip_space(text, at + 1);
  while (text[at] != '}') {
    const std::size_t key_start = at;
    at = string_end(text, at);
    const std::string_view key = text.substr(key_start, at - key_start);
    if (!seen_keys.insert(string_value(key)).second) return std::nullopt;
    at = skip_space(text, skip_space(text, at) + 1);  // past the colon
    const std::size_t value_start = at;
    at = value_end(text, at);
    if (text[value_start] == '"' && at - value_start >= min_bytes) {
      std::string value = string_value(text.substr(value_start, at - value_start));
      if (value.find('\0') == std::string::npos) {
        split.payload.append(text.substr(copied, value_start - copied));
        split.payload += "null";
        copied = at;
        split.keys += split.keys.empty() ? "[" : ",";
        split.keys += key;
        split.texts.push_back(std::move(value));
      }
    }
    at = skip_space(text, at);
    if (text[at] == ',') at = skip_space(text, at + 1);
  }
  if (split.texts.empty()) return std::nullopt;
  split.payload.append(text.substr(copied));
  split.keys += ']';
  return split;
}

}  // namespace

void DeliveryBatch::close_run() {
  if (!run_open_) return;
  text_ += "\"]";
  run_open_ = false;
}

void DeliveryBatch::add(std::string_view delivery) {
  close_run();
  if (!text_.empty()) text_ += ',';
  text_ += delivery;
}

void DeliveryBatch::open_entry(int kind, std::string_view event, const std::vector<EventTarget>& targets) {
  close_run();
  if (!text_.empty()) text_ += ',';
  text_ += '[';
  text_ += std::to_string(kind);
  text_ += ',';
  append_json_string(text_, event);
  text_ += ",[";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i > 0) text_ += ',';
    text_ += std::to_string(targets[i].event_id) + ',' + std::to_string(targets[i].handler);
  }
  text_ += "],";
}

void DeliveryBatch::add_event(std::string_view event, const std::vector<EventTarget>& targets,
                              std::string_view payload_text) {
  if (targets.empty()) return;
  if (payload_text.size() >= kWholePayloadBytes) {
    if (auto split = split_long_texts(payload_text, kLongTextBytes)) {
      // Its long texts beside the batch, as they are.
      open_entry(3, event, targets);
      text_ += split->payload;
      text_ += ',';
      text_ += split->keys;
      text_ += ']';
      for (auto& text : split->texts) {
        texts_bytes_ += text.size();
        texts_.push_back(std::move(text));
      }
      return;
    }
    // As it stands, read with the batch: each of its bytes is parsed once, and not escaped again.
    open_entry(2, event, targets);
    text_ += payload_text;
    text_ += ']';
    return;
  }
  if (!run_open_ || run_event_ != event || run_targets_ != targets) {
    open_entry(1, event, targets);
    text_ += '"';
    run_open_ = true;
    run_event_ = event;
    run_targets_ = targets;
  }
  append_json_string_body(text_, payload_text);
  text_ += "\\u0001";
}

DeliveryBatch::Handover DeliveryBatch::take() {
  close_run();
  Handover handover;
  handover.deliveries.reserve(text_.size() + 2);
  handover.deliveries += '[';
  handover.deliveries += text_;
  handover.deliveries += ']';
  handover.texts = std::move(texts_);
  clear();
  return handover;
}

void DeliveryBatch::clear() {
  text_.clear();
  texts_.clear();
  texts_bytes_ = 0;
  run_open_ = false;
}

}  // namespace quarrin::shell
