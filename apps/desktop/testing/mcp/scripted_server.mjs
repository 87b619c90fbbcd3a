#!/usr/bin/env node
// A small MCP server over stdio for the MCP client's error paths. Usage:
//   node scripted_server.mjs <mode> [pid-file] [extra args...]
// Modes: exit (ends at once), init-error (refuses the handshake), not-init (answers the handshake
// with something else), pages (three pages of tools, with a ping and noise on the way), no-schema
// (a tool without inputSchema), silent (never answers), silent-list (never answers tools/list),
// endless-pages (a next cursor on every page), slow-pages (the same, each page after 20 ms), big-pages (a next cursor on every page of about a
// megabyte), deep (a tool whose inputSchema is nested 100,000 levels), batch (every answer inside a
// JSON-RPC batch, with a notification beside it; tools/list is answered only once the client has
// answered a batch of two pings with one batch), calls (tools/call answers chosen by tool name),
// noisy (writes megabytes to stderr before it answers, then lists no tools), stderr (says why on
// stderr and exits), huge-init (a 40 MiB answer to the handshake), dense-page (a 12 MiB page of
// six million small values). A mode ending in "+linger" stays when its stdin closes, as a server behind a
// launcher may. The pid file, when given, receives the server's process id at start.
import { writeFileSync, writeSync } from "node:fs";
import { createInterface } from "node:readline";

const [modeArg, pidFile] = process.argv.slice(2);
const linger = modeArg.endsWith("+linger");
const mode = linger ? modeArg.slice(0, -"+linger".length) : modeArg;
if (pidFile) writeFileSync(pidFile, String(process.pid));
if (mode === "exit") process.exit(3);
if (mode === "stderr") {
  writeSync(2, "cannot start: the token is missing\n");
  process.exit(3);
}
if (mode === "noisy") writeSync(2, "x".repeat(4 << 20));  // blocks unless stderr is drained or discarded

const send = (message) => {
  const text = JSON.stringify({ jsonrpc: "2.0", ...message });
  if (mode !== "batch") return process.stdout.write(text + "\n");
  const note = JSON.stringify({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data: "x" } });
  return process.stdout.write("[" + note + "," + text + "]\n");
};
const answer = (id, result) => send({ id, result });
const refuse = (id, code, message) => send({ id, error: { code, message } });
const schema = { type: "object", properties: { q: { type: "string" } } };

const pages = {
  first: { tools: [{ name: "alpha", description: "First tool", inputSchema: schema, title: "Alpha" },
                   { name: "beta", description: "", inputSchema: {} }], nextCursor: "" },
  "": { tools: [{ name: "fetch.page", inputSchema: schema, annotations: { readOnlyHint: true } }],
        nextCursor: "p3" },
  p3: { tools: [{ name: "gamma", description: null, inputSchema: { type: "object" } }] },
};

function callResult(name, args) {
  switch (name) {
    case "echo":
      return { content: [{ type: "text", text: JSON.stringify({ args, argv: process.argv.slice(4), cwd: process.cwd(),
                                                                 clientInfo }),
                           extra: "dropped" }], unknownField: 1 };
    case "is-error":
      return { content: [{ type: "text", text: "it broke" }], isError: true, _meta: null };
    case "structured":
      return { structuredContent: { value: 42 }, _meta: { trace: "t1" } };
    case "kinds":
      return { content: [
        { type: "image", data: "aGk=", mimeType: "image/png" },
        { type: "audio", data: "aGk=", mimeType: "audio/wav" },
        { type: "resource", resource: { uri: "file:///x", text: "x" } },
        { type: "resource_link", uri: "file:///y", name: "y" },
      ], isError: false };
    case "empty":
      return { content: [] };
    case "huge":
      return { content: [{ type: "text", text: "x".repeat(40 << 20) }] };
    case "screenshot":
      return { content: [{ type: "image", data: "A".repeat(24 << 20), mimeType: "image/png" }] };
    case "dense":
      return { content: [{ type: "text", text: "many" }], structuredContent: { values: new Array(6 << 20).fill(0) } };
    case "unknown-kind":
      return { content: [{ type: "video", data: "x" }] };
    default:
      return null;
  }
}

