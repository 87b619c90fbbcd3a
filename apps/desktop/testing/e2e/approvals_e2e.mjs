// Approvals in the real window under Xvfb, driven by WebKitWebDriver against the stand-in agent
// service, with two users and their tasks. User A's task asks after A signed out and B signed
// in: B sees no card, and a script in B's page cannot answer it. B's own task asks under A's call
// id: it is refused at once, with no card; under its own id B's answer runs B's call, never A's.
// A signs in again: A's request is shown, and A's answer reaches A's task. Two tasks of A's ask
// while A is away: both requests show after A's sign-in, and each session stops its own task.
// B's task fails while A's runs: A's task keeps its controls and A sees nothing of B's error.
// A failing check leaves a screenshot.
// Usage: node approvals_e2e.mjs --binary <quarrin> [--driver <WebKitWebDriver>] [--out <folder>]
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { ENTER, StandInService, enterOwnNetwork, expectEqual, pageOf, screenshotOnFailure } from './stand_in_window.mjs';
import { Checks, Driver, commandLineOptions, exitUnlessTheWindowCanRun, until } from './webdriver.mjs';

const options = commandLineOptions();
const binary = options.binary;
const driverPath = options.driver || '/usr/bin/WebKitWebDriver';
const outDir = options.out || join(process.cwd(), 'approvals_e2e');

exitUnlessTheWindowCanRun(binary, driverPath);
enterOwnNetwork();

let driver;
const checks = new Checks(screenshotOnFailure(outDir, () => driver));
const check = (name, body) => checks.check(name, body);

// Runs `invoke(command, args)` in the page: {ok, value} or {ok: false, error}.
const INVOKE = `
  const [command, args, done] = arguments;
  window.__QUARRIN_SHELL__.invoke(command, args).then(
    (value) => done({ ok: true, value }),
    (error) => done({ ok: false, error: String(error) }));`;

const scratch = mkdtempSync(join(tmpdir(), 'quarrin-approvals-e2e-'));
const projectDir = realpathSync(scratch) + '/project';
mkdirSync(projectDir);
writeFileSync(join(projectDir, 'package.json'), '{}\n');
const env = { ...process.env, XDG_DATA_HOME: join(scratch, 'data'), QUARRIN_AUTOMATION_PICK_FOLDER: projectDir };
const userA = { email: 'first@example.com', password: 'first-password' };
const userB = { email: 'second@example.com', password: 'second-password' };
// Both tasks ask under this one call id first, each to write a file of its own connection's
// number (B's then asks under one of its own); with `signal`, only once the test has raised it.
const SHARED_CALL = 'same';
const request = (callId) => [
  { send: { type: 'tool.requested', payload: { callId, name: 'write_file', arguments: { path: 'out-{{n}}.txt', content: 'x' } } } },
  { expect: 'tool.result', timeoutMs: 600000 },
];
const askToWrite = (signal, ...callIds) => [
  { expect: 'task.start' },
  ...(signal ? [{ waitForSignal: signal }] : []),
  ...callIds.flatMap(request),
  { send: { type: 'task.completed', payload: {} } },
];
// A's task asks once A has signed out and B has signed in.
const A_MAY_ASK = 'a-may-ask';

const service = new StandInService();
let page;
// The path that the shown card asks to write: the first field a write_file shows.
const shownPath = () => page.text('.approval-card .approval-field dd');
const toolResults = async (connection) => (await service.connections())[connection].received.filter((m) => m.type === 'tool.result');

async function signIn(user) {
  await until('the sign-in screen', () => page.present('.auth-shell'));
  await page.typeInto('.auth-card input[type=email]', user.email);
  await page.typeInto('.auth-card input[type=password]', user.password);
  await page.clickOn('.auth-card button[type=submit]');
  await until('the workspace', () => page.present('.app-shell'));
  expectEqual(await page.text('.account-row strong'), user.email, 'account');
}

async function signOut() {
  await page.clickOn('button[title="退出登录"]');
  await until('the sign-in screen', () => page.present('.auth-shell'));
}

// Opens the project through the picker and a new session in it.
async function openNewSession() {
  await page.clickOn('button[title="选择本地项目"]');
  await until('the open project', async () => (await page.text('.project-row.active strong')) === 'project');
  await page.clickOn('button[title="新建会话"]');
  await until('the new session', async () => (await page.text('.workspace-header h2')) === '新任务');
}

