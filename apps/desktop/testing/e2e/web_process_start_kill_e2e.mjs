// The window whose web process is killed as it starts: the program runs on and loads the page
// again in a new one, as after any other end of the web process. Killed as soon as it is seen,
// the first web process and then the one started for the page's reload.
// Usage: node web_process_start_kill_e2e.mjs --binary <quarrin>
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { enterOwnNetwork } from './stand_in_window.mjs';
import { Checks, commandLineOptions, commandName, processTree, until } from './webdriver.mjs';

const options = commandLineOptions();
if (!options.binary || !existsSync(options.binary)) {
  console.log(`SKIP: the program ${options.binary} is not built yet`);
  process.exit(77);
}
if (!process.env.DISPLAY) {
  console.error('no DISPLAY: run under scripts/with-test-session');
  process.exit(1);
}
enterOwnNetwork();

const RESTARTED = "shell: the page's web process ended; loading the page again";
const scratch = mkdtempSync(join(tmpdir(), 'quarrin-start-kill-e2e-'));
const checks = new Checks();
let app;
const errorLines = [];
let ended = null;  // how the program ended, once it did
const webProcesses = () => processTree(app.pid).filter((pid) => commandName(pid).startsWith('WebKitWebProc'));
const restarts = () => errorLines.filter((line) => line === RESTARTED).length;
// The program's state while it should run: it fails the wait at once when the program ended.
const running = (probe) => () => {
  if (ended) throw new Error(`the program ended (${ended}); its last lines: ${JSON.stringify(errorLines.slice(-4))}`);
  return probe();
};

try {
  app = spawn(options.binary, [], { env: { ...process.env, XDG_DATA_HOME: join(scratch, 'data') }, stdio: ['ignore', 'inherit', 'pipe'] });
  app.once('exit', (code, signal) => (ended = signal ? `signal ${signal}` : `status ${code}`));
  let pending = '';
  app.stderr.on('data', (chunk) => {
    pending += chunk;
    const lines = pending.split('\n');
    pending = lines.pop();
    errorLines.push(...lines);
  });
  for (const [round, name] of [[1, 'the first web process'], [2, 'the web process of the reload']]) {
    await checks.check(`${name}, killed as soon as it is seen: the program runs on and loads the page again`, async () => {
      const seen = new Set(round === 1 ? [] : webProcesses());
      const [web] = await until(name, running(() => {
        const fresh = webProcesses().filter((pid) => !seen.has(pid));
        return fresh.length > 0 ? fresh : null;
      }));
      process.kill(web, 'SIGKILL');
      await until(`restart ${round}`, running(() => restarts() === round), 60000);
      await until('a new web process', running(() => webProcesses().some((pid) => pid !== web)));
    });
  }
} catch (e) {
  checks.fail('session', e);
} finally {
  if (app && !ended) {
    const gone = new Promise((resolve) => app.once('exit', resolve));
    app.kill('SIGKILL');
    await gone;
  }
  rmSync(scratch, { recursive: true, force: true });
}
checks.exit();
