// A stand-in release host for the updater's tests: serves the files of one folder on loopback.
//
//   node server.mjs --port 0 --root <folder>
//
// Prints "LISTENING <port>" once it accepts connections. A request for /a/b is answered with the
// file <folder>/a/b (404 when there is none). <folder>/routes.json, read anew for every request,
// may script answers by path:
//   { "/releases/latest.json": { "status": 204 },
//     "/download/app": { "file": "app.bin", "chunked": true, "delayMs": 500 } }
// with "status" (default 200), "file" (a file of the folder) or "body" (a text), "chunked"
// (no Content-Length, sent in pieces), "delayMs" (wait before answering) and "holdUntil" (a file
// name of the folder: the head goes out at once, the body only once that file exists; the server
// prints "HELD <path>" when it starts holding and "SENT <path>" once the body is out).
import { createServer } from 'node:http';
import { readFileSync, existsSync, statSync } from 'node:fs';
import { resolve, sep } from 'node:path';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
};
const port = Number(option('--port', '0'));
const root = resolve(option('--root', '.'));

// A path inside the root folder, or null when the request names anything outside it.
function inRoot(relative) {
  const full = resolve(root, '.' + sep + relative.replace(/^\/+/, ''));
  return full === root || full.startsWith(root + sep) ? full : null;
}

function routes() {
  const file = resolve(root, 'routes.json');
  if (!existsSync(file)) return {};
  try {
    return JSON.parse(readFileSync(file, 'utf8'));
  } catch {
    return {};
  }
}

function readBody(route, path) {
  if (typeof route.body === 'string') return Buffer.from(route.body);
  const full = inRoot(route.file ?? path);
  if (!full || !existsSync(full) || !statSync(full).isFile()) return null;
  return readFileSync(full);
}

const server = createServer((request, response) => {
  const path = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
  const route = routes()[path] ?? {};
  const answer = () => {
    const status = route.status ?? 200;
    const body = status === 204 ? Buffer.alloc(0) : readBody(route, path);
    if (body === null) {
      response.writeHead(404, { 'Content-Type': 'text/plain' });
      response.end('not found');
      return;
    }
    if (route.chunked) {
      response.writeHead(status, { 'Content-Type': 'application/octet-stream' });
      sendBody(() => {
        const piece = 4096;
        for (let at = 0; at < body.length; at += piece) response.write(body.subarray(at, at + piece));
        response.end();
      });
      return;
    }
    const headers = { 'Content-Type': path.endsWith('.json') ? 'application/json' : 'application/octet-stream' };
    if (status !== 204) headers['Content-Length'] = String(body.length);
    response.writeHead(status, headers);
    sendBody(() => response.end(body));
  };
  // Sends the body at once, or once the route's holdUntil file exists.
  const sendBody = (send) => {
    const release = route.holdUntil && inRoot(route.holdUntil);
    if (!release) return send();
    response.flushHeaders();
    process.stdout.write(`HELD ${path}\n`);
    response.once('finish', () => process.stdout.write(`SENT ${path}\n`));
    const poll = setInterval(() => {
      if (!existsSync(release)) return;
      clearInterval(poll);
      send();
    }, 50);
    response.once('close', () => clearInterval(poll));
  };
  if (route.delayMs) setTimeout(answer, route.delayMs);
  else answer();
});

server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});
