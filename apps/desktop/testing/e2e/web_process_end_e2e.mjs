// The window after its web process ended (killed, as the system does to a process that takes too
// much memory): the program loads the page again in a new one, and the page learns the running
// tasks and the requests they wait for, as on any start. Killed while one task waits for its
// second approval (its first answered before) and another runs: the page comes back with the
// waiting request, and only it; the answer reaches the task, which goes on to its end; the
// running task is stopped from its session. A web process that keeps ending is given up on after
// a bounded number of restarts, with a text in the window instead of the page.
// The test starts the program itself (with --automation) and drives it through WebKitWebDriver
// started --target at it: the driver ends its session when the page's web process ends, and a new
// session drives the same window.
// Usage: node web_process_end_e2e.mjs --binary <quarrin> [--driver <WebKitWebDriver>]
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { ENTER, StandInService, enterOwnNetwork, expectEqual, pageOf, signInThroughForm } from './stand_in_window.mjs';
import { Checks, Driver, commandLineOptions, commandName, exitUnlessTheWindowCanRun, freePort, processTree, until } from './webdriver.mjs';

const options = commandLineOptions();
const driverPath = options.driver || '/usr/bin/WebKitWebDriver';
exitUnlessTheWindowCanRun(options.binary, driverPath);
enterOwnNetwork();

// The window's budget: this many restarts within five minutes, then the text.
const RESTARTS = 4;
const RESTARTED = "shell: the page's web process ended; loading the page again";
const GIVEN_UP = "shell: the page's web process ended 5 times within 300 s; the window no longer loads the page";

// Runs `invoke(command, args)` in the page: {ok, value} or {ok: false, error}.
const INVOKE = `
  const [command, args, done] = arguments;
  window.__QUARRIN_SHELL__.invoke(command, args).then(
    (value) => done({ ok: true, value }),
    (error) => done({ ok: false, error: String(error) }));`;

const scratch = mkdtempSync(join(tmpdir(), 'quarrin-web-process-e2e-'));
const projectDir = realpathSync(scratch) + '/project';
mkdirSync(projectDir);
writeFileSync(join(projectDir, 'package.json'), '{}\n');
const inspector = `127.0.0.1:${await freePort()}`;
const env = {
  ...process.env,
  XDG_DATA_HOME: join(scratch, 'data'),
  QUARRIN_AUTOMATION_PICK_FOLDER: projectDir,
  // Where the program waits for the driver's sessions.
  WEBKIT_INSPECTOR_SERVER: inspector,
};
const user = { email: 'first@example.com', password: 'first-password' };
const service = new StandInService();
const checks = new Checks();
const check = (name, body) => checks.check(name, body);
let app;
let driver;
let page;
// The program's standard error, line by line.
const errorLines = [];

const webProcesses = () => processTree(app.pid).filter((pid) => commandName(pid).startsWith('WebKitWebProc'));
const linesOf = (text) => errorLines.filter((line) => line === text).length;
const connectionsOf = async () => service.connections();
const toolResults = async (connection) => (await connectionsOf())[connection].received.filter((m) => m.type === 'tool.result');
const shownPath = () => page.text('.approval-card .approval-field dd');

// Whether something accepts a connection at host:port.
function accepts(address) {
  const [host, port] = address.split(':');
  return new Promise((resolve) => {
    const socket = connect({ host, port: Number(port) });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// `promise`, or a failure once it has not settled in `ms` (a driver request that never answers).
function within(ms, promise) {
  let timer;
  const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`no answer in ${ms} ms`)), ms)));
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// A driver session with the window in which the page shows its interface. The driver ends its
// session when it notices that the page's web process ended, which may be after a new session
// was made: a session that no longer answers (or does not answer at all) is made anew.
async function attach() {
  let seen = null;
  await until('the interface in a driver session', async () => {
    try {
      seen = await within(20000, driver.execute("return [location.href, document.readyState, document.querySelector('#root')?.children.length];"));
    } catch (e) {
      seen = e.message;
      await within(20000, driver.attachSession()).catch((error) => (seen = error.message));
      return false;
    }
    return within(20000, page.present('.auth-shell, .app-shell')).catch(() => false);
  }, 120000).catch((e) => {
    throw new Error(`${e.message}; the page: ${JSON.stringify(seen)}`);
  });
}

