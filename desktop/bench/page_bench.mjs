// Page round-trip benchmark: from the setup page in the program's real window (offscreen), through
// the bridge to the command dispatcher and back, for an at-once command (`selected_root`) and a
// task command (`app_update_offer`, which reads a small file on the task runtime). Each is called
// one after the other a few thousand times (median, p90, p99 of each call), then 500 at once (the
// time until all have answered). The page's clock counts in steps of 0.1 ms, so single calls read
// as multiples of it. Prints figures; never fails on them.
//
//   node desktop/bench/page_bench.mjs build/desktop/zephlin-desktop [calls]
//   BENCH_JSON=<file> also writes the figures as JSON rows for scripts/bench.sh.
import { writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const e2e = join(here, '..', 'tests', 'e2e');
process.env.ZEPHLIN_PROGRAM ??= process.argv[2];
const { Program } = await import(join(e2e, 'harness.mjs'));

const [program, callsText = '3000'] = process.argv.slice(2);
if (!program) {
  console.error('usage: page_bench.mjs <zephlin-desktop> [calls]');
  process.exit(2);
}
const calls = Math.max(100, Number(callsText));
const inFlight = 500;

// Runs in the page: `count` calls in a row, each timed, then `inFlight` calls at once.
const pageSide = `async (command, count, inFlight) => {
  const ipc = window.__ZEPHLIN_IPC__;
  for (let i = 0; i < 200; i++) await ipc.invoke(command, {});
  const each = new Array(count);
  for (let i = 0; i < count; i++) {
    const t = performance.now();
    await ipc.invoke(command, {});
    each[i] = performance.now() - t;
  }
  const t = performance.now();
  await Promise.all(Array.from({ length: inFlight }, () => ipc.invoke(command, {})));
  return { each, together: performance.now() - t };
}`;

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
const rows = [];
const app = await Program.start();
try {
  console.log(`page round trip, ${calls} calls each; load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  for (const [command, mode, goals] of [
    ['selected_root', 'at once', { median: 0.3, p99: 1 }],
    ['app_update_offer', 'task', {}],
  ]) {
    const { each, together } = await app.evaluate(`(${pageSide})(${JSON.stringify(command)}, ${calls}, ${inFlight})`);
    const sorted = [...each].sort((a, b) => a - b);
    const figures = { median: percentile(sorted, 50), p90: percentile(sorted, 90), p99: percentile(sorted, 99) };
    const goal = (key) => (goals[key] ? ` (goal at most ${goals[key]} ms)` : '');
    console.log(`${command.padEnd(17)} (${mode}): median ${figures.median.toFixed(3)} ms${goal('median')}, ` +
      `p90 ${figures.p90.toFixed(3)} ms, p99 ${figures.p99.toFixed(3)} ms${goal('p99')}; ` +
      `${inFlight} in flight: ${together.toFixed(1)} ms (${(together / inFlight).toFixed(3)} ms a call)`);
    for (const key of ['median', 'p90', 'p99'])
      rows.push({ bench: 'page', figure: `${command} ${key}`, value: figures[key], unit: 'ms', goal: goals[key] });
    rows.push({ bench: 'page', figure: `${command} ${inFlight} in flight`, value: together, unit: 'ms' });
  }
} finally {
  await app.stop();
}
if (process.env.BENCH_JSON) writeFileSync(process.env.BENCH_JSON, JSON.stringify(rows));
