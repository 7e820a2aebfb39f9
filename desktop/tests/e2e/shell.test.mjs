// The application shell end to end: the real program offscreen, its window `main` on the embedded
// pages, the page-side bridge, the capability gate, and the single-instance hand-over.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { Program, privateEnvironment, runToEnd, waitUntil } from './harness.mjs';

// A loopback site playing the product's web app and an outside frame.
function startSite() {
  const pages = {
    '/': '<!doctype html><title>app</title><h1>app</h1>',
    // Tries every way a frame could reach the program and reports what happened to its parent.
    '/frame': `<!doctype html><script>
      (async () => {
        const report = { shim: typeof window.__ZEPHLIN_IPC__ };
        try {
          await window.__ZEPHLIN_IPC__.invoke('emit_for_testing', { event: 'e2e:frame', payload: 'invoke' });
          report.invoke = 'answered';
        } catch (error) { report.invoke = String(error); }
        window.dispatchEvent(new CustomEvent('zephlin-ipc:call', { detail: JSON.stringify(
          { id: 1, cmd: 'emit_for_testing', args: { event: 'e2e:frame', payload: 'own-event' } }) }));
        try {
          parent.dispatchEvent(new CustomEvent('zephlin-ipc:call', { detail: JSON.stringify(
            { id: 2, cmd: 'emit_for_testing', args: { event: 'e2e:frame', payload: 'parent-event' } }) }));
          report.parent = 'dispatched';
        } catch (error) { report.parent = error.name; }
        parent.postMessage({ frameReport: report }, '*');
      })();
    </script>`,
  };
  const server = createServer((req, res) => {
    const body = pages[new URL(req.url, 'http://127.0.0.1').pathname];
    res.writeHead(body ? 200 : 404, { 'content-type': 'text/html; charset=utf-8', connection: 'close' });
    res.end(body ?? 'not found');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

describe('the window main on the embedded pages', () => {
  let program;
  let site;
  let siteOrigin;

  before(async () => {
    site = await startSite();
    siteOrigin = `http://127.0.0.1:${site.address().port}`;
    program = await Program.start();
  });

  after(async () => {
    await program?.stop();
    site?.closeAllConnections?.();
    await new Promise((resolve) => (site ? site.close(resolve) : resolve()));
  });

  test('opens the embedded index page on its own origin, with the bridge and no transport', async () => {
    const page = await program.evaluate(`({
      origin: location.origin,
      path: location.pathname,
      bridge: Object.keys(window.__ZEPHLIN_IPC__).sort(),
      transport: typeof qt,
      channelLibrary: typeof QWebChannel,
    })`);
    assert.deepEqual(page, {
      origin: 'zephlin://localhost',
      path: '/index.html',
      bridge: ['channel', 'invoke', 'listen', 'unlisten'],
      transport: 'undefined',
      channelLibrary: 'undefined',
    });
    // The asset table answers only the paths it holds (the engine gives no fetch() on the scheme:
    // module imports tell instead).
    const loads = await program.evaluate(`(async () => {
      const script = document.querySelector('script[type=module]');
      const load = (path) => import(path).then(() => 'loaded', () => 'failed');
      return [script ? await load(script.src) : 'no script', await load('/no-such-file.js')];
    })()`);
    assert.deepEqual(loads, ['loaded', 'failed']);
  });

  test('a command answers with its JSON text as data, never as script', async () => {
    assert.deepEqual(await program.invoke('echo_for_testing', { value: { n: 1, list: [true, null, 'x'] } }), {
      ok: true,
      value: { list: [true, null, 'x'], n: 1 },
    });
    // Key order of the answer text is kept.
    assert.deepEqual(
      await program.evaluate(`window.__ZEPHLIN_IPC__.invoke('echo_for_testing', { raw: '{"z":1,"a":2,"m":3}' })
        .then((v) => Object.keys(v))`),
      ['z', 'a', 'm'],
    );
    const hostile = JSON.stringify("</script><script>window.__pwned = 1</script>\u2028'); window.__pwned = 2; //");
    assert.deepEqual(await program.invoke('echo_for_testing', { raw: hostile }), { ok: true, value: JSON.parse(hostile) });
    assert.deepEqual(await program.invoke('echo_for_testing', { raw: 'window.__pwned = 3' }), {
      ok: false,
      value: 'the answer was not JSON',
    });
    assert.equal(await program.evaluate('typeof window.__pwned'), 'undefined');

    assert.deepEqual(await program.invoke('no_such_command'), { ok: false, value: 'command no_such_command not found' });
    // The product page's own plug-in is registered, but the setup page holds none of its grants.
    assert.deepEqual(await program.invoke('plugin:zephlin-desktop|status'), {
      ok: false,
      value: 'command plugin:zephlin-desktop|status is not allowed for this page',
    });
  });

  test('a command failing with a Problem answers it with its keys in ascending order', async () => {
    // This computer does not run Windows, so the restart of Windows fails with its Problem.
    const failed = await program.evaluate(`window.__ZEPHLIN_IPC__.invoke('windows_restart', {})
      .then(() => null, (value) => ({ keys: Object.keys(value), value }))`);
    assert.deepEqual(failed, {
      keys: ['detail', 'said'],
      value: {
        detail: 'this computer does not run Windows',
        said: 'Zephlin could not restart Windows. Restart it from the Start menu.',
      },
    });
  });

  test('an event reaches its listener until it unlistens', async () => {
    const received = await program.evaluate(`(async () => {
      const got = [];
      const id = await window.__ZEPHLIN_IPC__.listen('e2e:ping', (event) => got.push(event));
      await window.__ZEPHLIN_IPC__.invoke('emit_for_testing', { event: 'e2e:ping', payload: { step: 1 } });
      while (got.length < 1) await new Promise((r) => setTimeout(r, 10));
      await window.__ZEPHLIN_IPC__.unlisten('e2e:ping', id);
      await window.__ZEPHLIN_IPC__.invoke('emit_for_testing', { event: 'e2e:ping', payload: { step: 2 } });
      await window.__ZEPHLIN_IPC__.invoke('echo_for_testing', {});
      return got.map((e) => ({ event: e.event, payload: e.payload, same: e.id === id }));
    })()`);
    assert.deepEqual(received, [{ event: 'e2e:ping', payload: { step: 1 }, same: true }]);
  });

  test('the opener takes only web links', async () => {
    for (const url of ['mailto:someone@example.com', 'file:///etc/passwd', 'javascript:alert(1)']) {
      const answer = await program.invoke('plugin:opener|open_url', { url });
      assert.equal(answer.ok, false, url);
    }
  });

  test('a bad call ends as a failed call', async () => {
    const answer = await program.evaluate(`new Promise((resolve) => {
      window.addEventListener('zephlin-ipc:answer', (event) => {
        const message = JSON.parse(event.detail);
        if (message.id === 4242) resolve({ ok: message.ok, body: JSON.parse(message.body) });
      });
      window.dispatchEvent(new CustomEvent('zephlin-ipc:call', { detail: '{"id":4242,"cmd":7}' }));
    })`);
    assert.deepEqual(answer, { ok: false, body: 'invalid bridge call: the command name must be a text' });
  });

  test('a frame of another origin can call nothing', async () => {
    const outcome = await program.evaluate(`(async () => {
      const events = [];
      await window.__ZEPHLIN_IPC__.listen('e2e:frame', (event) => events.push(event.payload));
      const report = await new Promise((resolve) => {
        window.addEventListener('message', (event) => { if (event.data && event.data.frameReport) resolve(event.data.frameReport); });
        const frame = document.createElement('iframe');
        frame.src = ${JSON.stringify(siteOrigin)} + '/frame';
        document.body.appendChild(frame);
      });
      // The page's own call after the frame's attempts: had any of them gone through, its event
      // would be here by the time this answer is.
      await window.__ZEPHLIN_IPC__.invoke('emit_for_testing', { event: 'e2e:frame', payload: 'page' });
      while (!events.includes('page')) await new Promise((r) => setTimeout(r, 10));
      return { report, events };
    })()`);
    assert.deepEqual(outcome.report, {
      shim: 'object',
      invoke: 'calls are taken only from the top frame',
      parent: 'SecurityError',
    });
    assert.deepEqual(outcome.events, ['page']);
  });

  test('a page from a loopback server cannot call the setup-window commands', async () => {
    await program.evaluate(`location.href = ${JSON.stringify(siteOrigin + '/')}`);
    await waitUntil(
      () => program.evaluate(`location.origin === ${JSON.stringify(siteOrigin)} && document.readyState === 'complete'
        && typeof window.__ZEPHLIN_IPC__ === 'object'`),
      { what: 'the loopback page' },
    );
    assert.deepEqual(await program.invoke('echo_for_testing', { value: 1 }), {
      ok: false,
      value: 'command echo_for_testing is not allowed for this page',
    });
    assert.deepEqual(await program.invoke('plugin:event|listen', { event: 'setup:progress' }), {
      ok: false,
      value: 'command plugin:event|listen is not allowed for this page',
    });
  });
});

describe('single instance', () => {
  test('a second copy exits 0 and the first window comes forward', async () => {
    const environment = privateEnvironment();
    const first = await Program.start(environment);
    try {
      assert.deepEqual(await first.invoke('window_for_testing', { action: 'hide' }), {
        ok: true,
        value: { label: 'main', visible: false, minimized: false },
      });
      const second = await runToEnd(environment.env);
      assert.equal(second.code, 0, second.output);
      await waitUntil(async () => {
        const state = await first.invoke('window_for_testing', { action: 'state' });
        return state.ok && state.value.visible && !state.value.minimized;
      }, { what: 'the window main to be shown again' });
      assert.equal(first.exited, false);
    } finally {
      await first.stop();
    }
  });
});
