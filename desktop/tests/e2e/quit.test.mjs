// The quit end to end: the real program offscreen, its Quit chosen from the tray or asked by a
// termination signal, the shutdown progress it shows and its exit; and what the next launch reads
// from a shutdown notice.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, existsSync, readdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { Program, freePort, privateEnvironment, waitUntil, watchQuitProgress } from './harness.mjs';

const running = { step: 'stop-zephlin', ok: true, detail: '', running: true };
const done = { step: 'stop-zephlin', ok: true, detail: '', running: false };

// The program's own files in the installation root: a clean quit leaves no notice there.
function notices(root) {
  if (!existsSync(root)) return [];
  return readdirSync(root).filter((name) => name.includes('notice'));
}

describe('the quit', () => {
  test('Quit shows its progress to done and exits 0', async () => {
    const program = await Program.start();
    try {
      assert.deepEqual(await program.invoke('quit_status'), { ok: true, value: null });
      const seen = await watchQuitProgress(program);
      // A quit with nothing to stop can end the program before the menu call's answer gets back.
      await program.invoke('menu_for_testing', { item: 'quit' })
        .catch((error) => assert.match(String(error), /WebSocket connection closed/));
      const code = await program.exitPromise;
      assert.equal(code, 0, program.output);
      // The clean-up ends the program right after its last step, so the page may not get to pass
      // on every event before it goes; those it did pass on are the quit's steps in order.
      assert.deepEqual(seen.map((progress) => progress.steps), [[running], [done]].slice(0, seen.length), program.output);
      seen.forEach((progress, i) => assert.equal(progress.seq, i + 2));
      assert.doesNotMatch(program.output, /\[exit\] cleanup failed/);
    } finally {
      await program.stop();
    }
  });

  // A session's logout sends SIGTERM; Ctrl+C in a terminal SIGINT; a closed terminal SIGHUP.
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    test(`${signal} with the window in the tray takes Quit's way and exits 0`, async () => {
      const program = await Program.start();
      const root = join(program.environment.env.HOME, 'Zephlin');
      try {
        const seen = await watchQuitProgress(program);
        assert.deepEqual(await program.invoke('window_for_testing', { action: 'hide' }), {
          ok: true,
          value: { label: 'main', visible: false, minimized: false },
        });
        program.child.kill(signal);
        const code = await program.exitPromise;
        assert.equal(code, 0, program.output);
        assert.match(program.output, new RegExp(`\\[exit\\] ${signal} received\n`));
        // As with Quit, the page may not pass on every event before the program ends.
        assert.deepEqual(seen.map((progress) => progress.steps), [[running], [done]].slice(0, seen.length), program.output);
        assert.doesNotMatch(program.output, /\[exit\] cleanup failed/);
        assert.deepEqual(notices(root), []);
      } finally {
        await program.stop();
      }
    });
  }

  test('SIGTERM on the setup page shows the shutdown sheet, and a second one starts nothing', async () => {
    // The clean-up waits for the lifecycle lock, which an `already_running` check holds while the
    // engine probe it makes runs: a fake engine client holds that probe until the test lets it go,
    // so the shutdown sheet is on screen for as long as the test looks at it.
    const environment = privateEnvironment();
    const root = join(environment.env.HOME, 'Zephlin');
    const tools = join(environment.dir, 'tools');
    mkdirSync(tools);
    const hold = join(environment.dir, 'hold');
    const entered = join(environment.dir, 'entered');
    const release = join(environment.dir, 'release');
    for (const name of ['docker', 'podman']) {
      writeFileSync(join(tools, name), `#!/bin/sh
if [ -e '${hold}' ]; then
  touch '${entered}'
  while [ ! -e '${release}' ]; do sleep 0.05; done
fi
exit 1
`, { mode: 0o755 });
    }
    environment.env.PATH = `${tools}:${environment.env.PATH}`;
    // A server that says it is this installation's, so the check goes on to ask the engine.
    const server = createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'application/json', connection: 'close' });
      res.end('{}');
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    mkdirSync(root, { recursive: true });
    writeFileSync(join(root, '.zephlin-deployment'), '{"version":"v0.0.1","layout":["docker-compose.yml"]}');
    writeFileSync(join(root, '.env'), `SERVER_PORT=${server.address().port}\nAPP_PORT=${await freePort()}\n`);

    const program = await Program.start(environment);
    try {
      const seen = await watchQuitProgress(program);
      writeFileSync(hold, '');
      await program.evaluate(`window.__ZEPHLIN_IPC__.invoke('already_running', { root: ${JSON.stringify(root)} });
        true`);
      await waitUntil(() => existsSync(entered), { what: 'the engine probe to be held' });

      program.child.kill('SIGTERM');
      // A program that ends here answers no page call, so its end is a failure of its own.
      const ended = program.exitPromise.then((code) => {
        throw new Error(`the program ended (${code}) instead of showing its shutdown:\n${program.output}`);
      });
      await Promise.race([ended, waitUntil(() => program.evaluate(
        "document.body.innerText.includes('Shutting down Zephlin') && " +
        "document.body.innerText.includes('Zephlin is stopping what it started on this computer, then it closes.')"),
      { what: 'the shutdown sheet' })]);
      assert.deepEqual(await program.invoke('quit_status'), { ok: true, value: { seq: 2, steps: [running] } });
      await waitUntil(() => seen.length === 1, { what: 'the running step on the page' });
      program.child.kill('SIGTERM');
      await waitUntil(() => (program.output.match(/\[exit\] SIGTERM received\n/g) ?? []).length === 2,
        { what: 'the second signal to be taken' });
      assert.equal(program.exited, false);
      assert.deepEqual(await program.invoke('quit_status'), { ok: true, value: { seq: 2, steps: [running] } });

      writeFileSync(release, '');
      const code = await program.exitPromise;
      assert.equal(code, 0, program.output);
      // One clean-up: its two steps, never a second run's.
      assert.deepEqual(seen.map((progress) => progress.steps), [[running], [done]].slice(0, seen.length), program.output);
      assert.deepEqual(seen.map((progress) => progress.seq), [2, 3].slice(0, seen.length));
      assert.doesNotMatch(program.output, /\[exit\] cleanup failed/);
      assert.deepEqual(notices(root), []);
    } finally {
      // Lets a held fake client end whatever happened, so none outlives the test.
      writeFileSync(release, '');
      await program.stop();
      await new Promise((resolve) => server.close(resolve));
    }
  });

  test('the next launch reads a shutdown notice once, then nothing', async () => {
    const environment = privateEnvironment();
    const root = join(environment.env.HOME, 'Zephlin');
    mkdirSync(root, { recursive: true });
    writeFileSync(join(root, '.zephlin-quit-cleanup-notice'), '{"version":1,"failures":["containers"]}');
    const program = await Program.start(environment);
    try {
      // The setup page asks `last_failure` as it opens and shows what it answered.
      await waitUntil(() => program.evaluate(
        "document.body.innerText.includes('Zephlin had trouble shutting down last time.') && " +
        "document.body.textContent.includes('Zephlin could not confirm all containers stopped.')"),
        { what: 'the shutdown trouble on the setup page' });
      assert.equal(existsSync(join(root, '.zephlin-quit-cleanup-notice')), false);
      assert.deepEqual(await program.invoke('last_failure'), { ok: true, value: null });
      // The root stays marked for recovery until a clean stop or a start.
      assert.deepEqual(await program.invoke('already_running', { root }), { ok: true, value: false });
    } finally {
      await program.stop();
    }
  });
});
