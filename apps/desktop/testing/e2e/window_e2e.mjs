// The real window under Xvfb, driven by WebKitWebDriver: title and sizes, commands from a page
// script (a result, an argument error, an ACL refusal, an unknown command), a native event that
// reaches a page listener until unlisten, the policy refusing an injected inline script, and
// the navigation guard refusing another origin; in the program, project opening through the real
// picker path (every project-type marker, a branch, a detached head, reopening).
// Usage: node window_e2e.mjs --mode shell|app --binary <program> [--driver <WebKitWebDriver>]
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Driver, sleep } from './webdriver.mjs';

const SKIP = 77;
const options = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, arg, i, all) => (arg.startsWith('--') ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs), []),
);
const mode = options.mode ?? 'shell';
const binary = options.binary;
const driverPath = options.driver || '/usr/bin/WebKitWebDriver';

if (!binary || !existsSync(binary)) {
  console.log(`SKIP: the program ${binary} is not built yet`);
  process.exit(SKIP);
}
if (!existsSync(driverPath)) {
  console.log(`SKIP: WebKitWebDriver is not installed (${driverPath})`);
  process.exit(SKIP);
}
if (!process.env.DISPLAY) {
  console.error('no DISPLAY: run under scripts/with-test-session');
  process.exit(1);
}

const results = [];
async function check(name, body) {
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`ok - ${name}`);
  } catch (e) {
    results.push({ name, ok: false });
    console.log(`not ok - ${name}: ${e.message}`);
  }
}
// Compares as JSON with object keys sorted (WebDriver does not keep key order).
const canonical = (v) =>
  JSON.stringify(v, (_k, x) => (x && typeof x === 'object' && !Array.isArray(x) ? Object.fromEntries(Object.entries(x).sort()) : x));
function expectEqual(actual, expected, what) {
  const a = canonical(actual), b = canonical(expected);
  if (a !== b) throw new Error(`${what}: expected ${b}, got ${a}`);
}

// Runs `invoke(command, args)` in the page; {ok, value} or {ok: false, error}.
const INVOKE = `
  const [command, args, done] = arguments;
  window.__QUARRIN_SHELL__.invoke(command, args).then(
    (value) => done({ ok: true, value }),
    (error) => done({ ok: false, error: String(error) }));`;

const scratch = mkdtempSync(join(tmpdir(), 'quarrin-e2e-'));
const projectDir = join(scratch, 'project-one');
// The picker's answer is a link that the project-opening checks point at one fixture after another.
const pickLink = join(scratch, 'picked');
const pointPickerAt = (folder) => {
  rmSync(pickLink, { force: true });
  symlinkSync(folder, pickLink);
};
const env = {
  ...process.env,
  XDG_DATA_HOME: join(scratch, 'data'),
  QUARRIN_AUTOMATION_PICK_FOLDER: pickLink,
};
mkdirSync(projectDir, { recursive: true });
pointPickerAt(projectDir);

