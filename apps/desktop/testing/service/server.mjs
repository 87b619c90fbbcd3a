// The stand-in agent service: a scriptable server on loopback for the REST API of the account
// client (register, log in, refresh, log out, models, usage) and, through task_socket.mjs when that
// file is present, the task WebSocket. Test and development tooling, not part of the product.
//
//   node server.mjs --port 0 [--host 127.0.0.1] [--prefix /agent-api] [--scenario NAME]
//                   [--tls-cert PEM --tls-key PEM]
//
// Prints "LISTENING <port>" on stdout once it accepts connections. With a certificate and key it
// also serves the same routes and the task WebSocket over TLS on a second port of the same host,
// which GET /__control/tls tells ({"port"}); the plain port keeps serving the controls. Every route is served both
// directly ("/api/v1/...") and under the prefix ("/agent-api/api/v1/...").
//
// Control endpoints (for tests; never under the prefix):
//   POST /__control/override  {"method"?, "path", "status"?, "body"?, "json"?, "content_type"?,
//                              "headers"?, "delay_ms"?, "body_delay_ms"?, "times"?}
//        answers the next `times` (default: every) requests to `path` as told: `json` is sent as
//        JSON text, `body` as raw text; `delay_ms` holds back the whole answer, `body_delay_ms`
//        sends the head at once and the body only after that delay.
//   POST /__control/clear_overrides
//   POST /__control/reset           accounts, tokens, overrides and the request log cleared
//   GET  /__control/requests        the log: [{method, path, headers, body}] oldest first
//   POST /__control/models          replaces the models list (a JSON array)
//   POST /__control/usage           replaces the usage counts returned to every user
//
// task_socket.mjs, when present, must export `attach({ server, state, controls, scenario })`;
// it may register more control routes with controls.set("METHOD /__control/...", handler),
// where handler(req, res, bodyText) answers the request itself.

import { createServer } from "node:http";
import { createServer as createTlsServer } from "node:https";
import { randomBytes, randomUUID } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

function parseArgs(argv) {
  const args = { port: 8000, host: "127.0.0.1", prefix: "/agent-api", scenario: "" };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i];
    const value = argv[i + 1];
    if (name === "--port") args.port = Number(value);
    else if (name === "--host") args.host = value;
    else if (name === "--prefix") args.prefix = value;
    else if (name === "--scenario") args.scenario = value;
    else if (name === "--tls-cert") args.tlsCert = value;
    else if (name === "--tls-key") args.tlsKey = value;
    else {
      console.error(`unknown argument ${name}`);
      process.exit(2);
    }
    i++;
  }
  return args;
}

const DEFAULT_MODELS = [
  { id: "model-1", provider: "stand-in", model_name: "stand-in-large", display_name: "Stand-in Large", context_window: 200000 },
  { id: "model-2", provider: "stand-in", model_name: "stand-in-small", display_name: "Stand-in Small", context_window: 32000 },
];
const DEFAULT_USAGE = { token_limit: 1000000, tokens_used: 1200, tokens_remaining: 998800, input_tokens: 800, output_tokens: 400 };

// Shared in-memory state. task_socket.mjs reads accounts and tokens through it.
export function makeState() {
  const state = {
    users: new Map(), // email -> {id, email, password, status, role, created_at}
    accessTokens: new Map(), // token -> email
    refreshTokens: new Map(), // token -> email
    overrides: [],
    requests: [],
    models: structuredClone(DEFAULT_MODELS),
    usage: structuredClone(DEFAULT_USAGE),
    userForAccessToken(token) {
      const email = state.accessTokens.get(token);
      return email === undefined ? undefined : state.users.get(email);
    },
    reset() {
      state.users.clear();
      state.accessTokens.clear();
      state.refreshTokens.clear();
      state.overrides = [];
      state.requests = [];
      state.models = structuredClone(DEFAULT_MODELS);
      state.usage = structuredClone(DEFAULT_USAGE);
      for (const hook of state.resetHooks) hook();
    },
    resetHooks: [],
  };
  return state;
}

function sendJson(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
  res.end(text);
}

function publicUser(user) {
  const { password, ...rest } = user;
  return rest;
}

function issueTokens(state, email) {
  const access = "at-" + randomBytes(24).toString("hex");
  const refresh = "rt-" + randomBytes(24).toString("hex");
  state.accessTokens.set(access, email);
  state.refreshTokens.set(refresh, email);
  return { access_token: access, refresh_token: refresh, expires_in: 3600, user: publicUser(state.users.get(email)) };
}

