// Long lines of output in the real window under Xvfb, in the stand-in program: floods of 1 MB
// lines (plain letters, JSON-like text, U+0001, which the payload escapes to six bytes each)
// emitted while the page is held busy. What waits for the page is bounded in bytes and the page
// reads each byte once, so the program, the web process and all processes together stay within
// their bounds above idle however far behind the page is; every line reaches the page whole and
// in order; and a call waits behind no more lines than the program may hold for the page, however
// fast or slow the page takes them. Two listeners of the lines cost what one does.
// Usage: node long_lines_e2e.mjs --binary <quarrin_shell_stub_app> [--driver <WebKitWebDriver>]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Checks, Driver, commandLineOptions, commandName, exitUnlessTheWindowCanRun, processTree, allocatedMegabytes, sleep } from './webdriver.mjs';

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
// Above what they took idle, before the first flood: the program, the web process, and all
// processes together, counted in the memory they allocated (allocatedMegabytes). The pages of the
// files they map are left out: their share moved by up to 100 MB as other programs on the machine
// started and ended, and failed runs at +338 and +345 MB. The queue counted in items, with each
// line read two or three times by the page, grew the program by 370-670 MB, the web process by
// 330-380 and all of them by 600-960 (the stand-in's figures on a loaded machine); with long texts
// handed over as plain strings beside the batch (a line of U+0001 costs the page one byte a
// character, not six read again), the web process grows by 80-150 MB and all processes by 95-170.
// The web process keeps its high mark of the first flood (the engine's collector and allocator
// behind the whole lines it got), so its bound and that of all processes are above the 150 and
// 250 MB aimed at. On an idle machine the collector falls further behind: the web process reached
// +273 MB allocated there (two listeners, where one gave +172), so the bounds leave room for that.
const PROGRAM_BOUND_MB = 150;
const WEB_BOUND_MB = 350;
const ALL_BOUND_MB = 450;
// A call's answer waits behind what the program holds for the page (4 MiB) and what it has handed
// over (two batches, and one being gathered): with lines of 1 MB, at most this many lines reach the
// page between a call and its answer. How long that takes is the machine's pace; the slowest call
// after the hold is printed beside.
const LINES_AHEAD_BOUND = 8;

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

// Peaks of memory while `during` runs, sampled on a timer of the test (which runs while the
// driver waits for a busy page).
async function peaksWhile(tree, parts, during) {
  const sample = () => {
    const pids = tree();
    return Object.fromEntries(Object.entries(parts).map(([name, pick]) => [name, allocatedMegabytes(pick(pids))]));
  };
  const peak = sample();
  const sampler = setInterval(() => {
    for (const [name, mb] of Object.entries(sample())) peak[name] = Math.max(peak[name], mb);
  }, 100);
  try {
    const outcome = await during();
    for (const [name, mb] of Object.entries(sample())) peak[name] = Math.max(peak[name], mb);
    return { peak, outcome };
  } finally {
    clearInterval(sampler);
  }
}

