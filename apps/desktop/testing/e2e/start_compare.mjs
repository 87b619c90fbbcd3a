// Runs the start benchmark beside the minimal WebKitGTK window, alternating, in one run, and
// prints the medians and their ratios: first paint and idle memory (PSS of every process). With
// --interface (the interface's dist folder), also beside the minimal window that shows the same
// built interface without compositing: the shell's own cost apart from the page's.
// Usage (under a display, e.g. scripts/with-test-session):
//   node start_compare.mjs --bench <quarrin_start_bench> --minimal <quarrin_minimal_window>
//        [--interface apps/desktop/ui/dist] [--runs 7]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { commandLineOptions } from './webdriver.mjs';

const options = commandLineOptions();
const runs = Number(options.runs ?? 7);
const subjects = [
  { name: 'program', command: [options.bench, '3'] },
  { name: 'minimal window', command: [options.minimal, '3'] },
  { name: 'minimal window, compositing off', command: [options.minimal, '3', '--no-compositing'] },
];
if (options.interface) {
  subjects.push({
    name: 'minimal window, the interface, no comp.',
    command: [options.minimal, '3', '--no-compositing', '--interface', options.interface],
  });
}

function runOnce([binary, ...args]) {
  const home = mkdtempSync(join(tmpdir(), 'quarrin-bench-'));
  try {
    const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache') };
    const out = execFileSync(binary, args, { env, encoding: 'utf8', timeout: 60000, stdio: ['ignore', 'pipe', 'ignore'] });
    const match = out.match(/first_paint_s=([\d.]+) pss_mb=([\d.]+)/);
    if (!match) throw new Error(`${binary}: no figures in ${JSON.stringify(out)}`);
    return { paint: Number(match[1]), pss: Number(match[2]) };
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const samples = subjects.map(() => ({ paint: [], pss: [] }));
for (let i = 0; i < runs; i++) {
  subjects.forEach((subject, k) => {
    const { paint, pss } = runOnce(subject.command);
    samples[k].paint.push(paint);
    samples[k].pss.push(pss);
  });
}
const medians = samples.map((s) => ({ paint: median(s.paint), pss: median(s.pss) }));
console.log(`medians of ${runs} alternating runs:`);
subjects.forEach((subject, k) => {
  console.log(`  ${subject.name.padEnd(40)} first paint ${medians[k].paint.toFixed(3)} s   memory ${medians[k].pss.toFixed(1)} MB`);
});
for (let k = 1; k < subjects.length; k++) {
  console.log(`  program / ${subjects[k].name}: first paint ${(medians[0].paint / medians[k].paint).toFixed(2)}x, memory ${(medians[0].pss / medians[k].pss).toFixed(2)}x`);
}
