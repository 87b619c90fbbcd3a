// The real window under Xvfb, driven by WebKitWebDriver: title, sizes and window class, commands
// from a page script (a result, an argument error, an ACL refusal, an unknown command, a call
// that cannot be read, a call nested too deep), results, events and channel messages handed over
// as written, a native event that reaches a page listener until unlisten, the policy refusing an
// injected inline script, the navigation guard refusing any page but the start page; in the
// stand-in program, events in order, calls held behind the picker and channel messages of a
// reloaded page dropped (an update download's among them, against a stand-in release host), an
// update download's progress and its handle closed, memory bounded and calls answered under a
// flood of output, and the context menu after a reload (right clicks through the display server,
// --pointer); in the program, project opening through the real picker path (every project-type
// marker, a branch, a detached head, reopening, calls held while the picker is open) and the
// folders it creates (in a start without the driver, looked at once its window shows the page,
// --painted). The checks wait for the states they look at, with bounds far above their figures.
// Usage: node window_e2e.mjs --mode shell|app --binary <program> [--driver <WebKitWebDriver>]
//        [--pointer <quarrin_x_pointer>] [--painted <quarrin_x_painted>]
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { makeKeyPair } from '../releases/signing.mjs';
import { Checks, Driver, commandLineOptions, commandName, exitUnlessTheWindowCanRun, processTree, allocatedMegabytes, sleep, until } from './webdriver.mjs';

const options = commandLineOptions();
const mode = options.mode ?? 'shell';
const binary = options.binary;
const driverPath = options.driver || '/usr/bin/WebKitWebDriver';

exitUnlessTheWindowCanRun(binary, driverPath);

const checks = new Checks();
const check = (name, body) => checks.check(name, body);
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
  // The stand-in picker stays open for a while, spinning the main loop as the real one does.
  QUARRIN_AUTOMATION_PICK_DELAY_MS: '200',
  // Each context menu, before and after its trim, one JSON line per menu.
  QUARRIN_AUTOMATION_CONTEXT_MENU_LOG: join(scratch, 'context-menus.jsonl'),
  // Each decision on a navigation, one JSON line per decision.
  QUARRIN_AUTOMATION_NAVIGATION_LOG: join(scratch, 'navigations.jsonl'),
};
// The lines of one of the window's logs (none before its first).
const logLines = (file) => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);
// Waits for the window's decision on a navigation to `uri`, and returns it.
const decisionOn = (uri) => until(`the window's decision on the navigation to ${uri}`,
  () => logLines(env.QUARRIN_AUTOMATION_NAVIGATION_LOG).find((d) => d.uri === uri));

mkdirSync(projectDir, { recursive: true });
pointPickerAt(projectDir);

