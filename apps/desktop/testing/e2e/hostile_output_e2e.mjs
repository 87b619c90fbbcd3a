// Hostile command output in the real program. Short lines of control characters (U+0000, escape
// sequences), markup and script text, line separators, JSON-like text, a stream that turns into
// bytes that are not UTF-8 (its reading ends there, the other stream's goes on) and a last line
// without its end: the terminal shows each exactly, as text, and no markup of them runs.
// With --floods <kind,...> (nul, control, quotes, json) instead: 40 lines of 1 MiB of each kind
// with the page held busy three times for 3 s meanwhile: the memory of the program and the web
// process above what they took before (150 MB each, 250 MB together), how many lines reach the
// page between a call and its answer once the page is free (8 at most), and the terminal's text.
// Kinds are measured in the order given, each above the high mark the one before left. By hand.
// Usage: node hostile_output_e2e.mjs --binary <quarrin> [--driver <WebKitWebDriver>] [--floods <kinds>]
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ENTER, StandInService, enterOwnNetwork, expectEqual, pageOf, signInThroughForm } from './stand_in_window.mjs';
import { Checks, Driver, commandLineOptions, commandName, exitUnlessTheWindowCanRun, processTree, allocatedMegabytes, until } from './webdriver.mjs';

const options = commandLineOptions();
const driverPath = options.driver || '/usr/bin/WebKitWebDriver';
exitUnlessTheWindowCanRun(options.binary, driverPath);
enterOwnNetwork();
const service = new StandInService();
const checks = new Checks();
const check = (n, b) => checks.check(n, b);
const scratch = mkdtempSync(join(tmpdir(), 'quarrin-hostile-output-e2e-'));
const projectDir = realpathSync(scratch) + '/project';
mkdirSync(projectDir);
writeFileSync(join(projectDir, 'package.json'), '{}\n');
const env = { ...process.env, XDG_DATA_HOME: join(scratch, 'data'), QUARRIN_AUTOMATION_PICK_FOLDER: projectDir };
const user = { email: 'first@example.com', password: 'first-password' };
let driver;
const page = () => pageOf(driver);
const lastConnection = async () => (await service.connections()).at(-1);
const TERMINAL = `
  const tab = [...document.querySelectorAll('.inspector .tabs button')].find((b) => b.textContent.includes('终端'));
  if (!tab) return null;
  if (!tab.classList.contains('active')) tab.click();
  const terminal = document.querySelector('.terminal');
  return terminal === null ? null : { text: terminal.textContent, elements: terminal.children.length };`;
