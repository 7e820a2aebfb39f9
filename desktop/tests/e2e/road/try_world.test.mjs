// `scripts/run.sh --world` after its build: try_world.mjs starts the world and the road build of the
// program, offscreen here; once the welcome is seen through the program's DevTools port, the
// program's process ends by a termination signal, and the world goes with it: nothing of either is
// left running, and the world's folder is gone.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import CDP from 'chrome-remote-interface';
import { freePort, program, waitUntil } from '../harness.mjs';
import { processesNaming, processesOf } from './processes.mjs';

const here = new URL('.', import.meta.url).pathname;
const worldProgram = process.env.ZEPHLIN_ROAD_WORLD;
if (!worldProgram) throw new Error('ZEPHLIN_ROAD_WORLD must name the road_world helper');

test('the world for a person starts the program on its welcome and goes down with it', async () => {
  const port = await freePort();
  const child = spawn(process.execPath, [join(here, 'try_world.mjs'), program, worldProgram], {
    env: { ...process.env, QT_QPA_PLATFORM: 'offscreen', QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let said = '';
  child.stdout.on('data', (data) => (said += data));
  const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  let programPid;
  let folder;
  try {
    const started = await waitUntil(async () => {
      if (child.exitCode !== null) throw new Error(`try_world ended early:\n${said}`);
      return said.match(/Zephlin started \(process (\d+)\) against a world on this computer, in (\S+):/);
    }, { timeout: 300_000, interval: 200, what: 'the world and the program' });
    programPid = Number(started[1]);
    folder = started[2];
    assert.ok(existsSync(folder), `the world's folder ${folder} is not there`);
    assert.match(said, /fail-update/, 'the terminal offers no moves');

    const target = await waitUntil(async () => (await CDP.List({ host: '127.0.0.1', port }))
      .find((t) => t.type === 'page' && t.url.startsWith('zephlin://localhost/')), { timeout: 120_000, interval: 200, what: 'the window' });
    const client = await CDP({ host: '127.0.0.1', port, target });
    try {
      await waitUntil(async () => (await client.Runtime.evaluate({
        expression: `[...document.querySelectorAll('h1, h2')].some((h) => h.textContent.trim() === 'Set up Zephlin')`,
        returnByValue: true,
      })).result.value, { timeout: 60_000, interval: 100, what: 'the welcome' });
    } finally {
      await client.close();
    }
    // A word that is no move is answered, and changes nothing.
    child.stdin.write('hello\n');
    await waitUntil(() => said.includes('"hello" is not a move'), { timeout: 30_000, what: 'the answer to a word that is no move' });

    const programFile = readlinkSync(`/proc/${programPid}/exe`);
    process.kill(programPid, 'SIGTERM');
    const code = await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 300_000, 'still running').unref())]);
    assert.equal(code, 0, `try_world did not end with 0 once the program ended:\n${said}`);
    assert.match(said, /The world is torn down/);
    assert.equal(existsSync(folder), false, `the world's folder ${folder} is left`);
    assert.equal(existsSync(programFile), false, `the program's folder of the world is left: ${programFile}`);
    assert.deepEqual([...processesOf(programFile), ...processesNaming(folder)], [], 'processes of the world or the program are left');
  } finally {
    if (child.exitCode === null) {
      child.kill('SIGINT');
      await ended;
    }
  }
});
