// The system opener on a desktop session: the real program on a private X server (Xvfb, no TCP)
// hands a web link to the first `xdg-open` on its PATH, here a stand-in that writes down its
// arguments. The sign-ins open their links through this same path. Offscreen there is no opener
// at all, which the other suites rely on.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Program, privateEnvironment, waitUntil } from './harness.mjs';

const haveXvfb = spawnSync('sh', ['-c', 'command -v Xvfb'], { stdio: 'ignore' }).status === 0;

// An X server of its own: it picks a free display and tells it on descriptor 3.
function startXvfb() {
  return new Promise((resolve, reject) => {
    const server = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1280x800x24'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let said = '';
    let errors = '';
    server.stderr.on('data', (d) => (errors += d));
    server.stdio[3].on('data', (d) => {
      said += d;
      if (said.includes('\n')) resolve({ server, display: `:${said.trim()}` });
    });
    server.on('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${errors}`)));
  });
}

describe('the opener on a desktop session', { skip: haveXvfb ? false : 'Xvfb is not installed on this machine' }, () => {
  let x;
  let program;
  let log;

  before(async () => {
    x = await startXvfb();
    const environment = privateEnvironment();
    const bin = join(environment.dir, 'bin');
    mkdirSync(bin);
    log = join(environment.dir, 'opened.log');
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a"; done >> '${log}'\n`);
    chmodSync(join(bin, 'xdg-open'), 0o755);
    Object.assign(environment.env, {
      PATH: `${bin}:${environment.env.PATH}`,
      DISPLAY: x.display,
      QT_QPA_PLATFORM: 'xcb',
      // No session bus: with a display and none given, the bus library would start a bus daemon
      // of its own that outlives the test (and under AddressSanitizer its fork hangs the program).
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(environment.dir, 'no-session-bus')}`,
    });
    delete environment.env.WAYLAND_DISPLAY;
    program = await Program.start(environment);
  });

  after(async () => {
    await program?.stop();
    if (x && x.server.exitCode === null) {
      x.server.kill('SIGTERM');
      await new Promise((resolve) => x.server.once('exit', resolve));
    }
  });

  test('a web link reaches the first xdg-open on PATH, and nothing else does', async () => {
    const link = 'https://claude.test/oauth/authorize?code=true&state=s';
    for (const url of ['file:///etc/passwd', 'mailto:someone@example.com']) {
      assert.equal((await program.invoke('plugin:opener|open_url', { url })).ok, false, url);
    }
    assert.deepEqual(await program.invoke('plugin:opener|open_url', { url: link }), { ok: true, value: null });
    const opened = await waitUntil(() => existsSync(log) && readFileSync(log, 'utf8'), { what: 'the opener' });
    assert.equal(opened, `${link}\n`);
  });
});
