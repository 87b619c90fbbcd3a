// Long lines of output in the real window under Xvfb, in the stand-in program: floods of 1 MB
// lines (plain letters, JSON-like text, U+0001, which the payload escapes to six bytes each)
// emitted while the page is held busy. What waits for the page is bounded in bytes, so the
// program's memory stays bounded however far behind the page is; every line reaches the page
// whole and in order; and calls are answered once the page is free.
// Usage: node long_lines_e2e.mjs --binary <quarrin_shell_stub_app> [--driver <WebKitWebDriver>]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, Driver, commandLineOptions, commandName, exitUnlessTheWindowCanRun, processTree, pssMegabytes, sleep } from './webdriver.mjs';

const options = commandLineOptions();
const binary = options.binary;
const driverPath = options.driver || '/usr/bin/WebKitWebDriver';
exitUnlessTheWindowCanRun(binary, driverPath);

const checks = new Checks();
const scratch = mkdtempSync(join(tmpdir(), 'quarrin-long-lines-'));
const env = { ...process.env, XDG_DATA_HOME: join(scratch, 'data') };
const LINE_BYTES = 1 << 20;
// The page is kept busy this long after each flood starts (a pause to make the page slow; what
// the checks assert does not depend on it).
const HOLD_MS = Number(process.env.E2E_HOLD_MS || 10000);
// Each within this much of what it took before the flood.
const PROGRAM_BOUND_MB = 150;

// The page's listener of "command-output": checks each line against what print_long_lines
// writes (its number, its length, its filling) and keeps counts only, so the page holds no line.
const LISTEN = `
  const [kind, bytes, done] = arguments;
  const shell = window.__QUARRIN_SHELL__;
  const json = '{"key": "value", "list": [1, 2.5, null, true], "nested": {"a": "\\\\n"}} ';
  const filler = (line, at) => kind === 'json' ? json[(at - line.indexOf(':') - 1) % json.length]
    : kind === 'control' ? '\\u0001' : String.fromCharCode(97 + at % 26);
  const flood = window.__flood = { kind, count: 0, wrong: [], done: false };
  shell.listen('command-output', (e) => {
    const line = e.payload.line;
    const n = flood.count++;
    const head = n + ':';
    let ok = line.length === bytes && line.startsWith(head);
    // Every byte is looked at in a few places, so that a line cut or reordered anywhere shows.
    for (const at of [head.length, head.length + 1, bytes >> 1, bytes - 2, bytes - 1]) {
      if (ok && line[at] !== filler(line, at)) ok = false;
    }
    if (!ok && flood.wrong.length < 5) flood.wrong.push(n);
  }).then((stop) => { flood.unlisten = stop; done(true); }, (e) => done(String(e)));`;

// Starts the flood, then holds the page busy for HOLD_MS: the execute returns before the hold.
const FLOOD_AND_HOLD = `
  const [count, bytes, kind, hold] = arguments;
  const flood = window.__flood;
  window.__QUARRIN_SHELL__.invoke('print_long_lines', { count, bytes, kind }).then(
    (n) => { flood.done = true; flood.emitted = n; }, (e) => { flood.error = String(e); });
  setTimeout(() => {
    const until = performance.now() + hold;
    while (performance.now() < until);
    flood.heldUntil = Date.now();
  }, 0);`;

// Each listener saw every line, whole (before the first listener tried to change it).
function expectSeen(seen, count) {
  for (const [i, mine] of seen.entries()) {
    if (mine.count !== count || mine.whole !== count) {
      throw new Error(`listener ${i + 1} of ${seen.length} got ${mine.count} of ${count} lines, ${mine.whole} of them whole`);
    }
  }
}

