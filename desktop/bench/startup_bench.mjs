// Start-up benchmark: time from process start to the setup page's first render, and the resident
// memory of the whole process tree once it has rendered, for zephlin-desktop and, in the same run,
// a bare web-engine window. Prints figures; never fails on them.
//
//   node desktop/bench/startup_bench.mjs build/desktop/zephlin-desktop build/desktop/bare_webengine [runs]
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const e2e = join(here, '..', 'tests', 'e2e');
const require = createRequire(join(e2e, 'package.json'));
const CDP = require('chrome-remote-interface');
process.env.ZEPHLIN_PROGRAM ??= process.argv[2];
const { freePort, privateEnvironment, waitUntil } = await import(join(e2e, 'harness.mjs'));

const [program, bare, runsText = '5'] = process.argv.slice(2);
if (!program || !bare) {
  console.error('usage: startup_bench.mjs <zephlin-desktop> <bare_webengine> [runs]');
  process.exit(2);
}

function treeRssBytes(rootPid) {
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
      const rss = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (rss) total += Number(rss[1]) * 1024;
    } catch {}
    stack.push(...(children.get(pid) ?? []));
  }
  return total;
}

async function measure(executable, pageUrlPrefix) {
  const environment = privateEnvironment();
  const port = await freePort();
  const env = { ...environment.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` };
  const started = performance.now();
  const child = spawn(executable, [], { env, stdio: 'ignore' });
  try {
    const target = await waitUntil(async () => {
      const targets = await CDP.List({ host: '127.0.0.1', port });
      return targets.find((t) => t.type === 'page' && t.url.startsWith(pageUrlPrefix));
    }, { timeout: 60000, interval: 20, what: 'the page target' });
    const client = await CDP({ host: '127.0.0.1', port, target });
    // First render: the page's root element holds something.
    await waitUntil(async () => {
      const { result } = await client.Runtime.evaluate({
        expression: "!!document.getElementById('root')?.firstElementChild",
        returnByValue: true,
      });
      return result.value;
    }, { timeout: 60000, interval: 10, what: 'the first render' });
    const ms = performance.now() - started;
    await client.close();
    await new Promise((r) => setTimeout(r, 500));
    return { ms, rss: treeRssBytes(child.pid) };
  } finally {
    child.kill('SIGTERM');
    await new Promise((r) => child.once('exit', r));
    rmSync(environment.dir, { recursive: true, force: true });
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const runs = Number(runsText);
for (const [name, executable, prefix] of [
  ['zephlin-desktop', program, 'zephlin://localhost/'],
  ['bare web engine', bare, ''],
]) {
  const results = [];
  for (let i = 0; i < runs; i++) results.push(await measure(executable, prefix));
  const ms = results.map((r) => r.ms);
  const mib = results.map((r) => r.rss / 1048576);
  console.log(
    `${name.padEnd(16)} first render ms: min ${Math.min(...ms).toFixed(0)} median ${median(ms).toFixed(0)} max ${Math.max(...ms).toFixed(0)}` +
      `   tree RSS MiB: median ${median(mib).toFixed(1)}`,
  );
}
