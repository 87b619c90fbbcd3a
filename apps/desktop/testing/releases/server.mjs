// A stand-in release host for the updater's tests: serves the files of one folder on loopback.
//
//   node server.mjs --port 0 --root <folder> [--tls <folder>]
//
// Prints "LISTENING <port>" once it accepts connections. With --tls it serves HTTPS under a test
// authority of its own: the first start makes, in that folder, ca.pem (the authority, which the
// test gives the updater to trust) and server.pem with server.key (a certificate for 127.0.0.1
// and localhost that the authority signed); later starts reuse them. Without --tls it serves
// plain HTTP, which the updater must refuse.
//
// A request for /a/b is answered with the file <folder>/a/b (404 when there is none).
// <folder>/routes.json, read anew for every request, may script answers by path:
//   { "/releases/latest.json": { "status": 204 },
//     "/download/app": { "file": "app.bin", "chunked": true, "delayMs": 500 },
//     "/moved.json": { "redirect": "http://127.0.0.1:9/latest.json" } }
// with "status" (default 200; 302 for a redirect), "file" (a file of the folder) or "body" (a
// text), "redirect" (a Location to send), "chunked" (no Content-Length, sent in pieces), "delayMs"
// (wait before answering) and "holdUntil" (a file name of the folder: the head goes out at once,
// the body only once that file exists; the server prints "HELD <path>" when it starts holding and
// "SENT <path>" once the body is out).
import { createServer } from 'node:http';
import { createServer as createTlsServer } from 'node:https';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync, existsSync, statSync, mkdirSync } from 'node:fs';
import { join, resolve, sep } from 'node:path';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
};
const port = Number(option('--port', '0'));
const root = resolve(option('--root', '.'));
const tls = option('--tls', null);

// The test authority and the server's certificate in `dir`, made with openssl unless there.
function testAuthority(dir) {
  mkdirSync(dir, { recursive: true });
  const files = { ca: join(dir, 'ca.pem'), cert: join(dir, 'server.pem'), key: join(dir, 'server.key') };
  if (Object.values(files).every((file) => existsSync(file))) return files;
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  openssl('req', '-x509', ...ec, '-days', '2', '-subj', '/CN=Release Test Authority',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign',
    '-keyout', 'ca.key', '-out', 'ca.pem.new');
  openssl('req', ...ec, '-subj', '/CN=127.0.0.1', '-keyout', 'server.key.new', '-out', 'server.csr');
  writeFileSync(join(dir, 'server.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem.new', '-CAkey', 'ca.key', '-CAcreateserial',
    '-days', '2', '-extfile', 'server.ext', '-out', 'server.pem');
  // The authority and the key take their names last, so that a start that was cut short is
  // made again whole.
  writeFileSync(files.key, readFileSync(join(dir, 'server.key.new')));
  writeFileSync(files.ca, readFileSync(join(dir, 'ca.pem.new')));
  return files;
}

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

const handle = (request, response) => {
  const path = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
  const route = routes()[path] ?? {};
  const answer = () => {
    if (typeof route.redirect === 'string') {
      response.writeHead(route.status ?? 302, { Location: route.redirect, 'Content-Type': 'text/plain' });
      response.end('moved');
      return;
    }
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
};

let server;
if (tls) {
  const files = testAuthority(resolve(tls));
  server = createTlsServer({ cert: readFileSync(files.cert), key: readFileSync(files.key) }, handle);
  server.on('tlsClientError', () => {});
} else {
  server = createServer(handle);
}

server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});
