// Page round-trip benchmark: from the setup page in the program's real window (offscreen), through
// the bridge to the command dispatcher and back, for an at-once command (`selected_root`) and a
// task command (`app_update_offer`, which reads a small file on the task runtime). Each is called
// one after the other a few thousand times (median, p90, p99 of each call, and the mean: the whole
// run's time over its calls), then 500 at once (the time until all have answered).
//
// The yardstick, in the same run: `bare_webengine --echo`, the same engine and web channel with the
// program's bridge object sending every call straight back from the page's own world, with no
// shell and no scripts of ours. Its figures are the engine's transport; the program's excess over
// them is the bridge's. The two run in turns of a few hundred calls, so a change in the machine's
// load lands on both.
//
// The page's clock may be coarsened (Chromium rounds `performance.now()` for pages that are not
// cross-origin isolated); the step it counts in is measured and printed, and single calls read as
// multiples of it. The mean does not depend on it.
//
//   node desktop/bench/page_bench.mjs build/desktop/zephlin-desktop [calls] [build/desktop/bare_webengine]
//   BENCH_JSON=<file> also writes the figures as JSON rows for scripts/bench.sh.
import { spawn } from 'node:child_process';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { loadavg } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const e2e = join(here, '..', 'tests', 'e2e');
process.env.ZEPHLIN_PROGRAM ??= process.argv[2];
const { Program, freePort, privateEnvironment, waitUntil } = await import(join(e2e, 'harness.mjs'));
const CDP = createRequire(join(e2e, 'package.json'))('chrome-remote-interface');

const [program, callsText = '3000', bareArg] = process.argv.slice(2);
if (!program) {
  console.error('usage: page_bench.mjs <zephlin-desktop> [calls] [bare_webengine]');
  process.exit(2);
}
const bare = bareArg ?? join(dirname(program), 'bare_webengine');
const calls = Math.max(100, Number(callsText));
const turn = Math.min(500, calls);
const inFlight = 500;

// Defines, in the page, `__bench(call, count)`: `count` calls in a row, each timed, and the whole
// run's time; and `__benchTogether(call)`: `inFlight` calls at once.
const pageHelpers = `(() => {
  window.__bench = async (call, count) => {
    const each = new Array(count);
    const start = performance.now();
    for (let i = 0; i < count; i++) {
      const t = performance.now();
      await call();
      each[i] = performance.now() - t;
    }
    return { each, total: performance.now() - start };
  };
  window.__benchTogether = async (call) => {
    const t = performance.now();
    await Promise.all(Array.from({ length: ${inFlight} }, () => call()));
    return performance.now() - t;
  };
  // The smallest step the clock takes, from a thousand steps.
  window.__clockStep = () => {
    let smallest = Infinity, steps = 0, last = performance.now();
    while (steps < 1000) {
      const now = performance.now();
      if (now !== last) { smallest = Math.min(smallest, now - last); ++steps; last = now; }
    }
    return smallest;
  };
  return true;
})()`;

// The echo page's caller: a message as long as the program's envelope, answered in order.
const echoCaller = `new Promise((resolve) => new QWebChannel(qt.webChannelTransport, (channel) => {
  const bridge = channel.objects.zephlinBridge;
  const waiting = [];
  bridge.toPage.connect(() => waiting.shift()());
  let id = 0;
  window.__echo = () => new Promise((done) => {
    waiting.push(done);
    bridge.call(JSON.stringify({ doc: '0123456789abcdef0123456789abcdef', origin: location.origin, url: location.href,
      call: JSON.stringify({ id: ++id, cmd: 'selected_root', args: {} }) }));
  });
  resolve(true);
}))`;

