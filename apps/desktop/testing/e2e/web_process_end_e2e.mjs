// The window after its web process ended (killed, as the system does to a process that takes
// too much memory): the program starts a new one and shows the interface again, so that its
// running tasks can still be answered and stopped. Today it does not: the window stays without
// a page until the program ends (the test is registered disabled).
// Usage: node web_process_end_e2e.mjs --binary <quarrin> [--driver <WebKitWebDriver>]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { pageOf } from './stand_in_window.mjs';
import { Checks, Driver, commandLineOptions, commandName, exitUnlessTheWindowCanRun, processTree, until } from './webdriver.mjs';

const options = commandLineOptions();
const driverPath = options.driver || '/usr/bin/WebKitWebDriver';
exitUnlessTheWindowCanRun(options.binary, driverPath);

const scratch = mkdtempSync(join(tmpdir(), 'quarrin-web-process-e2e-'));
const env = { ...process.env, XDG_DATA_HOME: join(scratch, 'data') };
const checks = new Checks();
let driver;
try {
  driver = await Driver.start(driverPath, env);
  const page = pageOf(driver);
  await driver.newSession(options.binary);
  await until('the sign-in screen', () => page.present('.auth-shell'));
  const webProcesses = () => processTree(driver.process.pid).filter((pid) => commandName(pid).startsWith('WebKitWebProc'));
  const [first] = await until('the web process', () => (webProcesses().length === 1 ? webProcesses() : null));

  await checks.check('after its web process was killed, the window loads the interface again in a new one', async () => {
    process.kill(first, 'SIGKILL');
    await until('a new web process', () => webProcesses().some((pid) => pid !== first));
    await until('the sign-in screen again', async () => {
      try {
        return await page.present('.auth-shell');
      } catch {
        return false;  // the driver's session may answer only once the new page is there
      }
    });
  });
} catch (e) {
  checks.fail('session', e);
} finally {
  if (driver) await driver.quit().catch(() => {});
  rmSync(scratch, { recursive: true, force: true });
}
checks.exit();
