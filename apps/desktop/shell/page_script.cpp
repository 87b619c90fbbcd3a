// The page side of the shell and the scripts that deliver native results to it.
#include "shell/page_script.hpp"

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

  const invoke = (command, args = {}) => new Promise((resolve, reject) => {
    const ok = transformCallback((value) => { unregisterCallback(err); resolve(value); }, true);
    const err = transformCallback((error) => { unregisterCallback(ok); reject(error); }, true);
    let message;
    try {
      message = JSON.stringify({ cmd: String(command), args: args === undefined ? {} : args, ok, err });
    } catch (e) {
      unregisterCallback(ok);
      unregisterCallback(err);
      reject(String(e));
      return;
    }
    post(message);
  });

  // event name -> Map(eventId -> handler callback id)
  const listeners = new Map();
  const listen = async (event, handler) => {
    const callback = transformCallback(handler);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: callback });
    } catch (e) {
      unregisterCallback(callback);
      throw e;
    }
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(eventId, callback);
    return async () => {
      const table = listeners.get(event);
      if (table) table.delete(eventId);
      unregisterCallback(callback);
      await invoke('plugin:event|unlisten', { event, eventId });
    };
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
    __run: run,
    __event: deliverEvent,
  });
  Object.defineProperty(window, '__QUARRIN_SHELL__', { value: shell, writable: false, configurable: false });
})();
)JS";

}  // namespace

std::string page_script() { return std::string(kBridge); }

Result<PageCall> parse_page_call(std::string_view message) {
  Json parsed = Json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return fail("malformed call from the page");
  auto cmd = parsed.find("cmd");
  auto ok = parsed.find("ok");
  auto err = parsed.find("err");
  if (cmd == parsed.end() || !cmd->is_string() || ok == parsed.end() || !ok->is_number_unsigned() ||
      err == parsed.end() || !err->is_number_unsigned()) {
    return fail("malformed call from the page");
  }
  PageCall call;
  call.command = cmd->get<std::string>();
  auto args = parsed.find("args");
  call.args = args == parsed.end() ? Json::object() : std::move(*args);
  call.ok_callback = ok->get<std::uint64_t>();
  call.error_callback = err->get<std::uint64_t>();
  return call;
}

std::string callback_script(std::uint64_t callback, const Json& value) {
  std::string script = "window.__QUARRIN_SHELL__&&window.__QUARRIN_SHELL__.__run(";
  script += std::to_string(callback);
  script += ',';
  append_json_text(script, value);
  script += ");";
  return script;
}

std::string event_script(std::string_view event, std::uint64_t event_id, std::uint64_t handler, const Json& payload) {
  std::string script = "window.__QUARRIN_SHELL__&&window.__QUARRIN_SHELL__.__event(";
  append_json_string(script, event);
  script += ',' + std::to_string(event_id) + ',' + std::to_string(handler) + ',';
  append_json_text(script, payload);
  script += ");";
  return script;
}

}  // namespace quarrin::shell