// `bare_webengine --echo` with the program's private environment, attached over DevTools.
async function startEcho() {
  const environment = privateEnvironment();
  const port = await freePort();
  const child = spawn(bare, ['--echo'], {
    env: { ...environment.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  let exited = false;
  const exit = new Promise((resolve) => child.on('exit', () => resolve((exited = true))));
  const stop = async (client) => {
    try {
      await client?.close();
    } catch {}
    if (!exited) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      await exit;
      clearTimeout(timer);
    }
    rmSync(environment.dir, { recursive: true, force: true });
  };
  try {
    const target = await waitUntil(async () => {
      if (exited) throw new Error('bare_webengine --echo ended early');
      const targets = await CDP.List({ host: '127.0.0.1', port });
      return targets.find((t) => t.type === 'page');
    }, { timeout: 30000, interval: 100, what: 'the echo page' });
    const client = await CDP({ host: '127.0.0.1', port, target });
    const evaluate = async (expression) => {
      const { result, exceptionDetails } = await client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true });
      if (exceptionDetails) throw new Error(`echo page error: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
      return result.value;
    };
    await waitUntil(() => evaluate("document.readyState === 'complete' && typeof QWebChannel === 'function' && typeof qt === 'object'"),
      { what: 'the echo page to load' });
    await evaluate(echoCaller);
    return { evaluate, stop: () => stop(client) };
  } catch (error) {
    await stop();
    throw error;
  }
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
const rows = [];
const app = await Program.start();
const echo = existsSync(bare) ? await startEcho().catch((error) => (console.error(`no echo yardstick: ${error.message}`), null)) : null;
try {
  const subjects = [
    { name: 'selected_root', mode: 'at once', page: app, call: `() => window.__ZEPHLIN_IPC__.invoke('selected_root', {})`, goals: { median: 0.3, p99: 1 } },
    { name: 'app_update_offer', mode: 'task', page: app, call: `() => window.__ZEPHLIN_IPC__.invoke('app_update_offer', {})`, goals: {} },
  ];
  if (echo) subjects.push({ name: 'web channel echo', mode: 'yardstick', page: echo, call: `() => window.__echo()`, goals: {} });
  for (const s of subjects) {
    await s.page.evaluate(pageHelpers);
    await s.page.evaluate(`__bench(${s.call}, 200)`);  // warm-up
    s.each = [];
    s.total = 0;
  }
  const step = await app.evaluate('__clockStep()');
  console.log(`page round trip, ${calls} calls each in turns of ${turn}; the page's clock counts in steps of ` +
    `${(step * 1000).toFixed(1)} µs; load average ${loadavg().map((l) => l.toFixed(2)).join(' ')}`);
  for (let done = 0; done < calls; done += turn) {
    const count = Math.min(turn, calls - done);
    for (const s of subjects) {
      const { each, total } = await s.page.evaluate(`__bench(${s.call}, ${count})`);
      s.each.push(...each);
      s.total += total;
    }
  }
  for (const s of subjects) s.together = await s.page.evaluate(`__benchTogether(${s.call})`);
  for (const s of subjects) {
    const sorted = [...s.each].sort((a, b) => a - b);
    const f = { median: percentile(sorted, 50), p90: percentile(sorted, 90), p99: percentile(sorted, 99), mean: s.total / calls };
    const goal = (key) => (s.goals[key] ? ` (goal at most ${s.goals[key]} ms)` : '');
    console.log(`${s.name.padEnd(17)} (${s.mode}): median ${f.median.toFixed(3)} ms${goal('median')}, ` +
      `p90 ${f.p90.toFixed(3)} ms, p99 ${f.p99.toFixed(3)} ms${goal('p99')}, mean ${f.mean.toFixed(3)} ms; ` +
      `${inFlight} in flight: ${s.together.toFixed(1)} ms (${(s.together / inFlight).toFixed(3)} ms a call)`);
    for (const key of ['median', 'p90', 'p99', 'mean'])
      rows.push({ bench: 'page', figure: `${s.name} ${key}`, value: f[key], unit: 'ms', goal: s.goals[key] });
    rows.push({ bench: 'page', figure: `${s.name} ${inFlight} in flight`, value: s.together, unit: 'ms' });
    s.figures = f;
  }
  if (echo) {
    const yard = subjects.find((s) => s.page === echo);
    for (const s of subjects.filter((x) => x.page === app)) {
      const ratio = s.figures.mean / yard.figures.mean;
      console.log(`${s.name} / echo: mean ${ratio.toFixed(2)}x (the bridge adds ${(s.figures.mean - yard.figures.mean).toFixed(3)} ms a call), ` +
        `${inFlight} in flight ${(s.together / yard.together).toFixed(2)}x`);
      rows.push({ bench: 'page', figure: `${s.name} mean / echo`, value: ratio, unit: 'x' });
    }
  }
} finally {
  await echo?.stop();
  await app.stop();
}
if (process.env.BENCH_JSON) writeFileSync(process.env.BENCH_JSON, JSON.stringify(rows));