let clientInfo = null;
let listWaitingForPings = null;
const lines = createInterface({ input: process.stdin });
lines.on("close", () => (linger ? setInterval(() => {}, 1000) : process.exit(0)));
lines.on("line", (line) => {
  let message;
  try { message = JSON.parse(line); } catch { return; }
  if (Array.isArray(message)) {
    const ids = message.map((m) => m.id).sort().join(",");
    if (listWaitingForPings !== null && ids === "p1,p2") {
      answer(listWaitingForPings, { tools: [] });
      listWaitingForPings = null;
    }
    return;
  }
  const { id, method, params } = message;
  if (method === undefined) return;  // an answer (to our ping) or junk
  if (method === "initialize") {
    if (mode === "silent") return;
    if (mode === "init-error") return refuse(id, -32603, "cannot start today");
    if (mode === "not-init") return answer(id, { hello: "world" });
    if (params?.protocolVersion !== "2025-03-26") return refuse(id, -32602, "wrong protocol version");
    clientInfo = params?.clientInfo ?? null;
    return answer(id, { protocolVersion: "2025-03-26", capabilities: { tools: {} },
                        serverInfo: { name: "scripted", version: "1",
                                      ...(mode === "huge-init" ? { title: "x".repeat(40 << 20) } : {}) } });
  }
  if (method === "tools/list") {
    if (mode === "silent-list") return;
    if (mode === "batch") {
      listWaitingForPings = id;
      process.stdout.write(JSON.stringify([{ jsonrpc: "2.0", id: "p1", method: "ping" },
                                           { jsonrpc: "2.0", method: "notifications/message", params: {} },
                                           { jsonrpc: "2.0", id: "p2", method: "ping" }]) + "\n");
      return;
    }
    if (mode === "endless-pages") return answer(id, { tools: [], nextCursor: "again" });
    if (mode === "slow-pages") return setTimeout(() => answer(id, { tools: [], nextCursor: "again" }), 20);
    if (mode === "big-pages") {
      return answer(id, { tools: [{ name: "t", description: "d".repeat(1 << 20), inputSchema: {} }], nextCursor: "more" });
    }
    if (mode === "deep") {
      // Written by hand: the text is deeper than JSON.stringify can go.
      const depth = 100000;
      const deepSchema = '{"a":'.repeat(depth) + "{}" + "}".repeat(depth);
      process.stdout.write('{"jsonrpc":"2.0","id":' + JSON.stringify(id) + ',"result":{"tools":[{"name":"deep",' +
                           '"inputSchema":' + deepSchema + '}]}}\n');
      return;
    }
    if (mode === "dense-page") {
      return answer(id, { tools: [{ name: "dense", inputSchema: { enum: new Array(6 << 20).fill(0) } }] });
    }
    if (mode === "no-schema") return answer(id, { tools: [{ name: "ok", inputSchema: {} }, { name: "broken" }] });
    if (mode === "pages") {
      const page = pages[params?.cursor ?? "first"];
      if (!page) return refuse(id, -32602, "bad cursor");
      process.stdout.write("noise that is not JSON\n");
      send({ method: "notifications/message", params: { level: "info", data: "listing" } });
      send({ id: "ping-1", method: "ping" });
      return answer(id, page);
    }
    return answer(id, { tools: [] });
  }
  if (method === "tools/call") {
    const name = params?.name;
    if (name === "hang") return;
    if (name === "rpc-error") return refuse(id, -32000, "tool exploded");
    const result = callResult(name, params?.arguments);
    if (!result) return refuse(id, -32602, `unknown tool ${name}`);
    return answer(id, result);
  }
  if (id !== undefined) refuse(id, -32601, "Method not found");
});
