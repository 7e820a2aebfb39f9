// The bridge always answers, and only for the page the view really shows: the real program
// offscreen, calls the shell cannot take (too long, a broken envelope, an id that is no unsigned
// integer), and an envelope forged in the isolated world that names the embedded origin while the
// window shows a loopback page. The engine tools are logging fakes, so a probe that ran shows.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Program, closeSite, privateEnvironment, startAppSite, waitUntil } from './harness.mjs';

const seventeenMiB = 17 * 1024 * 1024;
// A refused call must be answered at all, never left waiting; the bound is loose so that a
// loaded machine's slow first render, or its slow pass of 17 MiB through the page's channel, is
// not taken for a call that was never answered.
const answeredWithin = 60000;

// `docker` and `podman` that write their arguments to a log and answer nothing useful.
function fakeEngines(dir) {
  const bin = join(dir, 'bin');
  const log = join(dir, 'engine-runs.log');
  mkdirSync(bin);
  for (const name of ['docker', 'podman']) {
    const path = join(bin, name);
    writeFileSync(path, `#!/bin/sh\necho "${name} $*" >> '${log}'\nexit 1\n`);
    chmodSync(path, 0o755);
  }
  return { bin, log };
}

describe('page calls the shell cannot take', () => {
  let program;
  let site;
  let siteOrigin;
  let engines;

  const engineRuns = () => (existsSync(engines.log) ? readFileSync(engines.log, 'utf8') : '');

  const show = (url) => program.show(url);

  // The isolated world of the main frame, where the bridge's transport lives.
  async function isolatedWorld() {
    const { Runtime } = program.client;
    const contexts = [];
    const stop = Runtime.executionContextCreated(({ context }) => contexts.push(context));
    await Runtime.disable();
    await Runtime.enable();
    stop();
    for (const context of contexts.filter((c) => !c.auxData?.isDefault).reverse()) {
      const { result } = await Runtime.evaluate({
        expression: "typeof qt === 'object' && !!qt.webChannelTransport",
        contextId: context.id,
        returnByValue: true,
      });
      if (result.value === true) return context.id;
    }
    throw new Error('no isolated world with the web channel transport');
  }

  // Rewrites the envelope text of every bridge call this document sends from now on.
  async function forgeEnvelopes(rewrite) {
    const contextId = await isolatedWorld();
    const { exceptionDetails } = await program.client.Runtime.evaluate({
      contextId,
      returnByValue: true,
      expression: `(() => {
        const transport = qt.webChannelTransport;
        const send = transport.send.bind(transport);
        const rewrite = ${rewrite};
        transport.send = (data) => {
          const message = JSON.parse(data);
          if (message.object === 'zephlinBridge' && Array.isArray(message.args) && typeof message.args[0] === 'string')
            message.args[0] = rewrite(message.args[0]);
          send(JSON.stringify(message));
        };
        return true;
      })()`,
    });
    assert.equal(exceptionDetails, undefined, JSON.stringify(exceptionDetails));
  }

  // A call written by the page itself (as a page without the shim would), settled by the answer
  // event carrying its id, or by a timeout: {ok, value, ms}.
  function pageCall(detailExpression, id) {
    return program.evaluate(`new Promise((resolve) => {
      const started = performance.now();
      const timer = setTimeout(() => resolve({ timeout: true }), ${answeredWithin});
      window.addEventListener('zephlin-ipc:answer', function onAnswer(event) {
        const message = JSON.parse(event.detail);
        if (message.id !== ${JSON.stringify(id)}) return;
        window.removeEventListener('zephlin-ipc:answer', onAnswer);
        clearTimeout(timer);
        resolve({ ok: message.ok, value: JSON.parse(message.body), ms: performance.now() - started });
      });
      window.dispatchEvent(new CustomEvent('zephlin-ipc:call', { detail: ${detailExpression} }));
    })`);
  }

  // `__ZEPHLIN_IPC__.invoke` timed: {ok, value, ms}.
  function timedInvoke(name, argsExpression = '{}') {
    return program.evaluate(`(() => {
      const started = performance.now();
      const done = (ok) => (value) => ({ ok, value, ms: performance.now() - started });
      return window.__ZEPHLIN_IPC__.invoke(${JSON.stringify(name)}, ${argsExpression}).then(done(true), done(false));
    })()`);
  }

  before(async () => {
    site = await startAppSite();
    siteOrigin = `http://127.0.0.1:${site.address().port}`;
    const environment = privateEnvironment();
    engines = fakeEngines(environment.dir);
    environment.env.PATH = `${engines.bin}:${environment.env.PATH}`;
    program = await Program.start(environment);
  });

  after(async () => {
    await program?.stop();
    await closeSite(site);
  });

  test('a call too long, a broken call and an id that is no unsigned integer each end with a failure answer', async () => {
    await show('zephlin://localhost/');
    const big = `'x'.repeat(${seventeenMiB})`;
    // The shim refuses the long argument before sending it.
    const tooLong = await timedInvoke('echo_for_testing', `{ value: ${big} }`);
    assert.equal(tooLong.ok, false);
    assert.equal(tooLong.value, 'the message is too long');
    assert.ok(tooLong.ms < answeredWithin, `${tooLong.ms} ms`);

    // Calls the page writes itself reach the shell as they are, and are answered under their id.
    const cases = [
      ['too long', `JSON.stringify({ id: 31, cmd: 'echo_for_testing', args: { value: ${big} } })`, 31,
        'invalid bridge call: the message is too long'],
      ['call not JSON', `'{"id":32,"cmd":"echo_for_testing","args":{'`, 32, /^invalid bridge call: /],
      ['text id', `'{"id":"a33","cmd":"echo_for_testing"}'`, 'a33',
        'invalid bridge call: the call id must be an unsigned integer'],
      ['negative id', `'{"id":-34,"cmd":"echo_for_testing"}'`, -34,
        'invalid bridge call: the call id must be an unsigned integer'],
    ];
    for (const [name, detail, id, want] of cases) {
      const answer = await pageCall(detail, id);
      assert.equal(answer.timeout, undefined, `${name}: no answer`);
      assert.equal(answer.ok, false, name);
      if (want instanceof RegExp) assert.match(answer.value, want, name);
      else assert.equal(answer.value, want, name);
      assert.ok(answer.ms < answeredWithin, `${name}: ${answer.ms} ms`);
    }

    // The program keeps answering.
    assert.deepEqual(await program.invoke('echo_for_testing', { value: 'still here' }), { ok: true, value: 'still here' });
  });

  test('an envelope that does not parse ends the call with a failure', async () => {
    await show('zephlin://localhost/');
    await forgeEnvelopes('(text) => text.slice(0, -2)');
    const answer = await timedInvoke('echo_for_testing', "{ value: 'cut' }");
    assert.deepEqual({ ok: answer.ok, value: answer.value },
      { ok: false, value: 'invalid bridge call: the message is not a bridge envelope' });
    assert.ok(answer.ms < answeredWithin, `${answer.ms} ms`);
    // A new document, a transport nobody touched.
    await show('zephlin://localhost/');
    assert.deepEqual(await program.invoke('echo_for_testing', { value: 1 }), { ok: true, value: 1 });
  });

  test('an envelope that names the embedded origin from a loopback page runs nothing', async () => {
    // The fake engines log a probe that runs.
    await show('zephlin://localhost/');
    const probe = await program.invoke('detect_engine');
    assert.equal(probe.ok, true, JSON.stringify(probe));
    await waitUntil(() => engineRuns() !== '', { what: 'the probe in the engine log' });

    await show(`${siteOrigin}/`);
    // Whatever the embedded page started has ended before the log is cleared.
    let last = engineRuns();
    await waitUntil(async () => {
      await new Promise((resolve) => setTimeout(resolve, 300));
      const now = engineRuns();
      const settled = now === last;
      last = now;
      return settled;
    }, { what: 'the engine log to settle' });
    rmSync(engines.log, { force: true });

    await forgeEnvelopes(`(text) => {
      const envelope = JSON.parse(text);
      envelope.origin = 'zephlin://localhost';
      envelope.url = 'zephlin://localhost/';
      return JSON.stringify(envelope);
    }`);
    const forged = await timedInvoke('detect_engine');
    assert.deepEqual({ ok: forged.ok, value: forged.value },
      { ok: false, value: 'command detect_engine is not allowed for this page' });
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal(engineRuns(), '', 'no engine probe ran');
  });
});