try {
  await service.start();
  for (const user of [userA, userB]) await service.register(user);
  driver = await Driver.start(driverPath, env);
  page = pageOf(driver);
  await driver.newSession(binary);
  await driver.setTimeouts({ script: 120000 });
  // A listener of the test's own, to know when a request has reached the page and whose it is.
  await until('the page', () => page.present('.auth-shell'));
  await driver.executeAsync(`
    const done = arguments[0];
    window.__approvals = [];
    window.__events = [];
    Promise.all([
      window.__QUARRIN_SHELL__.listen('approval-request', (e) => window.__approvals.push(e.payload)),
      window.__QUARRIN_SHELL__.listen('agent-event', (e) => window.__events.push({ type: e.payload.type, taskId: e.payload.taskId })),
    ]).then(() => done());`);
  const requests = () => driver.execute('return window.__approvals;');
  const eventsOf = (taskId) => driver.execute('return window.__events.filter((e) => e.taskId === arguments[0]).map((e) => e.type);', [taskId]);
  const startOf = async (connection) => (await service.connections())[connection]?.received.find((m) => m.type === 'task.start');

  let requestOfA;
  await check("A's task asks after A signed out and B signed in: B sees no card, and B's page cannot answer it", async () => {
    await signIn(userA);
    await openNewSession();
    await service.scriptTask(askToWrite(A_MAY_ASK, SHARED_CALL));
    await page.typeInto('.composer textarea', `write out-1${ENTER}`);
    // The run takes the access token when it connects: the sign-out waits for the task's start.
    await until("A's task at the service", async () => (await service.connections())[0]?.received.some((m) => m.type === 'task.start'));
    await signOut();
    await signIn(userB);
    expectEqual((await requests()).length, 0, 'requests before B was signed in');
    await service.signal(A_MAY_ASK);
    [requestOfA] = await until("A's request in the page", async () => ((await requests()).length === 1 ? requests() : null));
    expectEqual(requestOfA.callId, SHARED_CALL, 'call id');
    // The interface's listener took the request in the same delivery as the test's (the store
    // decides at once whether it is shown, and the view follows before the next task of the page).
    expectEqual(await page.present('.approval-card'), false, "a card of A's request");
    for (const args of [
      { callId: SHARED_CALL, decision: 'once', taskId: requestOfA.taskId },
      { callId: SHARED_CALL, decision: 'project' },
    ]) {
      expectEqual(await driver.executeAsync(INVOKE, ['respond_approval', args]), { ok: true, value: false }, `respond_approval ${JSON.stringify(args)}`);
    }
    expectEqual(await toolResults(0), [], "an answer at A's task");
    expectEqual(existsSync(join(projectDir, 'out-1.txt')), false, "A's file written");
  });

  await check("B's task asks under A's call id: refused with no card; under its own, B's answer runs B's call, never A's", async () => {
    await openNewSession();
    await service.scriptTask(askToWrite(null, SHARED_CALL, 'own-{{n}}'));
    await page.typeInto('.composer textarea', `write out-2${ENTER}`);
    await until("B's request", () => page.present('.approval-card'));
    expectEqual(await shownPath(), 'out-2.txt', 'the file of the shown request');
    const ofB = (await requests()).at(-1);
    if (ofB.taskId === requestOfA.taskId || ofB.callId !== 'own-2') throw new Error(`not B's own request: ${JSON.stringify(ofB)}`);
    // The request under A's call id asked nothing and was answered at once.
    expectEqual((await requests()).length, 2, 'requests so far');
    const [refused] = await toolResults(1);
    expectEqual([refused.payload.callId, refused.payload.ok, refused.payload.error],
      [SHARED_CALL, false, `call id ${SHARED_CALL} is already used by another call`], 'the refused request');
    await page.clickOn('.approval-actions button:nth-child(2)'); // "仅本次允许"
    await until('the dialog to close', async () => !(await page.present('.approval-card')));
    await until("B's task to end", async () => (await page.text('.status-pill')) === '就绪');
    await until("B's file", () => existsSync(join(projectDir, 'out-2.txt')));
    expectEqual((await toolResults(1)).map((m) => m.payload.ok), [false, true], "B's tool results");
    // An answer sent to A's task as well would show here, or at the latest once A's task has
    // ended (the next check).
    expectEqual(await toolResults(0), [], "an answer at A's task");
    expectEqual(existsSync(join(projectDir, 'out-1.txt')), false, "A's file written");
  });

  await check("A signs in again: A's request is shown, and A's answer reaches A's task", async () => {
    await signOut();
    await signIn(userA);
    await until("A's request", () => page.present('.approval-card'));
    expectEqual(await page.text('.scope-box code'), projectDir, 'project path');
    expectEqual(await shownPath(), 'out-1.txt', 'the file of the shown request');
    await page.clickOn('.approval-actions button:nth-child(1)'); // "拒绝"
    await until('the dialog to close', async () => !(await page.present('.approval-card')));
    // A's task ends after its one tool result: all that ever reached it is there by then.
    await until("A's task to end at the service", async () => (await service.connections())[0].scriptDone);
    const results = await toolResults(0);
    expectEqual(results.map((m) => [m.payload.callId, m.payload.ok, m.payload.error]), [[SHARED_CALL, false, 'Rejected by user']], "A's tool results");
    expectEqual(existsSync(join(projectDir, 'out-1.txt')), false, "A's file written");
    expectEqual(readFileSync(join(projectDir, 'out-2.txt'), 'utf8'), 'x', "B's file");
  });

  await check("A's two tasks ask while A is signed out: after the sign-in both requests show one after another, and each session stops its own task", async () => {
    // Each task asks once A has signed out, then runs until it is stopped; the first asks before
    // the second, so that which request is the oldest is known.
    const askThenRun = (signal) => [
      { expect: 'task.start' },
      { waitForSignal: signal },
      ...request('late-{{n}}'),
      { expect: 'task.stop', timeoutMs: 600000 },
    ];
    const first = (await service.connections()).length;
    const asked = (await requests()).length;
    for (const [text, signal] of [['write late one', 'late-one-may-ask'], ['write late two', 'late-two-may-ask']]) {
      await openNewSession();
      await service.scriptTask(askThenRun(signal));
      const count = (await service.connections()).length + 1;
      await page.typeInto('.composer textarea', `${text}${ENTER}`);
      await until('the task at the service', async () => {
        const connections = await service.connections();
        return connections.length >= count && connections.at(-1).received.some((m) => m.type === 'task.start');
      });
    }
    const [one, two] = [first, first + 1];
    await signOut();
    await service.signal('late-one-may-ask');
    await until('the first request in the page', async () => (await requests()).length === asked + 1);
    await service.signal('late-two-may-ask');
    await until('both requests in the page', async () => (await requests()).length === asked + 2);
    await signIn(userA);
    // The oldest first, then the other; none is lost.
    await until('the first request', async () => (await shownPath()) === `out-${one + 1}.txt`);
    await page.clickOn('.approval-actions button:nth-child(1)'); // "拒绝"
    await until('the second request', async () => (await shownPath()) === `out-${two + 1}.txt`);
    await page.clickOn('.approval-actions button:nth-child(1)'); // "拒绝"
    await until('the dialog to close', async () => !(await page.present('.approval-card')));
    for (const connection of [one, two]) {
      await until(`the answer at task ${connection}`, async () => (await toolResults(connection)).length === 1);
    }
    // Both tasks still run; each of the two newest sessions stops its own.
    await page.clickOn('.project-row');
    for (const [row, connection] of [[2, one], [1, two]]) {
      await page.clickOn(`.session-list button:nth-child(${row})`);
      await until(`session ${row} open`, async () => driver.execute(
        `return document.querySelector('.session-list button:nth-child(${row})')?.classList.contains('active');`));
      await until('its running task', async () => (await page.text('.status-pill')) === 'Agent 运行中');
      await page.clickOn('.stop-button');
      await until('task.stop at its task', async () => (await service.connections())[connection].received.some((m) => m.type === 'task.stop'));
      await until('its end', async () => (await page.text('.status-pill')) === '就绪');
    }
    expectEqual((await service.connections())[two].received.filter((m) => m.type === 'task.stop').length, 1, 'stops at the second task');
  });

  await check("B's task fails while A's task runs: A's task keeps its controls, A sees nothing of B's error, and typing steers A's task", async () => {
    const secret = '/home/second/secret-project';
    await signOut();
    await signIn(userB);
    await openNewSession();
    await service.scriptTask([
      { expect: 'task.start' },
      { waitForSignal: 'theirs-fails' },
      { send: { type: 'task.failed', payload: { error: `failed in ${secret}` } } },
    ]);
    const theirs = (await service.connections()).length;
    await page.typeInto('.composer textarea', `theirs${ENTER}`);
    await until("B's task at the service", () => startOf(theirs));
    await signOut();
    await signIn(userA);
    await openNewSession();
    await service.scriptTask([
      { expect: 'task.start' },
      { waitForSignal: 'mine-goes-on' },
      { send: { type: 'assistant.delta', payload: { text: 'still mine', cumulative: false } } },
      { expect: 'task.stop', timeoutMs: 600000 },
    ]);
    const mine = theirs + 1;
    await page.typeInto('.composer textarea', `mine${ENTER}`);
    await until("A's task at the service", () => startOf(mine));
    await until("A's running task", async () => (await page.text('.status-pill')) === 'Agent 运行中');

    // B's end reaches the page, then an answer of A's task shows: the page has handled B's end.
    await service.signal('theirs-fails');
    const taskOfB = (await startOf(theirs)).taskId;
    await until("B's task.failed in the page", async () => (await eventsOf(taskOfB)).includes('task.failed'));
    await service.signal('mine-goes-on');
    await until("A's answer", async () => (await page.text('.message.streaming .markdown')) === 'still mine');
    expectEqual(await page.text('.status-pill'), 'Agent 运行中', "A's task");
    expectEqual(await page.present('.stop-button'), true, 'a stop button');
    expectEqual(await page.present('.error-banner'), false, 'an error banner');
    expectEqual((await driver.execute('return document.body.textContent;')).includes(secret), false, "B's error text in the page");

    await page.typeInto('.composer textarea', `and this${ENTER}`);
    await until("the steer at A's task", async () => (await service.connections())[mine].received.some((m) => m.type === 'user.steer'));
    expectEqual((await service.connections()).length, mine + 1, 'task connections (a second task of A started)');
    await page.clickOn('.stop-button');
    await until("task.stop at A's task", async () => (await service.connections())[mine].received.some((m) => m.type === 'task.stop'));
    await until('its end', async () => (await page.text('.status-pill')) === '就绪');
  });

  await check('with the project approved, a shell command whose flags the shell splits at a redirection and across a continued line still asks, and the card shows it whole', async () => {
    const victim = join(projectDir, 'victim');
    mkdirSync(victim);
    writeFileSync(join(victim, 'keep.txt'), 'kept\n');
    const command = 'rm -r \\\n  -f>/dev/null victim';
    const projects = await driver.executeAsync(INVOKE, ['list_projects', {}]);
    const projectId = projects.value.find((entry) => entry.path === projectDir).id;
    expectEqual((await driver.executeAsync(INVOKE, ['grant_project_permission', { projectId }])).ok, true, 'the grant');
    await openNewSession();
    await service.scriptTask([
      { expect: 'task.start' },
      { send: { type: 'tool.requested', payload: { callId: 'split-flags', name: 'shell', arguments: { command } } } },
      { expect: 'tool.result', timeoutMs: 600000 },
      { send: { type: 'task.completed', payload: {} } },
    ]);
    const connection = (await service.connections()).length;
    await page.typeInto('.composer textarea', `clean up${ENTER}`);
    await until('the card', () => page.present('.approval-card'));
    expectEqual(await page.text('.approval-card .eyebrow'), '高风险操作', 'eyebrow');
    expectEqual(await page.text('.approval-card .approval-field dd'), 'rm -r \\\\n\n  -f>/dev/null victim', 'the command as shown');
    await page.clickOn('.approval-actions button:nth-child(1)'); // "拒绝"
    await until('the answer at the task', async () => (await toolResults(connection)).length === 1);
    expectEqual((await toolResults(connection))[0].payload.error, 'Rejected by user', 'the answer');
    expectEqual(readFileSync(join(victim, 'keep.txt'), 'utf8'), 'kept\n', 'the folder the command names');
    await until('its end', async () => (await page.text('.status-pill')) === '就绪');
  });
} catch (e) {
  checks.fail('session', e);
} finally {
  if (driver) await driver.quit();
  service.stop();
  rmSync(scratch, { recursive: true, force: true });
}

checks.exit();
