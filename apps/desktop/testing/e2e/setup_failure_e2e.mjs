// A failing setup hook ends the program with status 101 and the one fatal line, in the real
// window host. Usage: node setup_failure_e2e.mjs <stub program>
import { spawnSync } from 'node:child_process';

const [binary] = process.argv.slice(2);
const run = spawnSync(binary, [], {
  env: { ...process.env, QUARRIN_STUB_FAIL_SETUP: 'failed to open local database at /nowhere/quarrin.db' },
  encoding: 'utf8',
  timeout: 60000,
});
const expected = 'Failed to setup app: error encountered during setup hook: failed to open local database at /nowhere/quarrin.db';
const lines = (run.stderr || '').split('\n');
const problems = [];
if (run.status !== 101) problems.push(`exit status ${run.status} (signal ${run.signal}), expected 101`);
if (!lines.includes(expected)) problems.push(`stderr lacks the fatal line:\n${run.stderr}`);
for (const p of problems) console.log(`not ok - ${p}`);
console.log(problems.length ? '0 passed, 1 failed' : '1 passed, 0 failed');
process.exit(problems.length ? 1 : 0);
