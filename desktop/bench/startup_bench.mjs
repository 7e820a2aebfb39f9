// Start-up benchmark: time from process start to the setup page's first render, and the memory of
// the whole process tree once it has rendered, for zephlin-desktop beside two yardsticks with no
// shell behind them: a bare web-engine window on an empty page, and the same bare window loading
// the program's built interface from the same `zephlin://` scheme. Launches are interleaved
// (program, empty, interface, program, ...), so a change in the machine's load lands on every side
// of a round alike; the ratios are medians of the per-round ratios. Prints figures; never fails on
// them.
//
//   node desktop/bench/startup_bench.mjs build/desktop/zephlin-desktop build/desktop/bare_webengine [rounds]
//   BENCH_JSON=<file> also writes the figures as JSON rows for scripts/bench.sh.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const e2e = join(here, '..', 'tests', 'e2e');
const require = createRequire(join(e2e, 'package.json'));
const CDP = require('chrome-remote-interface');
process.env.ZEPHLIN_PROGRAM ??= process.argv[2];
const { freePort, privateEnvironment, waitUntil } = await import(join(e2e, 'harness.mjs'));

const [program, bare, roundsText = '15'] = process.argv.slice(2);
if (!program || !bare) {
  console.error('usage: startup_bench.mjs <zephlin-desktop> <bare_webengine> [rounds]');
  process.exit(2);
}

// Proportional set size where the kernel gives it (shared pages split among their users, so a
// tree's sum counts the engine's shared libraries once), else the resident size.
const memoryKind = existsSync('/proc/self/smaps_rollup') ? 'PSS' : 'RSS';
function processMemoryKb(pid) {
  if (memoryKind === 'PSS') {
    const pss = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return pss ? Number(pss[1]) : 0;
  }
  const rss = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return rss ? Number(rss[1]) : 0;
}

function treeMemoryBytes(rootPid) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {}
  }
  let total = 0;
  const stack = [rootPid];
  while (stack.length) {
    const pid = stack.pop();
    try {
      total += processMemoryKb(pid) * 1024;
    } catch {}
    stack.push(...(children.get(pid) ?? []));
  }
  return total;
}

async function measure({ executable, args, prefix }) {
  const environment = privateEnvironment();
  const port = await freePort();
  const env = { ...environment.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` };
  const started = performance.now();
  const child = spawn(executable, args, { env, stdio: 'ignore' });
  try {
    const target = await waitUntil(async () => {
      const targets = await CDP.List({ host: '127.0.0.1', port });
      return targets.find((t) => t.type === 'page' && t.url.startsWith(prefix));
    }, { timeout: 60000, interval: 10, what: 'the page target' });
    const client = await CDP({ host: '127.0.0.1', port, target });
    // First render: the page's root element holds something.
    await waitUntil(async () => {
      const { result } = await client.Runtime.evaluate({
        expression: "!!document.getElementById('root')?.firstElementChild",
        returnByValue: true,
      });
      return result.value;
    }, { timeout: 60000, interval: 5, what: 'the first render' });
    const ms = performance.now() - started;
    await client.close();
    // Memory once the tree has settled after its first render.
    await new Promise((r) => setTimeout(r, 1000));
    return { ms, bytes: treeMemoryBytes(child.pid) };
  } finally {
    child.kill('SIGTERM');
    await new Promise((r) => child.once('exit', r));
    rmSync(environment.dir, { recursive: true, force: true });
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const sides = [
  { key: 'program', name: 'zephlin-desktop', executable: program, args: [], prefix: 'zephlin://localhost/' },
  { key: 'empty', name: 'bare empty page', executable: bare, args: [], prefix: '' },
  { key: 'interface', name: 'bare interface', executable: bare, args: ['--interface'], prefix: 'zephlin://localhost/' },
];
const rounds = Math.max(1, Number(roundsText));
const results = Object.fromEntries(sides.map((s) => [s.key, []]));
const loadBefore = loadavg();
// One launch of each outside the figures: the first run pays for cold files.
for (const side of sides) await measure(side);
for (let i = 0; i < rounds; i++) {
  for (const side of sides) results[side.key].push(await measure(side));
}
const loadAfter = loadavg();

const rows = [];
const mib = (b) => b / 1048576;
console.log(`start-up, ${rounds} interleaved rounds; load average ${loadBefore.map((l) => l.toFixed(2)).join(' ')} before, ` +
  `${loadAfter.map((l) => l.toFixed(2)).join(' ')} after`);
for (const side of sides) {
  const ms = results[side.key].map((r) => r.ms);
  const mem = results[side.key].map((r) => mib(r.bytes));
  console.log(`${side.name.padEnd(16)} first render ms: min ${Math.min(...ms).toFixed(0)} median ${median(ms).toFixed(0)} ` +
    `max ${Math.max(...ms).toFixed(0)}   tree ${memoryKind} MiB: median ${median(mem).toFixed(1)}`);
  rows.push({ bench: 'startup', figure: `${side.key} first render median`, value: median(ms), unit: 'ms' });
  rows.push({ bench: 'startup', figure: `${side.key} tree ${memoryKind} median`, value: median(mem), unit: 'MiB' });
}
const ratio = (a, b, field) => median(results[a].map((r, i) => r[field] / results[b][i][field]));
for (const [a, b, goalMs, goalMem] of [
  ['program', 'empty', 1.15, 1.10],
  ['program', 'interface', null, null],
  ['interface', 'empty', null, null],
]) {
  const ms = ratio(a, b, 'ms');
  const mem = ratio(a, b, 'bytes');
  const goal = (g) => (g ? ` (goal at most ${g.toFixed(2)}x)` : '');
  console.log(`${a} / ${b}: first render ${ms.toFixed(2)}x${goal(goalMs)}, tree ${memoryKind} ${mem.toFixed(2)}x${goal(goalMem)}`);
  rows.push({ bench: 'startup', figure: `${a}/${b} first render`, value: ms, unit: 'x', goal: goalMs ?? undefined });
  rows.push({ bench: 'startup', figure: `${a}/${b} tree ${memoryKind}`, value: mem, unit: 'x', goal: goalMem ?? undefined });
}
if (process.env.BENCH_JSON) writeFileSync(process.env.BENCH_JSON, JSON.stringify(rows));
