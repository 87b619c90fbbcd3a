// What a window test against the stand-in agent service needs besides the WebDriver client: a
// network namespace of its own, the service on the interface's built-in port with its control
// endpoints, reading and driving the page by CSS selector, and screenshots of failures.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { until } from './webdriver.mjs';

const serviceScript = join(dirname(fileURLToPath(import.meta.url)), '..', 'service', 'server.mjs');

// Runs this very script again inside a private network namespace with its own loopback, when the
// system allows one, and ends with its status; returns where it does not (or inside it).
export function enterOwnNetwork() {
  if (process.env.QUARRIN_E2E_OWN_NETWORK) return;
  const probe = spawnSync('unshare', ['-rn', 'ip', 'link', 'set', 'lo', 'up'], { stdio: 'ignore' });
  if (probe.status === 0) {
    const inner = spawnSync('unshare', ['-rn', 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh', process.execPath, ...process.argv.slice(1)], {
      stdio: 'inherit',
      env: { ...process.env, QUARRIN_E2E_OWN_NETWORK: '1' },
    });
    process.exit(inner.status ?? 1);
  }
  console.log('# no private network namespace here: the stand-in service takes the port on the shared loopback');
}

export function expectEqual(actual, expected, what) {
  const a = JSON.stringify(actual), b = JSON.stringify(expected);
  if (a !== b) throw new Error(`${what}: expected ${b}, got ${a}`);
}

// The stand-in service on the port and under the prefix of the interface's built-in URL
// (QUARRIN_SERVER_URL, as ./x builds it), which is fixed at build time.
export class StandInService {
  constructor() {
    const serverUrl = new URL(process.env.QUARRIN_SERVER_URL || 'http://127.0.0.1:8000/agent-api');
    this.port = Number(serverUrl.port || 80);
    this.base = `http://127.0.0.1:${this.port}`;
    this.prefix = serverUrl.pathname.replace(/\/+$/, '');
    this.child = null;
  }

  // Resolves once the service listens.
  start() {
    const child = spawn(process.execPath, [serviceScript, '--port', String(this.port), '--prefix', this.prefix], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    this.child = child;
    return new Promise((resolve, reject) => {
      let seen = '';
      child.stdout.on('data', (chunk) => {
        seen += chunk;
        if (seen.includes('LISTENING')) resolve(this);
      });
      child.once('exit', (code) => reject(new Error(`the stand-in service ended (status ${code}); is port ${this.port} taken?`)));
    });
  }

  stop() {
    if (this.child) this.child.kill();
  }

  async control(path, body) {
    const response = await fetch(this.base + path, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`${path}: ${response.status} ${await response.text()}`);
    return response.json();
  }

  // The script that the next task connections run.
  scriptTask(script) {
    return this.control('/__control/task_socket', { script });
  }

  // Raises `name` for the scripts' "waitForSignal" steps: what they send next comes after this.
  signal(name) {
    return this.control('/__control/task_socket/signal', { name });
  }

  async connections() {
    return (await this.control('/__control/task_socket/log')).connections;
  }

  register(user) {
    return fetch(`${this.base}${this.prefix}/api/v1/auth/register`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ ...user, device_label: 'windows' }),
    });
  }
}

// Reading and driving the page of `driver` by CSS selector; clicks and keys take the real input
// path, so a covered or hidden element cannot be used.
export function pageOf(driver) {
  return {
    text: (selector) => driver.execute('const e = document.querySelector(arguments[0]); return e ? e.textContent : null;', [selector]),
    present: (selector) => driver.execute('return document.querySelector(arguments[0]) !== null;', [selector]),
    clickOn: async (selector) => driver.click(await driver.find(selector)),
    typeInto: async (selector, keys) => driver.sendKeys(await driver.find(selector), keys),
  };
}

export const ENTER = '\uE007';

// Signs `user` in through the sign-in form of `page` and waits for the workspace.
export async function signInThroughForm(page, user) {
  await until('the sign-in screen', () => page.present('.auth-shell'));
  await page.typeInto('.auth-card input[type=email]', user.email);
  await page.typeInto('.auth-card input[type=password]', user.password);
  await page.clickOn('.auth-card button[type=submit]');
  await until('the workspace', () => page.present('.app-shell'));
}

// The failure hook of Checks that leaves a screenshot of the window of `driverOf()` in `outDir`.
export function screenshotOnFailure(outDir, driverOf) {
  return async (name, index) => {
    try {
      mkdirSync(outDir, { recursive: true });
      const file = join(outDir, `${index}-${name.replace(/[^A-Za-z0-9]+/g, '-').slice(0, 60)}.png`);
      writeFileSync(file, await driverOf().screenshot());
      console.log(`# screenshot: ${file}`);
    } catch (shot) {
      console.log(`# no screenshot: ${shot.message}`);
    }
  };
}
