// The stand-in agent service's task WebSocket ("/api/v1/agent/ws", also under the prefix).
// Each connection runs a script: a list of steps that wait for the client's messages and send
// envelopes, raw frames, a close frame or a TCP reset. Test and development tooling only.
//
// Control endpoints:
//   POST /__control/task_socket        {"mode"?, "status"?, "script"?, "requireKnownToken"?}
//        mode "accept" (default) upgrades and runs the script; "refuse" answers the upgrade
//        request with `status` (default 401); "never_upgrade" keeps the TCP connection open and
//        never answers. The script replaces the current one for later connections.
//   GET  /__control/task_socket/log    {"connections": [{id, path, headers, received, texts,
//                                        closed, scriptDone, scriptError, heldBytes}]} oldest
//                                        first; `received` holds each client frame as parsed JSON
//                                        ({"raw"} when it is not JSON, {"binary"} for binary
//                                        frames), `texts` each text frame exactly as it came,
//                                        `heldBytes` how many bytes were dropped after "holdOpen"
//   POST /__control/task_socket/signal {"name"}  raises the signal `name` for every connection's
//                                        "waitForSignal" step (until the next reset)
//   POST /__control/task_socket/reset  the log cleared, the mode and script back to the scenario's,
//                                        no signal raised
//
// Script steps, run in order:
//   {"expect": TYPE, "timeoutMs"?}  waits for the client's next not yet expected message of TYPE
//   {"send": {...}}                  an envelope; version 1, the ids of "task.start", a running
//                                    sequence, the current time and {} as payload fill what the
//                                    step leaves out; "{{taskId}}", "{{n}}" (connection number) in
//                                    strings are replaced
//   {"sendRaw": TEXT}  {"sendBinary": TEXT}  {"ping": TEXT}
//   {"sendLarge": {"bytes", "type"?}}  an envelope (as "send" fills it) whose payload {"text"} pads
//                                    the frame to exactly `bytes` bytes
//   {"flood": {"count", "type"?, "payload"?, "perSecond"?, "stamp"?}}  `count` envelopes as fast as
//                                    the socket takes them, or `perSecond` of them at a steady pace;
//                                    with `stamp` each payload gets "sentAtUs", the wall-clock time
//                                    (microseconds since 1970) at which it was handed to the socket
//   {"pauseReading": true}           stops reading from the connection: what the client sends
//                                    piles up in the socket buffers until its writes stall
//   {"waitMs": N}
//   {"waitForFile": PATH, "timeoutMs"?}  waits until PATH exists (a test's signal that its side
//                                    has reached a state, e.g. a tool call that is running)
//   {"waitForSignal": NAME, "timeoutMs"?}  waits until the test raises the signal NAME (at once
//                                    when it is raised already): a step that must come after
//                                    something the test does
//   {"close": {"code"?, "reason"?}}  a close frame
//   {"sendBytes": HEX}               bytes written to TCP as they are (a hand-made frame)
//   {"holdOpen": true}               from here on the connection is deaf and never closes: what
//                                    the client sends (its close frame too) is read and dropped,
//                                    and TCP stays open until the client closes it
//   {"end": true}                    TCP end without a close frame
//   {"reset": true}                  TCP reset
// After the last step the connection stays open until the client drops it.

import { existsSync } from "node:fs";
import { WebSocketServer } from "ws";

const SOCKET_PATH = "/api/v1/agent/ws";

// The demo of `./x run`: a streamed answer, a read-only tool call and a file write that waits
// for the user's approval.
const SCENARIOS = {
  demo: [
    { expect: "task.start" },
    { send: { type: "assistant.delta", payload: { text: "Let me look at the project first. ", cumulative: false } } },
    { waitMs: 300 },
    { send: { type: "tool.requested", payload: { callId: "demo-{{taskId}}-list", name: "list_directory", arguments: { path: "." } } } },
    { expect: "tool.result" },
    { send: { type: "assistant.delta", payload: { text: "I will add a short note file. ", cumulative: false } } },
    { waitMs: 300 },
    {
      send: {
        type: "tool.requested",
        payload: {
          callId: "demo-{{taskId}}-write",
          name: "write_file",
          arguments: { path: "QUARRIN_DEMO.md", content: "# Demo\n\nWritten by the stand-in agent service.\n" },
        },
      },
    },
    { expect: "tool.result" },
    { send: { type: "assistant.delta", payload: { text: "Done.", cumulative: false } } },
    { send: { type: "assistant.final", payload: { text: "Let me look at the project first. I will add a short note file. Done." } } },
    { send: { type: "task.completed", payload: {} } },
  ],
  // Tests set their own scripts; the default only takes the start.
  "": [{ expect: "task.start" }],
};

