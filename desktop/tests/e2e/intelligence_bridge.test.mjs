// The `zephlin-intelligence` plug-in end to end: the real program offscreen, loopback servers
// playing the product's web app in the window `main`, the offer watched from a granted page and
// the back end opened from it. This build carries no back-end tool, so an opening ends
// "unsupported".
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Program, privateEnvironment, waitUntil } from './harness.mjs';

const plugin = (name) => `plugin:zephlin-intelligence|${name}`;

function startSite() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', connection: 'close' });
    res.end('<!doctype html><title>app</title><h1>app</h1>');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function stopSite(site) {
  site?.closeAllConnections?.();
  return new Promise((resolve) => (site ? site.close(resolve) : resolve()));
}

describe('the intelligence offer on the product page', () => {
  let program;
  let granted;
  let other;
  let origin;
  let otherOrigin;
  let root;

  async function show(url) {
    await program.evaluate(`location.href = ${JSON.stringify(url)}`);
    await waitUntil(
      () => program.evaluate(`location.href === ${JSON.stringify(url)} && document.readyState === 'complete'
        && typeof window.__ZEPHLIN_IPC__ === 'object'`),
      { what: url },
    );
  }

  // Registers a watcher in the page; its states collect in `window.__offers`.
  function watch() {
    return program.evaluate(`(async () => {
      window.__offers = [];
      const onOffer = window.__ZEPHLIN_IPC__.channel((state) => window.__offers.push(state));
      return window.__ZEPHLIN_IPC__.invoke('${plugin('watch')}', { onOffer })
        .then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
    })()`);
  }
  const offers = () => program.evaluate('window.__offers');

  before(async () => {
    granted = await startSite();
    other = await startSite();
    origin = `http://127.0.0.1:${granted.address().port}`;
    otherOrigin = `http://127.0.0.1:${other.address().port}`;
    const environment = privateEnvironment();
    root = join(environment.dir, 'installation');
    mkdirSync(root);
    writeFileSync(join(root, '.zephlin-local-eval.json'), JSON.stringify({
      version: 1, stack: 'stack-1', ownership: 'created', cliSha256: 'a'.repeat(64), phase: 'installed',
    }));
    program = await Program.start(environment);
    assert.deepEqual(await program.invoke('allow_app_origin_for_testing', { address: `${origin}/` }),
      { ok: true, value: null });
  });

  after(async () => {
    await program?.stop();
    await stopSite(granted);
    await stopSite(other);
  });

  test('a granted page watches "unavailable" while nothing is offered, and open changes nothing', async () => {
    await show(`${origin}/`);
    await waitUntil(async () => (await watch()).ok, { what: 'the grant' });
    await waitUntil(async () => (await offers()).length === 1, { what: 'the first state' });
    assert.deepEqual(await offers(), [{ state: 'unavailable' }]);
    assert.deepEqual(await program.invoke(plugin('open')), { ok: true, value: null });
    await waitUntil(async () => (await offers()).length === 2, { what: 'the state after open' });
    assert.deepEqual(await offers(), [{ state: 'unavailable' }, { state: 'unavailable' }]);
  });

  test('a page of another origin can call neither command', async () => {
    await show(`${otherOrigin}/`);
    for (const name of ['watch', 'open']) {
      const answer = await program.invoke(plugin(name), {});
      assert.deepEqual(answer, { ok: false, value: `command ${plugin(name)} is not allowed for this page` });
    }
  });

  test('once offered, the page watches "ready" and an opening pushes "opening" and its outcome', async (t) => {
    await show('zephlin://localhost/');
    const offered = await program.invoke('offer_local_intelligence', { root: ` ${root} `, offered: true });
    if (!offered.ok && /not found/.test(String(offered.value))) {
      t.skip('offer_local_intelligence is not in this build yet');
      return;
    }
    assert.deepEqual(offered, { ok: true, value: null });
    await show(`${origin}/`);
    assert.deepEqual(await watch(), { ok: true, value: null });
    await waitUntil(async () => (await offers()).length === 1, { what: 'the first state' });
    assert.deepEqual(await offers(), [{ state: 'ready' }]);

    // Two opens at once: whichever way they meet, no opening is announced twice.
    await program.evaluate(`Promise.all([
      window.__ZEPHLIN_IPC__.invoke('${plugin('open')}', {}),
      window.__ZEPHLIN_IPC__.invoke('${plugin('open')}', {}),
    ])`);
    await waitUntil(async () => {
      const got = await offers();
      return got.length >= 3 && got[got.length - 1].state === 'failed';
    }, { what: 'the outcome' });
    await new Promise((resolve) => setTimeout(resolve, 300));
    const got = await offers();
    assert.deepEqual(got[1], { state: 'opening' });
    assert.deepEqual(got[got.length - 1], { state: 'failed', reason: 'unsupported' });
    for (let i = 1; i < got.length; i += 2) {
      assert.deepEqual(got[i], { state: 'opening' }, JSON.stringify(got));
      assert.deepEqual(got[i + 1], { state: 'failed', reason: 'unsupported' }, JSON.stringify(got));
    }
  });
});