let driver;
try {
  driver = await Driver.start(driverPath, env);
  await driver.newSession(binary);
  await driver.setTimeouts({ script: 15000 });
  // The start page and the bridge are in place.
  for (let i = 0; i < 100; i++) {
    const state = await driver.execute('return [document.readyState, !!window.__QUARRIN_SHELL__];');
    if (state[0] === 'complete' && state[1]) break;
    await sleep(100);
  }
  const invoke = (command, args = {}) => driver.executeAsync(INVOKE, [command, args]);

  await check('the window is titled "Agent" and opens at 1440 x 900', async () => {
    expectEqual(await driver.title(), 'Agent', 'title');
    const inner = await driver.execute('return [window.innerWidth, window.innerHeight];');
    expectEqual(inner, [1440, 900], 'inner size');
  });

  await check('the window cannot be made smaller than 980 x 640', async () => {
    await driver.setWindowRect({ width: 600, height: 400 });
    await sleep(300);
    const inner = await driver.execute('return [window.innerWidth, window.innerHeight];');
    if (inner[0] < 980 || inner[1] < 640) throw new Error(`shrunk to ${inner}`);
    await driver.setWindowRect({ width: 1440, height: 900 });
  });

  await check('the page runs inside the shell, served from its own origin, its module rendered', async () => {
    expectEqual(await driver.execute('return window.__QUARRIN_SHELL__.inShell;'), true, 'inShell');
    let rendered = false;
    for (let i = 0; i < 50 && !rendered; i++) {
      rendered = await driver.execute("return document.getElementById('root').childElementCount > 0;");
      if (!rendered) await sleep(100);
    }
    expectEqual(rendered, true, 'the main module rendered into #root');
    // Every style sheet of the page is read as CSS (a missing type would leave it empty).
    const sheets = await driver.execute('return [...document.styleSheets].map((s) => s.cssRules.length);');
    if (sheets.some((rules) => rules === 0)) throw new Error(`style sheets without rules: ${sheets}`);
    const url = await driver.url();
    if (!url.startsWith('quarrin://localhost/')) throw new Error(`url ${url}`);
  });

  await check('commands answer from the page: result, ACL refusal, unknown command', async () => {
    expectEqual(await invoke('list_projects'), { ok: true, value: [] }, 'list_projects');
    expectEqual(await invoke('plugin:dialog|open', {}), { ok: false, error: 'Command plugin:dialog|open not allowed by ACL' }, 'dialog');
    expectEqual(await invoke('plugin:process|exit', { code: 0 }), { ok: false, error: 'Command plugin:process|exit not allowed by ACL' }, 'exit');
    expectEqual(await invoke('no_such_command'), { ok: false, error: 'Command no_such_command not found' }, 'unknown');
    expectEqual(await invoke('List_projects'), { ok: false, error: 'Command List_projects not found' }, 'case');
  });

  if (mode === 'app') {
    await check('create_session without its keys fails with the missing-key text', async () => {
      expectEqual(await invoke('create_session', {}), { ok: false, error: 'command create_session missing required key projectId' }, 'create_session');
    });
  }

  await check('a native event reaches a page listener, and no longer after unlisten', async () => {
    await driver.execute(`
      window.__events = [];
      window.__stop = window.__QUARRIN_SHELL__.listen(arguments[0], (e) => window.__events.push(e));`,
    [mode === 'app' ? 'project-permission-changed' : 'e2e-event']);
    await driver.executeAsync('window.__stop.then(() => arguments[0]());');
    let emitOnce;
    if (mode === 'app') {
      const picked = await invoke('pick_project');
      if (!picked.ok || !picked.value) throw new Error(`pick_project: ${JSON.stringify(picked)}`);
      const projectId = picked.value.id;
      emitOnce = async () => {
        const r = await invoke('grant_project_permission', { projectId });
        if (!r.ok) throw new Error(`grant: ${r.error}`);
        return { granted: true, projectId };
      };
    } else {
      emitOnce = async () => {
        const r = await invoke('emit_test_event', { n: 1, text: '</script>"\u2028' });
        if (!r.ok) throw new Error(`emit: ${r.error}`);
        return { n: 1, text: '</script>"\u2028' };
      };
    }
    const payload = await emitOnce();
    let events = [];
    for (let i = 0; i < 50 && events.length === 0; i++) {
      await sleep(100);
      events = await driver.execute('return window.__events;');
    }
    if (events.length !== 1) throw new Error(`deliveries ${JSON.stringify(events)}`);
    expectEqual(events[0].payload, payload, 'payload');
    if (typeof events[0].id !== 'number') throw new Error('delivery without an event id');
    await driver.executeAsync('window.__stop.then((stop) => stop()).then(() => arguments[0]());');
    await emitOnce();
    await sleep(700);
    expectEqual((await driver.execute('return window.__events;')).length, 1, 'deliveries after unlisten');
  });

  if (mode === 'app') {
    await check('pick_project through the window: project types, git branches, reopening', async () => {
      const git = (cwd, ...args) => execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@t.invalid', ...args], { cwd, stdio: 'ignore' });
      const fixture = (name, files) => {
        const dir = join(scratch, 'fixtures', name);
        mkdirSync(dir, { recursive: true });
        for (const file of files) writeFileSync(join(dir, file), '');
        return dir;
      };
      const cases = [
        { name: 'node', files: ['package.json'], type: 'Node.js' },
        { name: 'rust', files: ['Cargo.toml'], type: 'Rust' },
        { name: 'python-pyproject', files: ['pyproject.toml'], type: 'Python' },
        { name: 'python-requirements', files: ['requirements.txt'], type: 'Python' },
        { name: 'go', files: ['go.mod'], type: 'Go' },
        { name: 'java-maven', files: ['pom.xml'], type: 'Java' },
        { name: 'java-gradle', files: ['build.gradle'], type: 'Java' },
        { name: 'dotnet', files: ['App.sln'], type: '.NET' },
        { name: 'plain', files: ['notes.txt'], type: 'Unknown' },
      ];
      for (const c of cases) {
        pointPickerAt(fixture(c.name, c.files));
        const picked = await invoke('pick_project');
        if (!picked.ok) throw new Error(`${c.name}: ${picked.error}`);
        expectEqual([picked.value.projectType, picked.value.gitBranch], [c.type, null], c.name);
      }
      const repo = fixture('repo', ['README']);
      git(repo, 'init', '-q', '-b', 'feature/x');
      git(repo, 'add', '.');
      git(repo, 'commit', '-q', '-m', 'first');
      pointPickerAt(repo);
      const onBranch = await invoke('pick_project');
      expectEqual(onBranch.value?.gitBranch, 'feature/x', 'branch');
      const session = await invoke('create_session', { projectId: onBranch.value.id, title: 'kept' });
      if (!session.ok) throw new Error(`create_session: ${session.error}`);
      git(repo, 'checkout', '-q', '--detach');
      const detached = await invoke('pick_project');
      expectEqual([detached.value?.id, detached.value?.gitBranch], [onBranch.value.id, null], 'detached head, same project');
      const sessions = await invoke('list_sessions', { projectId: onBranch.value.id });
      expectEqual(sessions.value?.map((s) => s.title), ['kept'], 'sessions kept');
    });
  }

  if (mode === 'shell') {
    await check('replies and events from a worker thread reach the page in the order sent', async () => {
      const outcome = await driver.executeAsync(`
        const done = arguments[0];
        const seen = [];
        window.__QUARRIN_SHELL__.listen('e2e-burst', (e) => seen.push(e.payload.n)).then((stop) =>
          window.__QUARRIN_SHELL__.invoke('emit_burst', { count: 300 }).then(() => {
            const atReply = seen.length;
            stop().then(() => done({ atReply, seen }));
          }, (error) => done({ error: String(error) })));`);
      if (outcome.error) throw new Error(outcome.error);
      expectEqual(outcome.atReply, 300, 'events delivered before the reply');
      expectEqual(outcome.seen, Array.from({ length: 300 }, (_, i) => i), 'order');
    });
  }

  await check('alert and confirm open nothing and answer at once', async () => {
    const answers = await driver.execute("return [window.alert('x'), window.confirm('y')];");
    expectEqual(answers, [null, false], 'answers');
  });

  await check('an injected inline script does not run', async () => {
    const outcome = await driver.executeAsync(`
      const done = arguments[0];
      let violation = null;
      document.addEventListener('securitypolicyviolation', (e) => { violation = e.violatedDirective; }, { once: true });
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(s);
      setTimeout(() => done({ ran: window.__inlineRan === true, violation }), 300);`);
    expectEqual(outcome.ran, false, 'inline script ran');
    if (!String(outcome.violation).startsWith('script-src')) throw new Error(`violation ${outcome.violation}`);
  });

  await check('a navigation to another origin is refused', async () => {
    const before = await driver.url();
    await driver.execute("window.__marker = 'still here'; location.href = 'https://example.invalid/';");
    await sleep(1000);
    expectEqual(await driver.url(), before, 'url');
    expectEqual(await driver.execute('return window.__marker;'), 'still here', 'page kept');
    await driver.execute("window.open('https://example.invalid/', '_blank');");
    await sleep(500);
    const handles = await driver.request('GET', driver.s('/window/handles'));
    expectEqual(handles.length, 1, 'windows');
  });
} catch (e) {
  results.push({ name: 'session', ok: false });
  console.log(`not ok - session: ${e.message}`);
} finally {
  if (driver) await driver.quit();
  rmSync(scratch, { recursive: true, force: true });
}

const passed = results.filter((r) => r.ok).length;
const failed = results.length - passed;
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
