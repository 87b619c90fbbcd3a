// A minimal W3C WebDriver client over plain HTTP, for WebKitWebDriver, and the memory of a
// process tree (for the checks that bound it).
import { spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The script's "--name value" arguments, as an object of names and values.
export function commandLineOptions(argv = process.argv.slice(2)) {
  return Object.fromEntries(argv.reduce((pairs, arg, i, all) => (arg.startsWith('--') ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs), []));
}

// A window test skips (CTest's status 77) without the program or the driver, and fails without
// a display.
export function exitUnlessTheWindowCanRun(binary, driverPath) {
  if (!binary || !existsSync(binary)) {
    console.log(`SKIP: the program ${binary} is not built yet`);
    process.exit(77);
  }
  if (!existsSync(driverPath)) {
    console.log(`SKIP: WebKitWebDriver is not installed (${driverPath})`);
    process.exit(77);
  }
  if (!process.env.DISPLAY) {
    console.error('no DISPLAY: run under scripts/with-test-session');
    process.exit(1);
  }
}

// The named checks of one window test, reported as "ok - name" / "not ok - name: reason"; a
// failed check may record more (a screenshot) through `onFailure(name, index)`.
export class Checks {
  constructor(onFailure = async () => {}) {
    this.results = [];
    this.onFailure = onFailure;
  }

  async check(name, body) {
    try {
      await body();
      this.results.push({ name, ok: true });
      console.log(`ok - ${name}`);
    } catch (e) {
      this.fail(name, e);
      await this.onFailure(name, this.results.length);
    }
  }

  fail(name, error) {
    this.results.push({ name, ok: false });
    console.log(`not ok - ${name}: ${error.message}`);
  }

  // Prints the count and ends the process: status 1 when any check failed.
  exit() {
    const passed = this.results.filter((r) => r.ok).length;
    const failed = this.results.length - passed;
    console.log(`${passed} passed, ${failed} failed`);
    process.exit(failed ? 1 : 0);
  }
}

// The process and all its descendants.
export function processTree(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const tree = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, ppid] of parents) {
      if (!tree.has(pid) && tree.has(ppid)) {
        tree.add(pid);
        grew = true;
      }
    }
  }
  return [...tree];
}
// The command name of a process ("" when it is gone).
export function commandName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';  // gone meanwhile
  }
}

// The memory the processes allocated, in MB: their shares of anonymous and shared memory, swapped
// out or not. The pages of files they map (program code, libraries, fonts) are left out: a
// process's share of those moves as other programs on the machine map the same files, by tens of
// MB while the test runs, and no flood adds to them.
export function allocatedMegabytes(pids) {
  let kb = 0;
  for (const pid of pids) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      for (const field of ['Pss_Anon', 'Pss_Shmem', 'SwapPss']) {
        const match = rollup.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
        if (match) kb += Number(match[1]);
      }
    } catch {
      // gone meanwhile
    }
  }
  return kb / 1024;
}
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it gives a value that is not false, null or undefined, and returns that
// value; fails after `timeoutMs`. The bounds are many times what a state takes on an idle machine,
// so that a slow or loaded one still passes: a wait ends when the state is there, not at a time.
export async function until(what, probe, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last !== false && last !== null && last !== undefined) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    await sleep(100);
  }
}

// The key under which WebDriver names an element reference.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class Driver {
  constructor(base, process) {
    this.base = base;
    this.process = process;
    this.session = null;
  }

  // Starts WebKitWebDriver on a free loopback port and waits until it answers; `args` are more
  // of its options (such as --target=<host:port>, to drive a program that runs already).
  static async start(driverPath, env, args = []) {
    const port = await freePort();
    const child = spawn(driverPath, [`--port=${port}`, '--host=127.0.0.1', ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (d) => process.env.E2E_VERBOSE && process.stderr.write(d));
    child.stderr.on('data', (d) => process.env.E2E_VERBOSE && process.stderr.write(d));
    const driver = new Driver(`http://127.0.0.1:${port}`, child);
    try {
      await until('WebKitWebDriver to answer', () => driver.request('GET', '/status').catch(() => null));
    } catch (e) {
      child.kill();
      throw e;
    }
    return driver;
  }

  async request(method, path, body) {
    const response = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const data = await response.json();
    if (!response.ok) {
      const error = new Error(`${method} ${path}: ${data.value?.error}: ${data.value?.message}`);
      error.webdriver = data.value;
      throw error;
    }
    return data.value;
  }

  s(path) {
    return `/session/${this.session}${path}`;
  }

  async newSession(binary, args = ['--automation']) {
    const value = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    this.session = value.sessionId;
    return value;
  }

  // A session with the program that the driver was started --target at (it runs already, with
  // --automation); one ends when the page's web process ends, and a new one drives the same window.
  async attachSession() {
    const value = await this.request('POST', '/session', { capabilities: { alwaysMatch: {} } });
    this.session = value.sessionId;
    return value;
  }

  title() {
    return this.request('GET', this.s('/title'));
  }
  url() {
    return this.request('GET', this.s('/url'));
  }
  windowRect() {
    return this.request('GET', this.s('/window/rect'));
  }
  setWindowRect(rect) {
    return this.request('POST', this.s('/window/rect'), rect);
  }
  execute(script, args = []) {
    return this.request('POST', this.s('/execute/sync'), { script, args });
  }
  executeAsync(script, args = []) {
    return this.request('POST', this.s('/execute/async'), { script, args });
  }
  setTimeouts(timeouts) {
    return this.request('POST', this.s('/timeouts'), timeouts);
  }

  // Elements, found by CSS selector; clicks and keys go through the real input path, so an
  // element that is hidden, covered or outside the window cannot be clicked.
  async find(selector) {
    const found = await this.request('POST', this.s('/element'), { using: 'css selector', value: selector });
    return found[ELEMENT];
  }
  click(element) {
    return this.request('POST', this.s(`/element/${element}/click`), {});
  }
  sendKeys(element, text) {
    return this.request('POST', this.s(`/element/${element}/value`), { text });
  }
  // The window as a PNG image.
  async screenshot() {
    return Buffer.from(await this.request('GET', this.s('/screenshot')), 'base64');
  }

  async quit() {
    try {
      if (this.session) await this.request('DELETE', this.s(''));
    } catch {
      // the browser may be gone already
    }
    this.process.kill();
  }
}