// The stand-in release host (../releases/server.mjs) serving over HTTPS, under a test authority it
// makes, a signed installer newer than any build, whose body waits until the test releases it
// (routes.json "holdUntil"); the stand-in program's updater is pointed at it, at the authority
// and at the key that signed it.
async function startReleaseHost() {
  const root = join(scratch, 'releases');
  mkdirSync(join(root, 'download'), { recursive: true });
  const keys = makeKeyPair();
  const installer = Buffer.alloc(300000, 'u');
  writeFileSync(join(root, 'download', 'quarrin'), installer);
  const tls = join(scratch, 'release-tls');
  const child = spawn(process.execPath, [new URL('../releases/server.mjs', import.meta.url).pathname, '--port', '0', '--root', root,
    '--tls', tls], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  let buffered = '';
  child.stdout.on('data', (data) => {
    buffered += data;
    const parts = buffered.split('\n');
    buffered = parts.pop();
    lines.push(...parts);
  });
  const waitForLine = (line, count = 1, what = line) =>
    until(`the release host to print ${what}`, () => lines.filter((l) => l === line).length >= count);
  let listening;
  try {
    listening = await until('the release host to listen', () => lines.find((l) => l.startsWith('LISTENING ')));
  } catch (e) {
    child.kill();
    throw e;
  }
  const base = `https://127.0.0.1:${listening.split(' ')[1]}`;
  writeFileSync(join(root, 'latest.json'), JSON.stringify({
    version: '99.0.0', notes: 'held', pub_date: '2026-12-01T10:00:00Z',
    url: `${base}/download/quarrin`, signature: keys.sign(installer, { version: '99.0.0' }),
  }));
  const release = join(root, 'release-the-body');
  return {
    endpoint: `${base}/latest.json`,
    authority: join(tls, 'ca.pem'),
    pubkey: keys.pubkey,
    size: installer.length,
    // Holds the installer's body from now on until release(); held() counts the held requests.
    hold() {
      rmSync(release, { force: true });
      writeFileSync(join(root, 'routes.json'), JSON.stringify({ '/download/quarrin': { holdUntil: 'release-the-body' } }));
    },
    waitForHeld: (count) => waitForLine('HELD /download/quarrin', count, `its ${count}. held download`),
    // Lets every held body go and waits until the count-th one is out.
    async release(count) {
      writeFileSync(release, '');
      await waitForLine('SENT /download/quarrin', count, `the body of its ${count}. held download`);
    },
    serveAtOnce: () => writeFileSync(join(root, 'routes.json'), '{}'),
    stop: () => child.kill(),
  };
}
const releases = mode === 'shell' ? await startReleaseHost() : null;
if (releases) {
  env.QUARRIN_STUB_UPDATER_ENDPOINT = releases.endpoint;
  env.QUARRIN_STUB_UPDATER_PUBKEY = releases.pubkey;
  env.QUARRIN_STUB_UPDATER_CA = releases.authority;
}

let driver;
// On the page loaded since, makes a channel that takes `id` (callback ids restart with the page)
// and passes it to a program command; what reaches it is kept in window.__messages.
async function channelOfTheSameId(id) {
  const same = await driver.executeAsync(`
    const [id, done] = arguments;
    const shell = window.__QUARRIN_SHELL__;
    window.__messages = [];
    while (shell.transformCallback(() => {}) < id - 1);
    const channel = new shell.Channel((m) => window.__messages.push(m));
    shell.invoke('echo', { channel }).then(() => done(channel.id));`, [id]);
  expectEqual(same, id, 'the same channel id');
}

async function waitForBridge() {
  await until('the page and its bridge', async () => {
    const state = await driver.execute('return [document.readyState, !!window.__QUARRIN_SHELL__];');
    return state[0] === 'complete' && state[1];
  });
}

// Sends on every channel that hold_channel kept, from a worker thread of the program, and
// resolves with the reply, which the program gives after the messages: once it is here, each
// of them has reached this page or was dropped.
const releaseChannels = () =>
  driver.executeAsync("window.__QUARRIN_SHELL__.invoke('release_channels').then(arguments[0], (e) => arguments[0](String(e)));");

try {
  driver = await Driver.start(driverPath, env);
  await driver.newSession(binary);
  // A bound for each script that waits in the page; a wait ends as soon as its state is there.
  await driver.setTimeouts({ script: 120000 });
  // The start page and the bridge are in place.
  await waitForBridge();
  const invoke = (command, args = {}) => driver.executeAsync(INVOKE, [command, args]);

  await check('the window is titled "Agent" and opens at 1440 x 900', async () => {
    expectEqual(await driver.title(), 'Agent', 'title');
    const inner = await driver.execute('return [window.innerWidth, window.innerHeight];');
    expectEqual(inner, [1440, 900], 'inner size');
  });

  await check('the window cannot be made smaller than 980 x 640', async () => {
    // The driver answers with the window's size once the window has taken it; the page follows.
    const innerSize = () => driver.execute('return [window.innerWidth, window.innerHeight];');
    const resized = async (width, height) => {
      const rect = await driver.setWindowRect({ width, height });
      await until(`the page at the window's ${rect.width} x ${rect.height}`, async () => {
        const inner = await innerSize();
        return inner[0] === rect.width && inner[1] === rect.height;
      });
      return [rect.width, rect.height];
    };
    const shrunk = await resized(600, 400);
    if (shrunk[0] < 980 || shrunk[1] < 640) throw new Error(`shrunk to ${shrunk}`);
    expectEqual(await resized(1440, 900), [1440, 900], 'the size again');
  });

  await check('the page runs inside the shell, served from its own origin, its module rendered', async () => {
    expectEqual(await driver.execute('return window.__QUARRIN_SHELL__.inShell;'), true, 'inShell');
    await until('the main module to render into #root', () => driver.execute("return document.getElementById('root').childElementCount > 0;"));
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

  await check('a call that cannot be read is rejected with its reason, not left pending', async () => {
    const outcome = await driver.executeAsync(`
      const done = arguments[0];
      const timer = setTimeout(() => done({ pending: true }), 60000);
      window.__QUARRIN_SHELL__.invoke('list_sessions', { projectId: String.fromCharCode(0xd800) }).then(
        (value) => { clearTimeout(timer); done({ ok: true, value }); },
        (error) => { clearTimeout(timer); done({ ok: false, error: String(error) }); });`);
    if (outcome.ok !== false) throw new Error(`outcome ${JSON.stringify(outcome)}`);
    if (!outcome.error.startsWith('cannot read the call of list_sessions: invalid \\u escape: lone surrogate at line 1 column')) {
      throw new Error(`error ${outcome.error}`);
    }
    // The bridge keeps answering afterwards.
    expectEqual(await invoke('no_such_command'), { ok: false, error: 'Command no_such_command not found' }, 'next call');
  });

  await check('a call nested 30,000 deep is rejected through its callbacks, and the program goes on', async () => {
    const outcome = await driver.executeAsync(`
      const done = arguments[0];
      let deep = [];
      for (let i = 0; i < 30000; i++) deep = [deep];
      const timer = setTimeout(() => done({ pending: true }), 60000);
      window.__QUARRIN_SHELL__.invoke('plugin:event|listen', { x: deep }).then(
        (value) => { clearTimeout(timer); done({ ok: true, value }); },
        (error) => { clearTimeout(timer); done({ ok: false, error: String(error) }); });`);
    if (outcome.ok !== false || !outcome.error.startsWith('cannot read the call of plugin:event|listen: recursion limit exceeded at line 1 column ')) {
      throw new Error(`outcome ${JSON.stringify(outcome)}`);
    }
    expectEqual(await invoke('no_such_command'), { ok: false, error: 'Command no_such_command not found' }, 'next call');
  });

  if (mode === 'app') {
    await check('create_session without its keys fails with the missing-key text', async () => {
      expectEqual(await invoke('create_session', {}), { ok: false, error: 'command create_session missing required key projectId' }, 'create_session');
    });
  }

  await check('a native event reaches a page listener, and no longer after unlisten', async () => {
    // A second listener of the same event stays: each delivery reaches both listeners at once, so
    // once it has one, the first has it too, or no longer listens.
    await driver.execute(`
      window.__events = [];
      window.__witnessed = [];
      window.__stop = window.__QUARRIN_SHELL__.listen(arguments[0], (e) => window.__events.push(e));
      window.__stopWitness = window.__QUARRIN_SHELL__.listen(arguments[0], (e) => window.__witnessed.push(e));`,
    [mode === 'app' ? 'project-permission-changed' : 'e2e-event']);
    await driver.executeAsync('Promise.all([window.__stop, window.__stopWitness]).then(() => arguments[0]());');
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
    const witnessed = (count) => until(`the second listener's ${count}. delivery`,
      async () => (await driver.execute('return window.__witnessed.length;')) >= count);
    const payload = await emitOnce();
    await witnessed(1);
    const events = await driver.execute('return window.__events;');
    if (events.length !== 1) throw new Error(`deliveries ${JSON.stringify(events)}`);
    expectEqual(events[0].payload, payload, 'payload');
    if (typeof events[0].id !== 'number') throw new Error('delivery without an event id');
    await driver.executeAsync('window.__stop.then((stop) => stop()).then(() => arguments[0]());');
    await emitOnce();
    await witnessed(2);
    expectEqual((await driver.execute('return window.__events;')).length, 1, 'deliveries after unlisten');
    await driver.executeAsync('window.__stopWitness.then((stop) => stop()).then(() => arguments[0]());');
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

  if (mode === 'app') {
    await check('a project reaches the page with its fields in their declared order', async () => {
      const keys = await driver.executeAsync(`
        const done = arguments[0];
        window.__QUARRIN_SHELL__.invoke('pick_project').then((p) => done(Object.keys(p)), (e) => done(String(e)));`);
      expectEqual(keys, ['id', 'name', 'path', 'projectType', 'gitBranch', 'favorite', 'lastOpenedAt'], 'keys');
    });

    await check('calls made while the picker is open wait for the pick, then run in order', async () => {
      pointPickerAt(join(scratch, 'fresh-project'));
      mkdirSync(join(scratch, 'fresh-project'), { recursive: true });
      const outcome = await driver.executeAsync(`
        const done = arguments[0];
        const shell = window.__QUARRIN_SHELL__;
        const order = [];
        const call = (name, command) => shell.invoke(command).then((v) => { order.push(name); return v; });
        Promise.all([call('pick', 'pick_project'), call('list', 'list_projects'), call('pick again', 'pick_project')]).then(
          ([picked, listed, again]) => done({ order, listed: listed.some((p) => p.id === picked.id), same: picked.id === again.id }),
          (e) => done({ error: String(e) }));`);
      expectEqual(outcome, { order: ['pick', 'list', 'pick again'], listed: true, same: true }, 'outcome');
    });

    await check('the window\'s class is the desktop entry\'s StartupWMClass', async () => {
      const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
      const line = tree.split('\n').find((l) => l.includes('"Agent"'));
      if (!line) throw new Error('no window titled Agent');
      if (!line.includes('("com.quarrin.desktop" "com.quarrin.desktop")')) throw new Error(`class: ${line.trim()}`);
    });
  }

  if (mode === 'shell') {
    await check('results, events and channel messages reach the page as written', async () => {
      const text = '{"z":1,"a":{"y":[2,{"c":3,"b":null}],"x":"\u00e9"},"id":"7"}';
      const outcome = await driver.executeAsync(`
        const done = arguments[0];
        const shell = window.__QUARRIN_SHELL__;
        const seen = {};
        const finish = () => { if (seen.result && seen.event && seen.message) done(seen); };
        const channel = new shell.Channel((m) => { seen.message = JSON.stringify(m); finish(); });
        shell.listen('e2e-ordered', (e) => { seen.event = JSON.stringify(e.payload); finish(); }).then(() =>
          shell.invoke('ordered', { channel }).then((v) => { seen.result = JSON.stringify(v); finish(); }));`);
      expectEqual(outcome, { result: text, event: text, message: text }, 'texts');
    });

    await check('a channel message for a page that has since reloaded is dropped', async () => {
      // A program command's texts stay as sent, even one that reads like a channel.
      expectEqual(await invoke('echo', { text: '__CHANNEL__:5' }), { ok: true, value: { text: '__CHANNEL__:5' } }, 'echo');
      // The old page's channel gets a high id; the new page makes callbacks up to past it.
      const id = await driver.executeAsync(`
        const done = arguments[0];
        const shell = window.__QUARRIN_SHELL__;
        for (let i = 0; i < 300; i++) shell.unregisterCallback(shell.transformCallback(() => {}));
        const channel = new shell.Channel(() => {});
        shell.invoke('hold_channel', { channel }).then(() => done(channel.id));`);
      await driver.request('POST', driver.s('/refresh'), {});
      await waitForBridge();
      await driver.execute(`
        window.__hits = [];
        for (let i = 0; i < ${id + 50}; i++) window.__QUARRIN_SHELL__.transformCallback((v) => window.__hits.push(v));`);
      // The program sends on the old page's channel now, with the new page's callbacks in place.
      expectEqual(await releaseChannels(), 1, 'messages sent');
      expectEqual(await driver.execute('return window.__hits;'), [], 'callbacks of the new page');
    });

    await check("calls held behind the picker when the page reloads are dropped, not served to the new page", async () => {
      // The old page: a call that keeps the picker open until the test lets it go (past the reload
      // and the new page's callbacks), and behind it calls whose replies, served with the new
      // page, would settle callbacks of the new page. The page posts its calls before this
      // script's result, on the same connection to the program, so they are with the program
      // (waiting behind the open picker) before the reload is asked for.
      const release = join(scratch, 'release-the-hold');
      rmSync(release, { force: true });
      const last = await driver.execute(`
        const shell = window.__QUARRIN_SHELL__;
        shell.invoke('hold', { until: arguments[0] });
        for (let i = 0; i < 5; i++) shell.invoke('echo', { text: 'old page' });
        shell.listen('e2e-event', () => {});
        return shell.transformCallback(() => {});`, [release]);
      await driver.request('POST', driver.s('/refresh'), {});
      await waitForBridge();
      // The new page makes callbacks up to past the old page's last one.
      await driver.execute(`
        window.__hits = [];
        for (let i = 0; i < arguments[0] + 50; i++) window.__QUARRIN_SHELL__.transformCallback((v) => window.__hits.push(v));`, [last]);
      writeFileSync(release, '');
      // The new page's call waits behind the old page's ones: once it is answered, they have
      // been dropped (or served).
      expectEqual(await invoke('echo', { text: 'new page' }), { ok: true, value: { text: 'new page' } }, 'echo');
      expectEqual(await driver.execute('return window.__hits;'), [], 'callbacks of the new page');
    });

    await check("a program command's channel message for a reloaded page does not reach the new page's channel of the same id", async () => {
      const id = await driver.executeAsync(`
        const done = arguments[0];
        const shell = window.__QUARRIN_SHELL__;
        for (let i = 0; i < 300; i++) shell.unregisterCallback(shell.transformCallback(() => {}));
        const channel = new shell.Channel(() => {});
        shell.invoke('hold_channel', { channel }).then(() => done(channel.id));`);
      await driver.request('POST', driver.s('/refresh'), {});
      await waitForBridge();
      // The new page's channel takes the same id and is passed to a program command too.
      await channelOfTheSameId(id);
      expectEqual(await releaseChannels(), 1, 'messages sent');
      expectEqual(await driver.execute('return window.__messages;'), [], "messages on the new page's channel");
      // A channel of the page that is loaded still gets its messages.
      const fresh = await driver.executeAsync(`
        const done = arguments[0];
        const shell = window.__QUARRIN_SHELL__;
        const channel = new shell.Channel((m) => done(m));
        shell.invoke('hold_channel', { channel }).then(() => shell.invoke('release_channels'));`);
      expectEqual(fresh, { stale: true }, 'message of the loaded page');
    });

    await check('an update download on the loaded page reports Started, Progress and Finished on its channel; its closed handle is gone', async () => {
      releases.serveAtOnce();
      const outcome = await driver.executeAsync(`
        const done = arguments[0];
        const shell = window.__QUARRIN_SHELL__;
        const messages = [];
        let finished, downloaded;
        const both = new Promise((resolve) => {
          finished = resolve;
        });
        shell.invoke('plugin:updater|check', { timeout: 30000 }).then(async (update) => {
          const channel = new shell.Channel((m) => {
            messages.push(m);
            if (m.event === 'Finished') finished();
          });
          downloaded = await shell.invoke('plugin:updater|download', { onEvent: channel, rid: update.rid, timeout: 60000 });
          await both;
          const closed = await shell.invoke('plugin:resources|close', { rid: update.rid });
          const after = await shell.invoke('plugin:updater|download', { onEvent: channel, rid: update.rid }).then(
            () => 'answered', (e) => String(e));
          const again = await shell.invoke('plugin:resources|close', { rid: update.rid }).then(() => 'answered', (e) => String(e));
          done({ version: update.version, rid: update.rid, messages, downloaded, closed, after, again });
        }).catch((e) => done({ error: String(e) }));`);
      if (outcome.error) throw new Error(outcome.error);
      expectEqual([outcome.version, outcome.downloaded, outcome.closed], ['99.0.0', null, null], 'check, download, close');
      const { messages, rid } = outcome;
      expectEqual(messages[0], { event: 'Started', data: { contentLength: releases.size } }, 'first message');
      expectEqual(messages.at(-1), { event: 'Finished' }, 'last message');
      const pieces = messages.slice(1, -1);
      if (pieces.length === 0 || pieces.some((m) => m.event !== 'Progress')) throw new Error(`messages ${JSON.stringify(messages)}`);
      expectEqual(pieces.reduce((sum, m) => sum + m.data.chunkLength, 0), releases.size, 'bytes reported');
      expectEqual(outcome.after, `the update handle ${rid} is unknown or was released`, 'a download of the closed handle');
      expectEqual(outcome.again, `resource id ${rid} is invalid`, 'a second close');
    });

    await check("an update download's progress for a page that has since reloaded does not reach the new page's channel of the same id", async () => {
      const BUSY = 'this update is being downloaded or installed already';
      const NO_CHANNEL = 'command download missing required key onEvent';
      releases.hold();
      // The old page: a download whose installer the server holds back, reporting on a channel of
      // a high id.
      const old = await driver.executeAsync(`
        const done = arguments[0];
        const shell = window.__QUARRIN_SHELL__;
        for (let i = 0; i < 300; i++) shell.unregisterCallback(shell.transformCallback(() => {}));
        shell.invoke('plugin:updater|check', { timeout: 30000 }).then((update) => {
          const channel = new shell.Channel(() => {});
          shell.invoke('plugin:updater|download', { onEvent: channel, rid: update.rid, timeout: 600000 });
          done({ id: channel.id, rid: update.rid });
        }, (e) => done(String(e)));`);
      if (typeof old?.id !== 'number') throw new Error(`check: ${JSON.stringify(old)}`);
      await releases.waitForHeld(1);  // the download is under way, its body held
      await driver.request('POST', driver.s('/refresh'), {});
      await waitForBridge();
      // The new page's channel takes the same id and listens.
      await channelOfTheSameId(old.id);
      // Now the old download gets its installer and reports its progress.
      await releases.release(1);
      // Its handle (the shell's, not the page's) is busy until the download has sent its last
      // message: a download of it without a channel is refused as busy until then, and for the
      // missing channel after. That answer comes after whatever the old download sent.
      await until("the old page's download to end", async () => {
        const probe = await invoke('plugin:updater|download', { rid: old.rid });
        if (probe.ok || ![BUSY, NO_CHANNEL].includes(probe.error)) throw new Error(`a download without a channel: ${JSON.stringify(probe)}`);
        return probe.error === NO_CHANNEL;
      });
      expectEqual(await driver.execute('return window.__messages;'), [], "messages on the new page's channel");
      // The page that is loaded still gets the messages of its own download.
      releases.serveAtOnce();
      const fresh = await driver.executeAsync(`
        const done = arguments[0];
        const shell = window.__QUARRIN_SHELL__;
        shell.invoke('plugin:updater|check', { timeout: 30000 }).then((update) => {
          const channel = new shell.Channel((m) => { if (m.event === 'Finished') done(m); });
          return shell.invoke('plugin:updater|download', { onEvent: channel, rid: update.rid, timeout: 60000 });
        }).catch((e) => done(String(e)));`);
      expectEqual(fresh, { event: 'Finished' }, "the loaded page's own download");
    });

    await check('memory stays bounded and calls are answered while a command prints ten million lines', async () => {
      // The lines go out as "command-output", which the interface's terminal takes as well. Three
      // million here; E2E_FLOOD_LINES=1e7 for the full measure by hand. The flood runs until its
      // last line is in, at the machine's pace; it fails when no line came for a minute.
      const lines = Number(process.env.E2E_FLOOD_LINES || 3e6);
      await driver.execute(`
        const shell = window.__QUARRIN_SHELL__;
        window.__flood = { count: 0, wrong: 0, done: false };
        shell.listen('command-output', (e) => {
          const flood = window.__flood;
          if (Number(e.payload.line) !== ++flood.count) flood.wrong++;
        }).then(() => shell.invoke('print_lines', { count: arguments[0] })).then(
          () => { window.__flood.done = true; }, (e) => { window.__flood.error = String(e); });`, [lines]);
      const tree = () => processTree(driver.process.pid).filter((pid) => pid !== driver.process.pid);
      // The program's own processes (where undelivered events would pile up), apart from the
      // engine's.
      const own = (pids) => pids.filter((pid) => !commandName(pid).startsWith('WebKit'));
      const baseline = allocatedMegabytes(tree());
      const ownBaseline = allocatedMegabytes(own(tree()));
      let peak = baseline;
      let ownPeak = ownBaseline;
      let slowest = 0;
      let flood;
      const started = Date.now();
      let progress = { count: -1, at: started };
      for (;;) {
        await sleep(500);
        const pids = tree();
        peak = Math.max(peak, allocatedMegabytes(pids));
        ownPeak = Math.max(ownPeak, allocatedMegabytes(own(pids)));
        // A call made meanwhile, timed in the page.
        const answered = await driver.executeAsync(`
          const done = arguments[0];
          const start = performance.now();
          window.__QUARRIN_SHELL__.invoke('echo', { n: 1 }).then(() => done(performance.now() - start), (e) => done(String(e)));`);
        if (typeof answered !== 'number') throw new Error(`echo during the flood: ${answered}`);
        slowest = Math.max(slowest, answered);
        flood = await driver.execute('return window.__flood;');
        if (flood.done || flood.error) break;
        if (flood.count !== progress.count) progress = { count: flood.count, at: Date.now() };
        if (Date.now() - progress.at > 60000) throw new Error(`no line came for a minute, after ${flood.count} of ${lines}`);
      }
      console.log(`  ${lines} lines in ${((Date.now() - started) / 1000).toFixed(0)} s: all processes ${baseline.toFixed(0)} MB before, ` +
        `${peak.toFixed(0)} MB at the peak (+${(peak - baseline).toFixed(0)} MB); the program alone ${ownBaseline.toFixed(0)} MB, ` +
        `${ownPeak.toFixed(0)} MB; slowest call meanwhile ${slowest.toFixed(0)} ms`);
      if (flood.error) throw new Error(flood.error);
      expectEqual([flood.done, flood.count, flood.wrong], [true, lines, 0], 'lines delivered in order');
      // Bounds well above the figures (a busy machine swings the engine's heap with its collector's
      // timing): rebuilding the terminal's text for every line took about a gigabyte more, and
      // calls waited behind the whole flood.
      if (ownPeak - ownBaseline > 50) throw new Error(`the program's memory grew by ${(ownPeak - ownBaseline).toFixed(0)} MB`);
      if (peak - baseline > 400) throw new Error(`memory grew by ${(peak - baseline).toFixed(0)} MB`);
      if (slowest > 5000) throw new Error(`a call took ${slowest.toFixed(0)} ms to be answered`);
    });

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

    // Each listener's payloads against the page's own reading of the texts that were accepted:
    // the same values (-0 and all), each listener its own copy, in order, nothing else.
    const COMPARE_PAYLOADS = `
      const same = (a, b) => {
        if (typeof a !== 'object' || a === null || typeof b !== 'object' || b === null) return Object.is(a, b);
        if (Array.isArray(a) !== Array.isArray(b)) return false;
        const keys = Object.keys(a);
        if (keys.length !== Object.keys(b).length) return false;
        for (const k of keys) if (!same(a[k], b[k])) return false;
        return true;
      };
      const compare = (texts, outcomes, received) => {
        const wanted = texts.filter((_, i) => outcomes[i] === null).map((t) => JSON.parse(t));
        if (received.length !== wanted.length) return 'received ' + received.length + ' of ' + wanted.length;
        const wrong = wanted.findIndex((w, i) => !same(received[i], w));
        return wrong < 0 ? 'ok' : 'payload ' + wrong + ' differs';
      };`;

    await check('payloads of every kind reach each of two listeners once, in order and as written, and a payload the page could not read is refused', async () => {
      const deep = '['.repeat(4000) + '{"d":' + '1'.padEnd(30, '0') + '}' + ']'.repeat(4000);
      const texts = [
        '{"s":"a\\u0001b\\u0000c\\"\\\\ \\u0001"}', '"\u2028\u2029\u0085"', ' \n\t[1,\r\n2 ,{ "a" : [ ] } ]\n ', '-0',
        '5e-324', '1.7976931348623157e308', '18446744073709551615', '-9223372036854775808', '1E+2', '1e-400',
        '"\\ud83d\\ude00 \u00e9 \u{1F600}"', '{"a":1,"a":2}', '{"__proto__":{"x":1}}', deep,
        '"' + 'ab\\n\u00e9'.repeat(500000) + '"', '\uFEFF{}', '{"after":"the refused one"}', '1.7976931348623159e308', 'null',
      ];
      const outcome = await driver.executeAsync(COMPARE_PAYLOADS + `
        const [texts, done] = arguments;
        const shell = window.__QUARRIN_SHELL__;
        const first = [], second = [];
        const stops = [];
        shell.listen('e2e-texts', (e) => {
          first.push(e.payload);
          if (typeof e.payload === 'object' && e.payload !== null) e.payload.touched = true;
        }).then((stop) => {
          stops.push(stop);
          return shell.listen('e2e-texts', (e) => second.push(e.payload));
        }).then((stop) => {
          stops.push(stop);
          return shell.invoke('emit_texts', { texts });
        }).then((outcomes) => {
          for (const p of first) if (typeof p === 'object' && p !== null) delete p.touched;
          const result = { outcomes, first: compare(texts, outcomes, first), second: compare(texts, outcomes, second) };
          return Promise.all(stops.map((stop) => stop())).then(() => done(result));
        }).catch((e) => done({ error: String(e) }));`, [texts]);
      if (outcome.error) throw new Error(outcome.error);
      const refused = 'the payload of event e2e-texts is not valid JSON';
      expectEqual(outcome.outcomes, texts.map((t) => (t.startsWith('\uFEFF') || t.endsWith('59e308') ? refused : null)),
        'what each emit returned');
      expectEqual([outcome.first, outcome.second], ['ok', 'ok'], 'the payloads of each listener');
    });

    await check('a listener gets the events sent after its listen even when they reach the page with its reply', async () => {
      // A busy page (a slow listener of a long burst) takes the reply of each listen in one batch
      // with the events that the program emitted right after it.
      const outcome = await driver.executeAsync(`
        const done = arguments[0];
        const shell = window.__QUARRIN_SHELL__;
        const got = [];
        const stops = [];
        let sink = 0;
        shell.listen('e2e-burst', () => { for (let i = 0; i < 20000; i++) sink += i % 7; })
          .then((stop) => {
            stops.push(stop);
            const burst = shell.invoke('emit_burst', { count: 20000 });
            const rounds = [];
            for (let r = 0; r < 20; r++) {
              got.push(0);
              const event = 'e2e-late-' + r;
              rounds.push(shell.listen(event, () => got[r]++).then((stop) => stops.push(stop)));
              // Half the rounds emit from a worker thread of the program, half through the page's
              // own emit, served on the main thread after the listen.
              if (r % 2 === 0) {
                rounds.push(shell.invoke('emit_texts', { event, texts: Array.from({ length: 50 }, (_, n) => String(n)) }));
              } else {
                for (let n = 0; n < 50; n++) rounds.push(shell.invoke('plugin:event|emit', { event, payload: n }));
              }
            }
            return Promise.all([burst, ...rounds]);
          })
          .then(() => shell.invoke('echo', {}))
          .then(() => Promise.all(stops.map((stop) => stop())))
          .then(() => done({ got, sink: sink > 0 }), (e) => done({ error: String(e) }));`);
      if (outcome.error) throw new Error(outcome.error);
      expectEqual(outcome.got, Array(20).fill(50), 'events of each late listener');
    });

    await check('events of two threads at once, with a listener added and one removed meanwhile, reach each listener once and in each thread\'s order', async () => {
      const count = 40000;
      const textsOf = (thread) => Array.from({ length: count }, (_, n) => `{"t":${thread},"n":${n}}`);
      const outcome = await driver.executeAsync(`
        const [count, a, b, done] = arguments;
        const shell = window.__QUARRIN_SHELL__;
        const early = [], late = [];
        let stopEarly = null, stopLate = null, lateAsked = false, earlyStopped = false, afterStop = 0;
        const next = { early: [0, 0], late: [null, null] };
        const wrong = [];
        const see = (seen, which, p) => {
          seen.push(p);
          const expected = next[which][p.t];
          if (expected !== null && p.n !== expected) wrong.push(which + ' ' + p.t + ':' + p.n + ' after ' + expected);
          next[which][p.t] = p.n + 1;
        };
        shell.listen('e2e-texts', (e) => {
          if (earlyStopped) afterStop++;
          see(early, 'early', e.payload);
          if (early.length === 3000 && !lateAsked) {
            lateAsked = true;
            shell.listen('e2e-texts', (e2) => see(late, 'late', e2.payload)).then((stop) => { stopLate = stop; });
          }
          if (early.length === 15000 && stopEarly) { earlyStopped = true; stopEarly(); }
        }).then((stop) => {
          stopEarly = stop;
          return Promise.all([shell.invoke('emit_texts', { texts: a }), shell.invoke('emit_texts', { texts: b }),
            shell.invoke('echo', { between: true })]);
        }).then(([fromA, fromB, echoed]) => {
          const lastLate = next.late;
          const result = { early: early.length, afterStop, late: late.length, lastLate, wrong: wrong.slice(0, 5),
            refused: [...fromA, ...fromB].filter((o) => o !== null).length, echoed };
          return (stopLate ? stopLate() : Promise.resolve()).then(() => done(result));
        }).catch((e) => done({ error: String(e) }));`, [count, textsOf(0), textsOf(1)]);
      if (outcome.error) throw new Error(outcome.error);
      expectEqual([outcome.refused, outcome.wrong, outcome.echoed], [0, [], { between: true }], 'emits, order, the reply between');
      expectEqual([outcome.early, outcome.afterStop], [15000, 0], 'the listener removed after 15000 events');
      // The late listener missed only what came before it (of a thread that was done by then, it
      // may have seen nothing), and got everything after.
      if (outcome.late === 0 || outcome.lastLate.some((n) => n !== null && n !== count)) {
        throw new Error(`the late listener got ${outcome.late}, the last of each thread before ${outcome.lastLate}`);
      }
    });
  }

  await check('alert and confirm open nothing and answer at once', async () => {
    const answers = await driver.execute("return [window.alert('x'), window.confirm('y')];");
    expectEqual(answers, [null, false], 'answers');
  });

  await check('an injected inline script does not run', async () => {
    // An inline script that may run does so as it is inserted; a refused one is reported.
    const outcome = await driver.executeAsync(`
      const done = arguments[0];
      const ran = () => window.__inlineRan === true;
      document.addEventListener('securitypolicyviolation', (e) => done({ ran: ran(), violation: e.violatedDirective }), { once: true });
      setTimeout(() => done({ ran: ran(), violation: null }), 60000);
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(s);`);
    expectEqual(outcome.ran, false, 'inline script ran');
    if (!String(outcome.violation).startsWith('script-src')) throw new Error(`violation ${outcome.violation}`);
  });

  await check('a navigation to another page of our origin is refused', async () => {
    const before = await driver.url();
    for (const target of ['/some/route', '/index.html?x=1', 'quarrin://localhost/assets/']) {
      await driver.execute(`window.__marker = 'still here'; location.href = arguments[0];`, [target]);
      const decision = await decisionOn(new URL(target, before).href);
      expectEqual(decision.used, false, `the navigation to ${target} allowed`);
      expectEqual(await driver.url(), before, `url after ${target}`);
      expectEqual(await driver.execute('return window.__marker;'), 'still here', `page kept after ${target}`);
    }
  });

  await check('a navigation to another origin is refused', async () => {
    const before = await driver.url();
    await driver.execute("window.__marker = 'still here'; location.href = 'https://example.invalid/';");
    expectEqual((await decisionOn('https://example.invalid/')).used, false, 'the navigation allowed');
    expectEqual(await driver.url(), before, 'url');
    expectEqual(await driver.execute('return window.__marker;'), 'still here', 'page kept');
    // window.open answers at once: a window, or null when none was made.
    expectEqual(await driver.execute("return window.open('https://example.invalid/', '_blank') === null;"), true, 'window.open refused');
    const handles = await driver.request('GET', driver.s('/window/handles'));
    expectEqual(handles.length, 1, 'windows');
  });
  if (mode === 'app') {
    await check('every folder the program creates is inside its own folders, at mode 0700', async () => {
      // A start of its own, without the driver (whose session keeps no data), under a fresh HOME.
      const home = join(scratch, 'home');
      mkdirSync(home);
      const ownEnv = { ...process.env, HOME: home };
      for (const name of ['XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_CONFIG_HOME', 'XDG_STATE_HOME']) delete ownEnv[name];
      if (!options.painted) throw new Error('no --painted program to look at the window with');
      const app = spawn(binary, [], { env: ownEnv, stdio: 'ignore' });
      const exited = new Promise((resolve) => app.once('exit', resolve));
      const data = join(home, '.local', 'share', 'com.quarrin.desktop');
      try {
        // Its store open and its window showing the page: what the start and the page's first
        // load make is made by then.
        await until('the program to open its store', () => existsSync(join(data, 'quarrin.db')));
        await until("the program's window to show the page", () => spawnSync(options.painted, [String(app.pid)]).status === 0);
      } finally {
        app.kill();
        await exited;
      }
      const own = [data, join(home, '.cache', 'com.quarrin.desktop')];
      const wrong = [];
      const walk = (dir) => {
        for (const entry of readdirSync(dir, { withFileTypes: true })) {
          if (!entry.isDirectory()) continue;
          const path = join(dir, entry.name);
          const mode = statSync(path).mode & 0o777;
          const placed = own.some((o) => path === o || path.startsWith(o + '/') || o.startsWith(path + '/'));
          if (!placed || mode !== 0o700) wrong.push(`${path.slice(home.length)} ${mode.toString(8)}`);
          walk(path);
        }
      };
      walk(home);
      expectEqual(wrong, [], 'folders');
    });
  }

  if (mode === 'shell') {
    // Last: the text field's menu is really shown, and holds the pointer while it is open.
    await check('after a reload, a right click on a text field shows only the text-editing entries, and on the page itself no menu', async () => {
      // The clicks are the display server's own (XTEST): the engine opens no context menu for the
      // driver's simulated input, so a right click through WebDriver actions would show nothing.
      if (!options.pointer) throw new Error('no --pointer program to click with');
      const rightClick = async (selector) => {
        const [x, y] = await driver.execute(`
          const box = document.querySelector(arguments[0]).getBoundingClientRect();
          return [Math.round(window.screenX + box.left + box.width / 2), Math.round(window.screenY + box.top + box.height / 2)];`,
        [selector]);
        execFileSync(options.pointer, [String(x), String(y), '3']);
      };
      await driver.request('POST', driver.s('/refresh'), {});
      await waitForBridge();
      await driver.execute(`
        const field = document.createElement('textarea');
        field.id = 'e2e-menu-field';
        field.value = 'some words';
        const plain = document.createElement('p');
        plain.id = 'e2e-menu-plain';
        plain.textContent = 'plain words of the page';
        for (const [element, top] of [[field, 60], [plain, 260]]) {
          Object.assign(element.style, { position: 'fixed', left: '60px', top: top + 'px', width: '320px', height: '90px',
            margin: '0', zIndex: '2147483647', background: 'white', color: 'black' });
        }
        document.body.append(field, plain);`);
      const menus = () => logLines(env.QUARRIN_AUTOMATION_CONTEXT_MENU_LOG);
      const nextMenu = (count, where) => until(`a context menu recorded for a right click on ${where}`, () => menus()[count]);
      const kept = new Set(['cut', 'copy', 'paste', 'select-all', 'spelling-guess', 'no-guesses-found', 'ignore-spelling',
        'learn-spelling', 'ignore-grammar', 'separator']);
      const before = menus().length;
      await rightClick('#e2e-menu-plain');
      const page = await nextMenu(before, 'the page');
      expectEqual(page.shown, [], `the menu shown on the page (offered ${JSON.stringify(page.offered)})`);
      await rightClick('#e2e-menu-field');
      const field = await nextMenu(before + 1, 'the text field');
      if (!field.offered.some((entry) => !kept.has(entry))) {
        throw new Error(`the text field's menu offered nothing to remove: ${JSON.stringify(field.offered)}`);
      }
      const wrong = field.shown.filter((entry) => !kept.has(entry));
      if (wrong.length || !field.shown.includes('paste') || !field.shown.includes('select-all')) {
        throw new Error(`the text field's menu shows ${JSON.stringify(field.shown)} (offered ${JSON.stringify(field.offered)})`);
      }
      execFileSync(options.pointer, ['1900', '1060', '1']);  // a click outside closes the menu
    });
  }
} catch (e) {
  checks.fail('session', e);
} finally {
  if (driver) await driver.quit();
  releases?.stop();
  rmSync(scratch, { recursive: true, force: true });
}

checks.exit();
