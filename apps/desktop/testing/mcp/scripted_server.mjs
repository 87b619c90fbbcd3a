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
// six million small values), listing-16mib (four pages of ordinary tools, just under 16 MiB in
// all), dense-listing (eight pages of about a megabyte, each a tool of half a million small
// values), dense-listing-16mib (four such pages of 4 MiB), wide-listing (four pages, each a tool
// whose schema has 300,000 small members: just under the listing's parsed bound). Calls text-8mib and structured-8mib
// answer with 8 MiB of text, or of structured rows. A mode ending in "+linger" stays when its stdin closes, as a server behind a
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

// Tools of an ordinary shape (a described object schema of ten properties) filling about `bytes`.
function ordinaryTools(page, bytes) {
  const tools = [];
  let size = 0;
  for (let i = 0; ; ++i) {
    const properties = {};
    for (let p = 0; p < 10; ++p) {
      properties[`field${p}`] = { type: p % 2 ? "integer" : "string", description: `What field ${p} of tool ${i} holds.` };
    }
    const tool = { name: `tool-${page}-${i}`, description: "d".repeat(200),
                   inputSchema: { type: "object", properties, required: ["field0", "field1"] } };
    size += JSON.stringify(tool).length + 1;
    if (size > bytes) return tools;
    tools.push(tool);
  }
}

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
    case "text-8mib":
      return { content: [{ type: "text", text: "x".repeat(8 << 20) }] };
    case "structured-8mib":
      return { content: [{ type: "text", text: "rows" }],
               structuredContent: { rows: Array.from({ length: 256000 }, (_, i) => ({ id: i, name: `row ${i}` })) } };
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
    if (mode === "listing-16mib" || mode.startsWith("dense-listing")) {
      const page = Number(params?.cursor ?? 0);
      const big = mode === "dense-listing-16mib";
      const last = mode === "dense-listing" ? 7 : 3;
      const tools = mode === "listing-16mib"
          ? ordinaryTools(page, (4 << 20) - 4096)
          : [{ name: `dense-${page}`, inputSchema: { enum: new Array(big ? (2 << 20) - 1024 : 1 << 19).fill(0) } }];
      return answer(id, { tools, ...(page < last ? { nextCursor: String(page + 1) } : {}) });
    }
    if (mode === "wide-listing") {
      const page = Number(params?.cursor ?? 0);
      const properties = {};
      for (let i = 0; i < 300000; ++i) properties[`k${i}`] = 0;
      return answer(id, { tools: [{ name: `wide-${page}`, inputSchema: { properties } }],
                          ...(page < 3 ? { nextCursor: String(page + 1) } : {}) });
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