function parseBody(text) {
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

function bearer(req) {
  const header = req.headers["authorization"] ?? "";
  return header.startsWith("Bearer ") ? header.slice(7) : undefined;
}

// The REST API. Returns true when the route exists.
function serveApi(state, req, res, path, bodyText) {
  const route = `${req.method} ${path}`;
  const body = parseBody(bodyText);
  const credentials = () => {
    if (!body || typeof body.email !== "string" || typeof body.password !== "string") {
      sendJson(res, 422, { detail: "email and password are required" });
      return undefined;
    }
    if (body.email === "" || body.password === "") {
      sendJson(res, 422, { detail: "email and password must not be empty" });
      return undefined;
    }
    return body;
  };
  const signedIn = () => {
    const user = state.userForAccessToken(bearer(req));
    if (!user) sendJson(res, 401, { detail: "not signed in" });
    return user;
  };

  switch (route) {
    case "POST /api/v1/auth/register": {
      const c = credentials();
      if (!c) return true;
      if (state.users.has(c.email)) return sendJson(res, 409, { detail: "email already registered" }), true;
      state.users.set(c.email, {
        id: randomUUID(), email: c.email, password: c.password, status: "active", role: "user",
        created_at: new Date().toISOString(),
      });
      sendJson(res, 201, issueTokens(state, c.email));
      return true;
    }
    case "POST /api/v1/auth/login": {
      const c = credentials();
      if (!c) return true;
      const user = state.users.get(c.email);
      if (!user || user.password !== c.password) return sendJson(res, 401, { detail: "invalid email or password" }), true;
      sendJson(res, 200, issueTokens(state, c.email));
      return true;
    }
    case "POST /api/v1/auth/refresh": {
      const token = body?.refresh_token;
      const email = typeof token === "string" ? state.refreshTokens.get(token) : undefined;
      if (email === undefined) return sendJson(res, 401, { detail: "invalid refresh token" }), true;
      state.refreshTokens.delete(token); // rotated: each refresh token is good once
      sendJson(res, 200, issueTokens(state, email));
      return true;
    }
    case "POST /api/v1/auth/logout": {
      const access = bearer(req);
      if (!signedIn()) return true;
      state.accessTokens.delete(access);
      if (typeof body?.refresh_token === "string") state.refreshTokens.delete(body.refresh_token);
      sendJson(res, 200, { ok: true });
      return true;
    }
    case "GET /api/v1/models":
      if (signedIn()) sendJson(res, 200, state.models);
      return true;
    case "GET /api/v1/usage":
      if (signedIn()) sendJson(res, 200, state.usage);
      return true;
    default:
      return false;
  }
}

function takeOverride(state, method, path) {
  const index = state.overrides.findIndex((o) => o.path === path && (!o.method || o.method === method));
  if (index < 0) return undefined;
  const o = state.overrides[index];
  if (o.times !== undefined && --o.times <= 0) state.overrides.splice(index, 1);
  return o;
}

function answerOverride(res, o) {
  const text = o.json !== undefined ? JSON.stringify(o.json) : (o.body ?? "");
  const bytes = Buffer.from(text, o.body_base64 ? "base64" : "utf8");
  const headers = { "Content-Type": o.content_type ?? "application/json", "Content-Length": bytes.length, ...(o.headers ?? {}) };
  const send = () => {
    res.writeHead(o.status ?? 200, headers);
    if (o.body_delay_ms) {
      res.flushHeaders();
      setTimeout(() => res.end(bytes), o.body_delay_ms);
    } else {
      res.end(bytes);
    }
  };
  if (o.delay_ms) setTimeout(send, o.delay_ms);
  else send();
}

function builtInControls(state) {
  const controls = new Map();
  controls.set("POST /__control/override", (req, res, text) => {
    const o = parseBody(text);
    if (!o || typeof o.path !== "string") return sendJson(res, 400, { detail: "override needs a path" });
    state.overrides.push(o);
    sendJson(res, 200, { ok: true });
  });
  controls.set("POST /__control/clear_overrides", (req, res) => {
    state.overrides = [];
    sendJson(res, 200, { ok: true });
  });
  controls.set("POST /__control/reset", (req, res) => {
    state.reset();
    sendJson(res, 200, { ok: true });
  });
  controls.set("GET /__control/requests", (req, res) => sendJson(res, 200, state.requests));
  controls.set("POST /__control/models", (req, res, text) => {
    try {
      state.models = JSON.parse(text);
      sendJson(res, 200, { ok: true });
    } catch {
      sendJson(res, 400, { detail: "not JSON" });
    }
  });
  controls.set("POST /__control/usage", (req, res, text) => {
    try {
      state.usage = JSON.parse(text);
      sendJson(res, 200, { ok: true });
    } catch {
      sendJson(res, 400, { detail: "not JSON" });
    }
  });
  return controls;
}

export async function startServer({ port, host, prefix, scenario, tlsCert, tlsKey }) {
  const state = makeState();
  const controls = builtInControls(state);

  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", () => {
      const bodyText = Buffer.concat(chunks).toString("utf8");
      const url = new URL(req.url, "http://stand-in");
      let path = url.pathname;
      const control = controls.get(`${req.method} ${path}`);
      if (control) return control(req, res, bodyText);

      if (prefix && path.startsWith(prefix + "/")) path = path.slice(prefix.length);
      state.requests.push({
        method: req.method,
        path,
        query: url.search,
        headers: req.headers,
        body: bodyText,
      });
      const o = takeOverride(state, req.method, path);
      if (o) return answerOverride(res, o);
      if (!serveApi(state, req, res, path, bodyText)) sendJson(res, 404, { detail: "not found" });
    });
  });

  const socketModule = join(dirname(fileURLToPath(import.meta.url)), "task_socket.mjs");
  if (existsSync(socketModule)) {
    const { attach } = await import(socketModule);
    await attach({ server, state, controls, scenario, prefix });
  }

  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });

  if (tlsCert && tlsKey) {
    // The TLS side hands every request and upgrade to the plain server's handlers.
    const tls = createTlsServer({ cert: readFileSync(tlsCert), key: readFileSync(tlsKey) });
    tls.on("request", (req, res) => server.emit("request", req, res));
    tls.on("upgrade", (req, socket, head) => server.emit("upgrade", req, socket, head));
    tls.on("tlsClientError", () => {});
    await new Promise((resolve, reject) => {
      tls.once("error", reject);
      tls.listen(0, host, resolve);
    });
    controls.set("GET /__control/tls", (req, res) => sendJson(res, 200, { port: tls.address().port }));
  }
  return { server, state };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const args = parseArgs(process.argv.slice(2));
  const { server } = await startServer(args);
  process.stdout.write(`LISTENING ${server.address().port}\n`);
  const stop = () => process.exit(0);
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