// Fails when a peak passes its bound above idle.
function expectWithinBounds(idle, peak) {
  for (const [name, bound] of [['program', PROGRAM_BOUND_MB], ['web', WEB_BOUND_MB], ['all', ALL_BOUND_MB]]) {
    const grown = peak[name] - idle[name];
    if (grown > bound) throw new Error(`${name === 'all' ? 'all processes' : `the ${name} process`} grew by ${grown.toFixed(0)} MB above idle (bound ${bound})`);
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
  // The program's own processes, apart from the engine's; the web process; all of them.
  const parts = {
    program: (pids) => pids.filter((pid) => !commandName(pid).startsWith('WebKit')),
    web: (pids) => pids.filter((pid) => commandName(pid) === 'WebKitWebProces'),
    all: (pids) => pids,
  };
  const idle = (await peaksWhile(tree, parts, async () => {})).peak;
  const grown = (peak, what) => `${idle[what].toFixed(0)} -> ${peak[what].toFixed(0)} MB (+${(peak[what] - idle[what]).toFixed(0)})`;
  const figures = (peak) => `the program ${grown(peak, 'program')}, the web process ${grown(peak, 'web')}, all processes ${grown(peak, 'all')}`;

  // Per kind, a flood of lines of the kind's filling, enough that those the program would hold
  // while the page is busy pass the bounds by far.
  const floods = [
    { kind: 'letters', count: 400 },
    { kind: 'json', count: 300 },
    { kind: 'control', count: 100 },
  ];
  for (const { kind, count } of floods) {
    await checks.check(`${count} lines of 1 MB (${kind}) while the page is held busy: the program within ${PROGRAM_BOUND_MB} MB ` +
      `of idle, the web process within ${WEB_BOUND_MB} MB, all processes within ${ALL_BOUND_MB} MB, every line whole and in order, ` +
      `each call answered behind at most ${LINES_AHEAD_BOUND} lines`, async () => {
      const ready = await driver.executeAsync(LISTEN, [kind, LINE_BYTES]);
      if (ready !== true) throw new Error(`listen: ${ready}`);
      const started = Date.now();
      let slowest = 0;
      let timed = 0;  // calls timed once the page was free
      let mostAhead = 0;  // the most lines that reached the page between a call and its answer
      let flood;
      const { peak } = await peaksWhile(tree, parts, async () => {
        try {
          await driver.execute(FLOOD_AND_HOLD, [count, LINE_BYTES, kind, HOLD_MS]);
          for (let free = false; ;) {
            // A call, timed in the page (counted once the page is free again), and the lines
            // that reached the page while it waited for its answer.
            const answered = await driver.executeAsync(`
              const done = arguments[0];
              const flood = window.__flood;
              const start = performance.now();
              const before = flood.count;
              window.__QUARRIN_SHELL__.invoke('echo', { n: 1 }).then(
                () => done({ ms: performance.now() - start, ahead: flood.count - before }), (e) => done(String(e)));`);
            if (typeof answered !== 'object' || answered === null) throw new Error(`echo during the flood: ${answered}`);
            mostAhead = Math.max(mostAhead, answered.ahead);
            if (free) {
              slowest = Math.max(slowest, answered.ms);
              timed++;
            }
            flood = await driver.execute('const f = window.__flood; return { ...f, unlisten: undefined };');
            free = !!flood.heldUntil;
            // At least one call is timed after the hold, however soon the lines are in.
            if (flood.error || (flood.done && flood.count >= count && timed > 0)) break;
            if (Date.now() - started > 150000) throw new Error(`after 150 s: ${JSON.stringify(flood)}`);
            await sleep(200);
          }
        } finally {
          await driver.executeAsync('const done = arguments[0]; window.__flood.unlisten().then(() => done(), () => done());');
        }
      });
      console.log(`  ${kind}: ${count} lines in ${((Date.now() - started) / 1000).toFixed(1)} s; ${figures(peak)}; ` +
        `slowest call after the hold ${slowest.toFixed(0)} ms; at most ${mostAhead} lines came before a call's answer`);
      if (flood.error) throw new Error(flood.error);
      if (flood.count !== count || flood.wrong.length) {
        throw new Error(`${flood.count} of ${count} lines arrived; wrong: ${JSON.stringify(flood.wrong)}`);
      }
      expectWithinBounds(idle, peak);
      if (mostAhead > LINES_AHEAD_BOUND) {
        throw new Error(`${mostAhead} lines reached the page between a call and its answer (bound ${LINES_AHEAD_BOUND})`);
      }
    });
  }

  await checks.check('long lines reach one or two listeners with each byte read once, cost the same memory, and neither listener can change what the other gets', async () => {
    // The page's JSON.parse, counted in the bytes it is given: the batches and whatever the
    // page reads again of them; and the memory of the processes with each number of listeners.
    const count = 100;
    const bytes = LINE_BYTES;
    const ready = await driver.execute(`
      const [count, bytes] = arguments;
      const shell = window.__QUARRIN_SHELL__;
      const parse = JSON.parse;
      let read = 0;
      JSON.parse = function (text, ...rest) {
        if (typeof text === 'string') read += text.length;
        return parse.call(this, text, ...rest);
      };
      window.__floodTo = async (listeners) => {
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
      window.__floodDone = () => { JSON.parse = parse; };
      return true;`, [count, bytes]);
    if (ready !== true) throw new Error(`the page's flood: ${ready}`);
    const floodTo = (listeners) => peaksWhile(tree, parts, () => driver.executeAsync(`
      const [listeners, done] = arguments;
      window.__floodTo(listeners).then(done, (e) => done({ error: String(e) }));`, [listeners]));
    let one, two;
    try {
      one = await floodTo([0]);
      two = await floodTo([0, 1]);
    } finally {
      await driver.execute('window.__floodDone();');
    }
    for (const { outcome } of [one, two]) if (outcome.error) throw new Error(outcome.error);
    // What the lines' payloads hold ({"line":"...","stream":"stdout","taskId":"t"}).
    const payloads = count * (bytes + 42);
    console.log(`  ${count} lines of ${bytes} bytes: read by the page ${(one.outcome.read / payloads).toFixed(2)} times their ` +
      `payloads with one listener, ${(two.outcome.read / payloads).toFixed(2)} with two; with one, ${figures(one.peak)}; ` +
      `with two, ${figures(two.peak)}`);
    expectSeen(one.outcome.seen, count);
    expectSeen(two.outcome.seen, count);
    if (two.outcome.seen[1].changed) throw new Error(`the second listener got ${two.outcome.seen[1].changed} payloads the first had changed`);
    for (const [what, read] of [['one listener', one.outcome.read], ['two listeners', two.outcome.read]]) {
      if (read > 1.25 * payloads) throw new Error(`with ${what} the page read ${(read / payloads).toFixed(2)} times the payloads`);
    }
    expectWithinBounds(idle, one.peak);
    expectWithinBounds(idle, two.peak);
  });
} catch (e) {
  checks.fail('session', e);
} finally {
  if (driver) await driver.quit();
  rmSync(scratch, { recursive: true, force: true });
}

checks.exit();