function sendJson(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
  res.end(text);
}

function fill(value, vars) {
  if (typeof value === "string") return value.replaceAll("{{taskId}}", vars.taskId).replaceAll("{{n}}", String(vars.n));
  if (Array.isArray(value)) return value.map((v) => fill(v, vars));
  if (value !== null && typeof value === "object") {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = fill(v, vars);
    return out;
  }
  return value;
}

export async function attach({ server, state, controls, scenario, prefix }) {
  const defaults = () => ({
    mode: "accept",
    status: 401,
    requireKnownToken: false,
    script: structuredClone(SCENARIOS[scenario ?? ""] ?? SCENARIOS[""]),
  });
  let config = defaults();
  let connections = [];
  const live = new Set();
  const wss = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024 });
  const signals = new Set();
  const signalWaiters = new Set(); // functions that look at `signals` again

  const resetAll = () => {
    config = defaults();
    connections = [];
    signals.clear();
    for (const socket of live) socket.destroy();
    live.clear();
  };
  state.resetHooks.push(resetAll);

  controls.set("POST /__control/task_socket", (req, res, text) => {
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      return sendJson(res, 400, { detail: "not JSON" });
    }
    for (const key of ["mode", "status", "script", "requireKnownToken"]) {
      if (body[key] !== undefined) config[key] = body[key];
    }
    sendJson(res, 200, { ok: true });
  });
  controls.set("GET /__control/task_socket/log", (req, res) => sendJson(res, 200, { connections }));
  controls.set("POST /__control/task_socket/signal", (req, res, text) => {
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      return sendJson(res, 400, { detail: "not JSON" });
    }
    if (typeof body.name !== "string") return sendJson(res, 400, { detail: "no signal name" });
    signals.add(body.name);
    for (const look of [...signalWaiters]) look();
    sendJson(res, 200, { ok: true });
  });
  controls.set("POST /__control/task_socket/reset", (req, res) => {
    resetAll();
    sendJson(res, 200, { ok: true });
  });

  server.on("upgrade", (req, socket, head) => {
    const path = new URL(req.url, "http://stand-in").pathname;
    if (path !== SOCKET_PATH && path !== (prefix ?? "") + SOCKET_PATH) {
      socket.end("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    live.add(socket);
    socket.on("close", () => live.delete(socket));
    const record = {
      id: connections.length + 1,
      path: req.url,
      headers: req.headers,
      received: [],
      texts: [],
      closed: null,
      scriptDone: false,
      scriptError: null,
      heldBytes: 0,
    };
    connections.push(record);

    if (config.mode === "never_upgrade") return; // the request is read and never answered
    const auth = req.headers["authorization"] ?? "";
    const token = auth.startsWith("Bearer ") ? auth.slice(7) : undefined;
    const refused = config.mode === "refuse" || token === undefined ||
      (config.requireKnownToken && state.userForAccessToken(token) === undefined);
    if (refused) {
      const status = config.mode === "refuse" ? config.status : 401;
      socket.end(`HTTP/1.1 ${status} Refused\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: close\r\n\r\nrefused`);
      record.closed = { refused: status };
      return;
    }
    const script = structuredClone(config.script);
    wss.handleUpgrade(req, socket, head, (ws) => runConnection(ws, socket, record, script));
  });

  function runConnection(ws, socket, record, script) {
    const pending = []; // client messages not yet taken by an "expect"
    let wake = null;
    const vars = { taskId: "", sessionId: "", requestId: "", n: record.id };
    let sequence = 0;

    ws.on("message", (data, isBinary) => {
      let entry;
      if (isBinary) entry = { binary: Buffer.from(data).toString("base64") };
      else {
        const text = data.toString("utf8");
        record.texts.push(text);
        try {
          entry = JSON.parse(text);
        } catch {
          entry = { raw: text };
        }
      }
      record.received.push(entry);
      if (entry && entry.type === "task.start") {
        vars.taskId = entry.taskId ?? "";
        vars.sessionId = entry.sessionId ?? "";
        vars.requestId = entry.requestId ?? "";
      }
      pending.push(entry);
      if (wake) wake();
    });
    ws.on("close", (code, reason) => {
      record.closed = { code, reason: reason.toString("utf8") };
      if (wake) wake();
    });
    ws.on("error", () => {});

    const expect = async (type, timeoutMs) => {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const index = pending.findIndex((m) => m && m.type === type);
        if (index >= 0) return pending.splice(index, 1)[0];
        if (record.closed) throw new Error(`connection closed while expecting ${type}`);
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`timed out expecting ${type}`);
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, left);
          wake = () => {
            clearTimeout(timer);
            wake = null;
            resolve();
          };
        });
      }
    };

    const waitForSignal = (name, timeoutMs) =>
      new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          signalWaiters.delete(look);
          reject(new Error(`timed out waiting for the signal ${name}`));
        }, timeoutMs);
        const look = () => {
          if (!signals.has(name)) return;
          clearTimeout(timer);
          signalWaiters.delete(look);
          resolve();
        };
        signalWaiters.add(look);
        look();
      });

    const envelope = (step) => {
      const filled = fill(step, vars);
      sequence += 1;
      return {
        version: 1,
        type: "",
        taskId: vars.taskId,
        sessionId: vars.sessionId,
        requestId: vars.requestId,
        sequence,
        timestamp: new Date().toISOString(),
        payload: {},
        ...filled,
      };
    };

    const send = (data, options) =>
      new Promise((resolve, reject) => ws.send(data, options ?? {}, (err) => (err ? reject(err) : resolve())));

    (async () => {
      for (const step of script) {
        if (step.expect !== undefined) await expect(step.expect, step.timeoutMs ?? 30000);
        else if (step.send !== undefined) await send(JSON.stringify(envelope(step.send)));
        else if (step.sendRaw !== undefined) await send(step.sendRaw);
        else if (step.sendBinary !== undefined) await send(Buffer.from(step.sendBinary, "utf8"), { binary: true });
        else if (step.ping !== undefined) ws.ping(step.ping);
        else if (step.sendLarge !== undefined) {
          const base = envelope({ type: step.sendLarge.type ?? "assistant.delta", payload: { text: "" } });
          const room = step.sendLarge.bytes - Buffer.byteLength(JSON.stringify(base));
          base.payload.text = "x".repeat(Math.max(0, room));
          await send(JSON.stringify(base));
        } else if (step.pauseReading !== undefined) socket.pause();
        else if (step.flood !== undefined) {
          const { count, type, payload, perSecond, stamp } = step.flood;
          const began = performance.now();
          for (let i = 0; i < count; i++) {
            if (perSecond) {
              const wait = began + (i * 1000) / perSecond - performance.now();
              if (wait > 0) await new Promise((r) => setTimeout(r, wait));
            }
            const body = structuredClone(payload ?? { text: "x", cumulative: false });
            if (stamp) body.sentAtUs = Math.round((performance.timeOrigin + performance.now()) * 1000);
            const done = send(JSON.stringify(envelope({ type: type ?? "assistant.delta", payload: body })));
            if (ws.bufferedAmount > 1 << 20 || i === count - 1) await done;
          }
        } else if (step.waitMs !== undefined) await new Promise((r) => setTimeout(r, step.waitMs));
        else if (step.waitForFile !== undefined) {
          const deadline = Date.now() + (step.timeoutMs ?? 30000);
          while (!existsSync(step.waitForFile)) {
            if (Date.now() > deadline) throw new Error(`timed out waiting for ${step.waitForFile}`);
            await new Promise((r) => setTimeout(r, 10));
          }
        }
        else if (step.waitForSignal !== undefined) await waitForSignal(step.waitForSignal, step.timeoutMs ?? 120000);
        else if (step.close !== undefined) ws.close(step.close.code ?? 1000, step.close.reason ?? "");
        else if (step.sendBytes !== undefined) await new Promise((resolve) => socket.write(Buffer.from(step.sendBytes, "hex"), resolve));
        else if (step.holdOpen !== undefined) {
          socket.removeAllListeners("data");
          socket.removeAllListeners("end");
          socket.on("data", (chunk) => {
            record.heldBytes += chunk.length;
          });
          socket.on("end", () => {});
          socket.resume();
        } else if (step.end !== undefined) socket.end();
        else if (step.reset !== undefined) socket.resetAndDestroy();
        else throw new Error(`unknown step ${JSON.stringify(step)}`);
      }
      record.scriptDone = true;
    })().catch((err) => {
      record.scriptError = String(err.message ?? err);
    });
  }
}