let driver;
try {
  driver = await Driver.start(driverPath, env);
  await driver.newSession(binary);
  await driver.setTimeouts({ script: 60000 });
  for (let i = 0; ; i++) {
    const state = await driver.execute('return [document.readyState, !!window.__QUARRIN_SHELL__];');
    if (state[0] === 'complete' && state[1]) break;
    if (i >= 300) throw new Error('the page and its bridge did not load within 30 s');
    await sleep(100);
  }
  const tree = () => processTree(driver.process.pid).filter((pid) => pid !== driver.process.pid);
  // The program's own processes, apart from the engine's.
  const program = (pids) => pids.filter((pid) => !commandName(pid).startsWith('WebKit'));
  const web = (pids) => pids.filter((pid) => commandName(pid) === 'WebKitWebProces');

  // Per kind, a flood of lines of the kind's filling, enough that those the program would hold
  // while the page is busy pass the bound by far.
  const floods = [
    { kind: 'letters', count: 400 },
    { kind: 'json', count: 300 },
    { kind: 'control', count: 100 },
  ];
  for (const { kind, count } of floods) {
    await checks.check(`${count} lines of 1 MB (${kind}) while the page is held busy: the program stays within ` +
      `${PROGRAM_BOUND_MB} MB of its size before, every line arrives whole and in order, calls are answered`, async () => {
      const ready = await driver.executeAsync(LISTEN, [kind, LINE_BYTES]);
      if (ready !== true) throw new Error(`listen: ${ready}`);
      const before = { program: pssMegabytes(program(tree())), web: pssMegabytes(web(tree())), all: pssMegabytes(tree()) };
      const peak = { ...before };
      // Sampled on a timer of the test, which runs while the driver waits for the busy page.
      const sampler = setInterval(() => {
        const pids = tree();
        peak.program = Math.max(peak.program, pssMegabytes(program(pids)));
        peak.web = Math.max(peak.web, pssMegabytes(web(pids)));
        peak.all = Math.max(peak.all, pssMegabytes(pids));
      }, 100);
      const started = Date.now();
      let slowest = 0;
      let flood;
      try {
        await driver.execute(FLOOD_AND_HOLD, [count, LINE_BYTES, kind, HOLD_MS]);
        for (let free = false; ;) {
          // A call, timed in the page; counted once the page is free again.
          const answered = await driver.executeAsync(`
            const done = arguments[0];
            const start = performance.now();
            window.__QUARRIN_SHELL__.invoke('echo', { n: 1 }).then(() => done(performance.now() - start), (e) => done(String(e)));`);
          if (typeof answered !== 'number') throw new Error(`echo during the flood: ${answered}`);
          if (free) slowest = Math.max(slowest, answered);
          flood = await driver.execute('const f = window.__flood; return { ...f, unlisten: undefined };');
          free = !!flood.heldUntil;
          if (flood.error || (flood.done && flood.count >= count)) break;
          if (Date.now() - started > 150000) throw new Error(`after 150 s: ${JSON.stringify(flood)}`);
          await sleep(200);
        }
      } finally {
        clearInterval(sampler);
        await driver.executeAsync('const done = arguments[0]; window.__flood.unlisten().then(() => done(), () => done());');
      }
      const grown = (what) => `${before[what].toFixed(0)} -> ${peak[what].toFixed(0)} MB (+${(peak[what] - before[what]).toFixed(0)})`;
      console.log(`  ${kind}: ${count} lines in ${((Date.now() - started) / 1000).toFixed(1)} s; the program ${grown('program')}, ` +
        `the web process ${grown('web')}, all processes ${grown('all')}; slowest call after the hold ${slowest.toFixed(0)} ms`);
      if (flood.error) throw new Error(flood.error);
      if (flood.count !== count || flood.wrong.length) {
        throw new Error(`${flood.count} of ${count} lines arrived; wrong: ${JSON.stringify(flood.wrong)}`);
      }
      if (peak.program - before.program > PROGRAM_BOUND_MB) {
        throw new Error(`the program grew by ${(peak.program - before.program).toFixed(0)} MB`);
      }
      if (slowest > 10000) throw new Error(`a call took ${slowest.toFixed(0)} ms once the page was free`);
    });
  }

  await checks.check('long lines reach one or two listeners with each byte read once, and neither listener can change what the other gets', async () => {
    // The page's JSON.parse, counted in the bytes it is given: the batches and whatever the
    // page reads again of them.
    const count = 200;
    const bytes = 65536;
    const outcome = await driver.executeAsync(`
      const [count, bytes, done] = arguments;
      const shell = window.__QUARRIN_SHELL__;
      const parse = JSON.parse;
      let read = 0;
      JSON.parse = function (text, ...rest) {
        if (typeof text === 'string') read += text.length;
        return parse.call(this, text, ...rest);
      };
      const flood = async (listeners) => {
        read = 0;
        const seen = listeners.map(() => ({ count: 0, changed: 0, whole: 0 }));
        const stops = [];
        for (const [i, mine] of seen.entries()) {
          stops.push(await shell.listen('command-output', (e) => {
            mine.count++;
            if (e.payload.line.length === bytes) mine.whole++;
            // The first listener tries to change what it got; no later one may see that.
            if (i === 0) {
              try { e.payload.line = 'changed'; } catch {}
            } else if (e.payload.line === 'changed') {
              mine.changed++;
            }
          }));
        }
        // The reply comes after every line that was emitted before it.
        await shell.invoke('print_long_lines', { count, bytes, kind: 'letters' });
        for (const stop of stops) await stop();
        return { read, seen };
      };
      Promise.resolve().then(async () => {
        const one = await flood([0]);
        const two = await flood([0, 1]);
        JSON.parse = parse;
        done({ one, two });
      }).catch((e) => { JSON.parse = parse; done({ error: String(e) }); });`, [count, bytes]);
    if (outcome.error) throw new Error(outcome.error);
    const { one, two } = outcome;
    // What the lines' payloads hold ({"line":"...","stream":"stdout","taskId":"t"}).
    const payloads = count * (bytes + 42);
    console.log(`  read by the page for ${count} lines of ${bytes} bytes: ${(one.read / payloads).toFixed(2)} times their ` +
      `payloads with one listener, ${(two.read / payloads).toFixed(2)} with two`);
    expectSeen(one.seen, count);
    expectSeen(two.seen, count);
    if (two.seen[1].changed) throw new Error(`the second listener got ${two.seen[1].changed} payloads the first had changed`);
    for (const [what, read] of [['one listener', one.read], ['two listeners', two.read]]) {
      if (read > 1.25 * payloads) throw new Error(`with ${what} the page read ${(read / payloads).toFixed(2)} times the payloads`);
    }
  });
} catch (e) {
  checks.fail('session', e);
} finally {
  if (driver) await driver.quit();
  rmSync(scratch, { recursive: true, force: true });
}

checks.exit();