// Waits until the terminal shows one of `texts` (the first one in error texts).
async function showsExactly(what, expected, ms = 120000) {
  const texts = Array.isArray(expected) ? expected : [expected];
  let last;
  try {
    await until(what, async () => { last = await driver.execute(TERMINAL); return last !== null && texts.includes(last.text); }, ms);
  } catch (e) {
    const text = last?.text ?? '';
    const [first] = texts;
    let from = 0;
    while (from < text.length && text[from] === first[from]) from++;
    throw new Error(`${e.message}: ${text.length} shown, ${first.length} expected; first difference at ${from}: ${JSON.stringify(text.slice(from, from + 80))} vs ${JSON.stringify(first.slice(from, from + 80))}`);
  }
  expectEqual(last.elements, 0, 'elements inside the terminal');
}
try {
  await service.start();
  await service.register(user);
  driver = await Driver.start(driverPath, env);
  await driver.newSession(options.binary);
  await driver.setTimeouts({ script: 120000 });
  await until('the sign-in screen', () => page().present('.auth-shell'));
  await signInThroughForm(page(), user);
  await page().clickOn('button[title="选择本地项目"]');
  await until('the open project', async () => (await page().text('.project-row.active strong')) === 'project');
  await page().clickOn('button[title="新建会话"]');
  await until('the new session', async () => (await page().text('.workspace-header h2')) === '新任务');
  const projectId = await driver.executeAsync(`const done = arguments[0];
    window.__QUARRIN_SHELL__.invoke('list_projects').then((list) => done(list[0]?.id ?? null));`);
  await driver.executeAsync(`const [projectId, done] = arguments;
    window.__QUARRIN_SHELL__.invoke('grant_project_permission', { projectId }).then(() => done(), (e) => done(String(e)));`, [projectId]);

  if (!options.floods) await check('hostile short lines are shown as text, exactly; markup never runs', async () => {
    const commands = [
      String.raw`printf 'nul\000byte\n'`,
      String.raw`printf '<script>window.__pwned=1</script><img src=x onerror="window.__pwned=2"><svg onload="window.__pwned=3">\n'`,
      String.raw`printf '\033[31mred\033[0m \033]0;title\007 bell\n'`,
      String.raw`printf 'sep\342\200\250line\342\200\251para\n'`,
      String.raw`printf '"},{"line":"x"}]\\u0000 \\ud800 </script>\n'`,
      String.raw`printf 'before the bad one\n\355\240\200 surrogate\nnot shown\n'; printf 'error after\n' >&2`,
      String.raw`printf 'ends here'`,
    ];
    const steps = [{ expect: 'task.start' }];
    for (const [i, command] of commands.entries()) {
      steps.push({ send: { type: 'tool.requested', payload: { callId: `h${i}-{{taskId}}`, name: 'shell', arguments: { command } } } },
        { expect: 'tool.result', timeoutMs: 120000 });
    }
    steps.push({ send: { type: 'task.completed', payload: {} } });
    await service.scriptTask(steps);
    await page().typeInto('.composer textarea', `hostile${ENTER}`);
    const start = 'nul\u0000byte\n' +
      '<script>window.__pwned=1</script><img src=x onerror="window.__pwned=2"><svg onload="window.__pwned=3">\n' +
      '\u001b[31mred\u001b[0m \u001b]0;title\u0007 bell\n' +
      'sep\u2028line\u2029para\n' +
      '"},{"line":"x"}]\\u0000 \\ud800 </script>\n' +
      '';
    // The two streams of one command: their lines may come in either order.
    await showsExactly('the hostile lines', [
      `${start}before the bad one\n[err] error after\nends here\n`,
      `${start}[err] error after\nbefore the bad one\nends here\n`]);
    expectEqual(await driver.execute('return window.__pwned ?? null;'), null, 'page code run from output');
    await until('the end of the task', async () => (await page().text('.status-pill')) === '就绪');
  });

  if (options.floods) await check(`floods of 1 MiB lines (${options.floods}) with the page held busy: memory, calls answered, terminal text`, async () => {
    const tree = () => processTree(driver.process.pid).filter((pid) => pid !== driver.process.pid &&
      !['bash', 'head', 'tr', 'yes', 'seq', 'sh'].includes(commandName(pid)));
    const parts = {
      program: (pids) => pids.filter((pid) => !commandName(pid).startsWith('WebKit')),
      web: (pids) => pids.filter((pid) => commandName(pid) === 'WebKitWebProces'),
      all: (pids) => pids,
    };
    const sample = () => { const pids = tree(); return Object.fromEntries(Object.entries(parts).map(([n, pick]) => [n, allocatedMegabytes(pick(pids))])); };
    const json = '{"key": "value", "list": [1, 2.5, null, true], "nested": {"a": "\\n"}}';
    const known = [
      { kind: 'nul', make: "head -c 1048576 /dev/zero", fill: '\u0000' },
      { kind: 'control', make: "head -c 1048576 /dev/zero | tr '\\0' '\\001'", fill: '\u0001' },
      { kind: 'quotes', make: "head -c 1048576 /dev/zero | tr '\\0' '\"'", fill: '"' },
      { kind: 'json', make: `yes '${json}' | head -c 1048576 | tr '\\n' ' '`, fill: `${json} ` },
    ];
    // In the order given.
    const kinds = options.floods.split(',').map((name) => known.find(({ kind }) => kind === name));
    if (kinds.some((k) => !k)) throw new Error(`no such floods: ${options.floods} (known: nul, control, quotes, json)`);
    const count = 40;
    const steps = [{ expect: 'task.start' }];
    for (const [i, { make }] of kinds.entries()) {
      steps.push({ waitForSignal: `go${i}`, timeoutMs: 300000 },
        { send: { type: 'tool.requested', payload: { callId: `mb${i}-{{taskId}}`, name: 'shell', arguments: { command: `for i in $(seq ${count}); do ${make}; echo " $i"; done` } } } },
        { expect: 'tool.result', timeoutMs: 600000 });
    }
    steps.push({ send: { type: 'task.completed', payload: {} } });
    await service.scriptTask(steps);
    const before = (await lastConnection())?.id ?? 0;
    await page().typeInto('.composer textarea', `floods${ENTER}`);
    await until('the task running', async () => (await lastConnection())?.id > before);
    const failures = [];
    await driver.execute(TERMINAL);
    const firstIdle = sample();
    for (const [i, { kind, fill }] of kinds.entries()) {
      await driver.execute(TERMINAL);
      const idle = sample();
      const peak = { ...idle };
      const sampler = setInterval(() => { for (const [n, mb] of Object.entries(sample())) peak[n] = Math.max(peak[n], mb); }, 100);
      // Calls from the page every 50 ms, timed in the page.
      await driver.executeAsync(`const done = arguments[0]; window.__slowest = 0; window.__calls = 0; window.__most = 0; clearInterval(window.__caller);
        if (!window.__counting) { window.__seen = 0; window.__counting = true; window.__QUARRIN_SHELL__.listen('command-output', () => { window.__seen++; }).then(() => done()); } else done();
        window.__caller = setInterval(() => { const t = performance.now(); const at = window.__seen; window.__QUARRIN_SHELL__.invoke('list_projects').then(() => { window.__calls++; window.__most = Math.max(window.__most, window.__seen - at); window.__slowest = Math.max(window.__slowest, performance.now() - t); }); }, 50);`);
      await service.signal(`go${i}`);
      // The page held busy three times for 3 s meanwhile.
      for (let h = 0; h < 3; h += 1) await driver.execute('const t = Date.now(); while (Date.now() - t < 3000) {} return 1;');
      // Calls after the holds: what a free page waits for its answers.
      await driver.execute('window.__slowest = 0; window.__calls = 0; window.__most = 0; return 1;');
      const line = fill.repeat(Math.ceil((1 << 20) / fill.length)).slice(0, 1 << 20) + ` ${count}\n`;
      try {
        await until(`the ${kind} result`, async () => (await lastConnection()).received.filter((m) => m.type === 'tool.result').length > i, 600000);
        await showsExactly(`the last ${kind} line`, line.slice(-100000), 180000);
      } catch (e) { failures.push(`${kind}: ${e.message}`); }
      clearInterval(sampler);
      const slowest = await driver.execute('clearInterval(window.__caller); return [window.__slowest, window.__calls, window.__most];');
      const fromFirst = (n) => peak[n] - firstIdle[n];
      console.log(`  ${kind} against the first idle: program +${fromFirst('program').toFixed(0)}, web +${fromFirst('web').toFixed(0)}, all +${fromFirst('all').toFixed(0)} MB`);
      if (slowest[2] > 8) failures.push(`${kind}: ${slowest[2]} lines of 1 MiB reached the page between a call and its answer`);
      const grown = (n) => peak[n] - idle[n];
      console.log(`  ${kind}: program +${grown('program').toFixed(0)} MB, web +${grown('web').toFixed(0)} MB, all +${grown('all').toFixed(0)} MB (idle all ${idle.all.toFixed(0)}); slowest call ${slowest[0].toFixed(0)} ms of ${slowest[1]} after the holds, at most ${slowest[2]} lines reached the page between a call and its answer`);
      for (const [n, b] of [['program', 150], ['web', 150], ['all', 250]]) if (grown(n) > b) failures.push(`${kind}: ${n} +${grown(n).toFixed(0)} MB > ${b}`);
    }
    if (failures.length) throw new Error(failures.join('; '));
  });
} catch (e) {
  checks.fail('session', e);
} finally {
  if (driver) await driver.quit().catch(() => {});
  service.stop();
  rmSync(scratch, { recursive: true, force: true });
}
checks.exit();
