// The quit end to end: the real program offscreen, its Quit chosen from the tray, the shutdown
// progress it shows and its exit; and what the next launch reads from a shutdown notice.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { Program, privateEnvironment, waitUntil } from './harness.mjs';

describe('the quit', () => {
  test('Quit shows its progress to done and exits 0', async () => {
    const program = await Program.start();
    try {
      const seen = [];
      program.client.Runtime.consoleAPICalled(({ args }) => {
        const text = args[0]?.value;
        if (typeof text === 'string' && text.startsWith('quit:')) seen.push(JSON.parse(text.slice(5)));
      });
      await program.client.Runtime.enable();
      assert.deepEqual(await program.invoke('quit_status'), { ok: true, value: null });
      await program.evaluate(`window.__ZEPHLIN_IPC__.listen('quit:progress',
        (event) => console.log('quit:' + JSON.stringify(event.payload))).then(() => true)`);
      // A quit with nothing to stop can end the program before the menu call's answer gets back.
      await program.invoke('menu_for_testing', { item: 'quit' })
        .catch((error) => assert.match(String(error), /WebSocket connection closed/));
      const code = await program.exitPromise;
      assert.equal(code, 0, program.output);
      // The clean-up ends the program right after its last step, so the page may not get to pass
      // on every event before it goes; those it did pass on are the quit's steps in order.
      const wanted = [
        [{ step: 'stop-zephlin', ok: true, detail: '', running: true }],
        [{ step: 'stop-zephlin', ok: true, detail: '', running: false }],
      ];
      assert.deepEqual(seen.map((progress) => progress.steps), wanted.slice(0, seen.length), program.output);
      seen.forEach((progress, i) => assert.equal(progress.seq, i + 2));
      assert.doesNotMatch(program.output, /\[exit\] cleanup failed/);
    } finally {
      await program.stop();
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
