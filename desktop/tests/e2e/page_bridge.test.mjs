// The product page's plug-in end to end: the real program offscreen, a loopback server playing the
// product's web app in the window `main`, and the twelve `zephlin-desktop` commands called from it.
import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Program, closeSite, privateEnvironment, startAppSite, waitUntil } from './harness.mjs';

const commands = ['appearance', 'status', 'restart', 'stop', 'intelligence', 'update_offer', 'dismiss_update',
  'install_update', 'speech_available', 'speech_start', 'speech_stop', 'speech_abort'];

describe('the product page in main', () => {
  let program;
  let site;
  let siteOrigin;
  let environment;

  const page = (name) => `plugin:zephlin-desktop|${name}`;
  const show = (url) => program.show(url);

  before(async () => {
    site = await startAppSite();
    siteOrigin = `http://127.0.0.1:${site.address().port}`;
    environment = privateEnvironment();
    program = await Program.start(environment);
  });

  after(async () => {
    await program?.stop();
    await closeSite(site);
  });

  test('before its origin is granted every command is refused', async () => {
    await show(`${siteOrigin}/`);
    for (const name of commands) {
      assert.deepEqual(await program.invoke(page(name), {}), {
        ok: false,
        value: `command ${page(name)} is not allowed for this page`,
      });
    }
  });

  test('once granted, each command answers as the page expects', async () => {
    await show('zephlin://localhost/');
    assert.deepEqual(await program.invoke('allow_app_origin_for_testing', { address: `${siteOrigin}/` }),
      { ok: true, value: null });
    await show(`${siteOrigin}/`);
    // The grant comes with the finished load.
    await waitUntil(async () => (await program.invoke(page('update_offer'))).ok, { what: 'the grant' });

    assert.deepEqual(await program.invoke(page('appearance'), { dark: true }), { ok: true, value: null });
    const saved = join(environment.env.XDG_CONFIG_HOME, 'ai.quorvantis.zephlin.desktop', 'appearance.json');
    assert.equal(readFileSync(saved, 'utf8'), '{"dark":true}');
    const written = statSync(saved).mtimeMs;
    await new Promise((resolve) => setTimeout(resolve, 30));
    assert.deepEqual(await program.invoke(page('appearance'), { dark: true }), { ok: true, value: null });
    assert.equal(statSync(saved).mtimeMs, written, 'the same look is not written again');

    assert.deepEqual(await program.invoke(page('restart')), { ok: false, value: 'Zephlin is not running.' });
    assert.deepEqual(await program.invoke(page('intelligence'), { action: 'status' }), { ok: false, value: 'unavailable' });
    const offer = await program.invoke(page('update_offer'));
    assert.equal(offer.ok, true);
    assert.deepEqual(Object.keys(offer.value), ['version', 'current', 'installing']);
    assert.equal(offer.value.version, null);
    assert.deepEqual(await program.invoke(page('dismiss_update'), { version: 'latest' }),
      { ok: false, value: "That isn't a version of Zephlin." });
    assert.deepEqual(await program.invoke(page('install_update')),
      { ok: false, value: "This build of Zephlin can't update itself." });
    // This computer has no speech service.
    assert.deepEqual(await program.invoke(page('speech_available'), { language: 'en-US' }), { ok: true, value: 'unavailable' });
    const dictation = await program.evaluate(`(async () => {
      const got = [];
      const onEvent = window.__ZEPHLIN_IPC__.channel((message) => got.push(message));
      const session = await window.__ZEPHLIN_IPC__.invoke('${page('speech_start')}', { language: 'en-US', onEvent });
      for (const until = Date.now() + 60000; !got.some((m) => m.type === 'end') && Date.now() < until;)
        await new Promise((r) => setTimeout(r, 20));
      const stop = await window.__ZEPHLIN_IPC__.invoke('${page('speech_stop')}', { session });
      const abort = await window.__ZEPHLIN_IPC__.invoke('${page('speech_abort')}', { session: session + 5 });
      return { session: typeof session, got, stop, abort };
    })()`);
    assert.deepEqual(dictation, {
      session: 'number',
      got: [{ type: 'error', error: 'language-not-supported' }, { type: 'end' }],
      stop: null,
      abort: null,
    });
    const status = await program.invoke(page('status'), { memory: false });
    assert.equal(status.ok, true, JSON.stringify(status));
    assert.equal(status.value.zephlinRunning, false);
  });

  test('ill-typed arguments are refused', async () => {
    const cases = [
      ['appearance', { dark: 'true' }, 'dark'],
      ['status', { memory: 'yes' }, 'memory'],
      ['intelligence', { action: 'reboot' }, 'action'],
      ['dismiss_update', { version: 1 }, 'version'],
      ['speech_stop', { session: -1 }, 'session'],
      ['speech_abort', { session: 1.5 }, 'session'],
      ['speech_start', { language: 'en-US' }, 'onEvent'],
    ];
    for (const [name, args, key] of cases) {
      const answer = await program.invoke(page(name), args);
      assert.equal(answer.ok, false, name);
      assert.match(answer.value, new RegExp(key), `${name}: ${answer.value}`);
    }
    // A name that differs only in case is no command of the plug-in.
    const upper = await program.invoke(page('STOP'));
    assert.equal(upper.ok, false);
  });

  // Last: the stop answers at once, then the window goes back to the setup page when it ends.
  test('stop answers at once and main then shows the setup page', async () => {
    assert.deepEqual(await program.invoke(page('stop')), { ok: true, value: null });
    await waitUntil(() => program.evaluate(`location.protocol === 'zephlin:' && document.readyState === 'complete'`),
      { what: 'the setup page in main' });
  });
});
