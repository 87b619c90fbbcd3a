// Large messages of the service in the real window under Xvfb, driven by WebKitWebDriver against
// the stand-in agent service: a task receives twelve "assistant.delta" envelopes of 60 MiB. Each
// reaches the page within 4 MiB, its text cut with the note, and the task ends as its messages
// say. The program's and the web process's peak memory (VmHWM) above what each held before the
// task are printed and must stay under 300 MB each (about 160-190 MB here: the program holds at
// most two copies of one message at a time, the page renders only the newest part of the
// streamed answer). A failing check leaves a screenshot.
// Usage: node large_messages_e2e.mjs --binary <quarrin> [--driver <WebKitWebDriver>] [--out <folder>]
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { ENTER, StandInService, enterOwnNetwork, expectEqual, pageOf, screenshotOnFailure } from './stand_in_window.mjs';
import { Checks, Driver, commandLineOptions, commandName, exitUnlessTheWindowCanRun, processTree, until } from './webdriver.mjs';

const options = commandLineOptions();
const binary = options.binary;
const driverPath = options.driver || '/usr/bin/WebKitWebDriver';
const outDir = options.out || join(process.cwd(), 'large_messages_e2e');

exitUnlessTheWindowCanRun(binary, driverPath);
enterOwnNetwork();

let driver;
const checks = new Checks(screenshotOnFailure(outDir, () => driver));

const scratch = mkdtempSync(join(tmpdir(), 'quarrin-large-messages-e2e-'));
const projectDir = realpathSync(scratch) + '/project';
mkdirSync(projectDir);
writeFileSync(join(projectDir, 'package.json'), '{}\n');
const env = { ...process.env, XDG_DATA_HOME: join(scratch, 'data'), QUARRIN_AUTOMATION_PICK_FOLDER: projectDir };
const user = { email: 'large@example.com', password: 'large-password' };
const MESSAGES = 12;
const MESSAGE_BYTES = 60 << 20;
const FORWARD_LIMIT = 4 << 20;
const NOTE = '\n...[truncated at 4 MiB; the whole message remains in local SQLite]';
// Bounds of the growth of the program and of each web process.
const PROGRAM_BOUND_MB = 300;
const WEB_BOUND_MB = 300;

// The resident set now and at its peak, in MB, of a process.
function memoryOf(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]) / 1024;
  return { now: field('VmRSS'), peak: field('VmHWM') };
}

const service = new StandInService();
try {
  await service.start();
  await service.register(user);
  driver = await Driver.start(driverPath, env);
  const page = pageOf(driver);
  await driver.newSession(binary);
  await driver.setTimeouts({ script: 120000 });
  await until('the page', () => page.present('.auth-shell'));

  await checks.check(`${MESSAGES} deltas of 60 MiB: each reaches the page within 4 MiB with the note, and memory stays bounded`, async () => {
    await page.typeInto('.auth-card input[type=email]', user.email);
    await page.typeInto('.auth-card input[type=password]', user.password);
    await page.clickOn('.auth-card button[type=submit]');
    await until('the workspace', () => page.present('.app-shell'));
    await page.clickOn('button[title="选择本地项目"]');
    await until('the open project', async () => (await page.text('.project-row.active strong')) === 'project');
    await page.clickOn('button[title="新建会话"]');
    await until('the new session', async () => (await page.text('.workspace-header h2')) === '新任务');
    // The page keeps only the sizes and ends of what it receives.
    await driver.executeAsync(`
      const [note, done] = arguments;
      window.__large = [];
      window.__QUARRIN_SHELL__.listen('agent-event', (e) => {
        const text = e.payload.payload && e.payload.payload.text;
        window.__large.push({ type: e.payload.type, length: typeof text === 'string' ? text.length : -1,
                              noted: typeof text === 'string' && text.endsWith(note) });
      }).then(() => done());`, [NOTE]);

    const program = processTree(driver.process.pid).find((pid) => commandName(pid) === 'quarrin');
    const web = processTree(program).filter((pid) => commandName(pid).startsWith('WebKitWebProces'));
    if (program === undefined || web.length === 0) throw new Error(`no program or web process (${program}, ${web})`);
    const before = [program, ...web].map(memoryOf);

    await service.scriptTask([
      { expect: 'task.start' },
      ...Array.from({ length: MESSAGES }, () => ({ sendLarge: { bytes: MESSAGE_BYTES } })),
      { send: { type: 'task.completed', payload: {} } },
    ]);
    await page.typeInto('.composer textarea', `send the large ones${ENTER}`);
    const seen = await until('every message in the page', async () => {
      const got = await driver.execute('return window.__large;');
      return got.length === MESSAGES + 1 ? got : null;
    }, 600000);
    await until('the end of the task', async () => (await page.text('.status-pill')) === '就绪');

    const after = [program, ...web].map(memoryOf);
    const growth = after.map((m, i) => m.peak - before[i].now);
    console.log(`  program: ${before[0].now.toFixed(0)} MB before, peak ${after[0].peak.toFixed(0)} MB (+${growth[0].toFixed(0)} MB); ` +
      web.map((pid, i) => `web process ${pid}: ${before[i + 1].now.toFixed(0)} MB before, peak ${after[i + 1].peak.toFixed(0)} MB ` +
        `(+${growth[i + 1].toFixed(0)} MB)`).join('; '));
    const deltas = seen.slice(0, MESSAGES);
    expectEqual(deltas.every((d) => d.type === 'assistant.delta' && d.noted && d.length <= FORWARD_LIMIT && d.length > FORWARD_LIMIT / 2),
      true, `each delta within 4 MiB with the note (${JSON.stringify(deltas.slice(0, 2))})`);
    expectEqual(seen[MESSAGES].type, 'task.completed', 'the last event');
    expectEqual(await page.present('.error-banner'), false, 'an error banner');
    const over = growth.findIndex((g, i) => g > (i === 0 ? PROGRAM_BOUND_MB : WEB_BOUND_MB));
    if (over >= 0) throw new Error(`${over === 0 ? 'the program' : 'a web process'} grew by ${growth[over].toFixed(0)} MB`);
  });
} catch (e) {
  checks.fail('session', e);
} finally {
  if (driver) await driver.quit();
  service.stop();
  rmSync(scratch, { recursive: true, force: true });
}

checks.exit();