// Kills the page's one web process: its pid, and how many restarts the program had reported.
async function killWebProcess() {
  const [web] = await until('one web process', () => (webProcesses().length === 1 ? webProcesses() : null));
  const restarts = linesOf(RESTARTED);
  process.kill(web, 'SIGKILL');
  return { web, restarts };
}

async function openNewSession() {
  await page.clickOn('button[title="新建会话"]');
  await until('the new session', async () => (await page.text('.workspace-header h2')) === '新任务');
}

try {
  await service.start();
  await service.register(user);
  app = spawn(options.binary, ['--automation'], { env, stdio: ['ignore', 'inherit', 'pipe'] });
  let pendingError = '';
  app.stderr.on('data', (chunk) => {
    if (process.env.E2E_VERBOSE) process.stderr.write(chunk);
    pendingError += chunk;
    const lines = pendingError.split('\n');
    pendingError = lines.pop();
    errorLines.push(...lines);
  });
  await until('the program waiting for the driver', () => accepts(inspector));
  driver = await Driver.start(driverPath, env, [`--target=${inspector}`, '--replace-on-new-session']);
  page = pageOf(driver);
  await attach();

  // The task that runs until it is stopped, in the older session; then the task that asks twice,
  // in the newer one, the first answered before the kill.
  let running, asking;
  await check('a task that runs and a task that waits for its second approval', async () => {
    await signInThroughForm(page, user);
    await page.clickOn('button[title="选择本地项目"]');
    await until('the open project', async () => (await page.text('.project-row.active strong')) === 'project');

    await openNewSession();
    // Once signalled it floods the page with events, so that the web process is killed while
    // deliveries are on their way to it.
    await service.scriptTask([
      { expect: 'task.start' },
      { send: { type: 'assistant.delta', payload: { text: 'working', cumulative: false } } },
      { waitForSignal: 'flood' },
      { flood: { count: 20000, type: 'assistant.delta', payload: { text: '.', cumulative: false } } },
      { expect: 'task.stop', timeoutMs: 600000 },
    ]);
    await page.typeInto('.composer textarea', `keep going${ENTER}`);
    await until('the running task at the service', async () => (await connectionsOf())[0]?.received.some((m) => m.type === 'task.start'));
    await until('its streamed answer', async () => (await page.text('.message.streaming .markdown')) === 'working');
    running = 0;

    const write = (callId, path) => [
      { send: { type: 'tool.requested', payload: { callId, name: 'write_file', arguments: { path, content: callId } } } },
      { expect: 'tool.result', timeoutMs: 600000 },
    ];
    await openNewSession();
    await service.scriptTask([{ expect: 'task.start' }, ...write('before', 'before.txt'), ...write('after', 'after.txt'), { send: { type: 'task.completed', payload: {} } }]);
    await page.typeInto('.composer textarea', `write twice${ENTER}`);
    asking = 1;
    await until('the first request', async () => (await shownPath()) === 'before.txt');
    await page.clickOn('.approval-actions button:nth-child(2)'); // "仅本次允许"
    await until('the first file', () => existsSync(join(projectDir, 'before.txt')));
    await until('the second request', async () => (await shownPath()) === 'after.txt');
  });

  let firstKill;
  await check('after its web process was killed amid a flood of events, the page comes back with the waiting request alone, and the answer reaches its task', async () => {
    await driver.executeAsync(`
      const done = arguments[0];
      window.__flooded = 0;
      window.__QUARRIN_SHELL__.listen('agent-event', (e) => { if (e.payload.payload?.text === '.') window.__flooded += 1; }).then(() => done());`);
    await service.signal('flood');
    await until('the flood reaching the page', async () => (await driver.execute('return window.__flooded;')) >= 200);
    firstKill = Date.now();
    const { web, restarts } = await killWebProcess();
    await until('the page loaded again', () => linesOf(RESTARTED) === restarts + 1);
    await until('a new web process', () => webProcesses().some((pid) => pid !== web));
    await attach();
    await until('the workspace of the kept sign-in', () => page.present('.app-shell'));
    await until('the waiting request', async () => (await shownPath()) === 'after.txt');
    // What the page learnt: both tasks run, one waits for its second request only.
    const listed = (await driver.executeAsync(INVOKE, ['list_running_tasks', {}])).value;
    const starts = await Promise.all([running, asking].map(async (c) => (await connectionsOf())[c].received.find((m) => m.type === 'task.start').taskId));
    expectEqual(listed.map((task) => [task.taskId, task.status, task.approvals.map((request) => request.callId)]),
      [[starts[0], 'running', []], [starts[1], 'running', ['after']]], 'the running tasks');

    await page.clickOn('.approval-actions button:nth-child(2)'); // "仅本次允许"
    await until('the dialog to close', async () => !(await page.present('.approval-card')));
    await until('the second file', () => existsSync(join(projectDir, 'after.txt')));
    await until('the asking task to end at the service', async () => (await connectionsOf())[asking].scriptDone);
    expectEqual((await toolResults(asking)).map((m) => [m.payload.callId, m.payload.ok]), [['before', true], ['after', true]], 'its tool results');
    expectEqual(readFileSync(join(projectDir, 'after.txt'), 'utf8'), 'after', 'the second file');
    // Answered once: a second answer reaches nothing.
    expectEqual(await driver.executeAsync(INVOKE, ['respond_approval', { callId: 'after', decision: 'once', taskId: starts[1] }]),
      { ok: true, value: false }, 'a second answer');
  });

  await check('the running task is stopped from its session, which the page lists as before', async () => {
    await page.clickOn('.project-row');
    await until('both sessions', async () => (await driver.execute("return document.querySelectorAll('.session-list button').length;")) === 2);
    // The older session, second in the list.
    await page.clickOn('.session-list button:nth-child(2)');
    await until('its running task', async () => (await page.text('.status-pill')) === 'Agent 运行中');
    await page.clickOn('.stop-button');
    await until('task.stop at the running task', async () => (await connectionsOf())[running].received.some((m) => m.type === 'task.stop'));
    await until('its end', async () => (await page.text('.status-pill')) === '就绪');
    // Its run is over soon after its end reached the page.
    await until('no running task', async () => (await driver.executeAsync(INVOKE, ['list_running_tasks', {}])).value.length === 0);
  });

  await check(`a web process that keeps ending: the page is loaded again ${RESTARTS} times, then the window says so`, async () => {
    for (let restart = 2; restart <= RESTARTS; restart += 1) {
      const { web, restarts } = await killWebProcess();
      await until(`restart ${restart}`, () => linesOf(RESTARTED) === restarts + 1);
      await until('a new web process', () => webProcesses().some((pid) => pid !== web));
      await attach();
    }
    expectEqual(linesOf(RESTARTED), RESTARTS, 'restarts');
    await killWebProcess();
    await until('the window giving up', () => linesOf(GIVEN_UP) === 1);
    // The budget counts the ends within five minutes: the kills must fall well inside them.
    console.log(`# the five ends came within ${((Date.now() - firstKill) / 1000).toFixed(1)} s`);
    expectEqual(linesOf(RESTARTED), RESTARTS, 'restarts');
    expectEqual(app.exitCode, null, "the program's exit status (it runs on)");
  });
} catch (e) {
  checks.fail('session', e);
} finally {
  // The session of a window that gave up on its page may not answer its end.
  if (driver) await within(20000, driver.quit()).catch(() => driver.process.kill());
  if (app && app.exitCode === null && app.signalCode === null) {
    const ended = new Promise((resolve) => app.once('exit', resolve));
    app.kill('SIGKILL');
    await ended;
  }
  service.stop();
  rmSync(scratch, { recursive: true, force: true });
}
checks.exit();
