// Starts the real program offscreen with a private home and runtime folder, and attaches to its
// page over the DevTools protocol. Everything listens on 127.0.0.1 only; every program started
// here is stopped by its own process id.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import CDP from 'chrome-remote-interface';

export const program = process.env.ZEPHLIN_PROGRAM;
if (!program) throw new Error('ZEPHLIN_PROGRAM must name the zephlin-desktop binary');

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitUntil(check, { timeout = 60000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await new Promise((r) => setTimeout(r, interval));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

// Logs every `quit:progress` a page gets to its console, where `seen` collects them. `page`: the
// program (its main page) or anything else with a DevTools `client` and an `evaluate`.
export async function watchQuitProgress(page) {
  const seen = [];
  page.client.Runtime.consoleAPICalled(({ args }) => {
    const text = args[0]?.value;
    if (typeof text === 'string' && text.startsWith('quit:')) seen.push(JSON.parse(text.slice(5)));
  });
  await page.client.Runtime.enable();
  await page.evaluate(`window.__ZEPHLIN_IPC__.listen('quit:progress',
    (event) => console.log('quit:' + JSON.stringify(event.payload))).then(() => true)`);
  return seen;
}

// A loopback site playing the product's web app: one page at every address.
export function startAppSite() {
  const server = createHttpServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', connection: 'close' });
    res.end('<!doctype html><title>app</title><h1>app</h1>');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

export async function closeSite(site) {
  site?.closeAllConnections?.();
  await new Promise((resolve) => (site ? site.close(resolve) : resolve()));
}

// A private environment: home, configuration, data and runtime folders of its own.
export function privateEnvironment() {
  const dir = mkdtempSync(join(tmpdir(), 'zephlin-e2e-'));
  const runtime = join(dir, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  mkdirSync(join(dir, 'home'));
  const env = { ...process.env };
  for (const key of Object.keys(env)) if (key.startsWith('QTWEBENGINE_REMOTE_DEBUGGING')) delete env[key];
  Object.assign(env, {
    HOME: join(dir, 'home'),
    XDG_RUNTIME_DIR: runtime,
    XDG_CONFIG_HOME: join(dir, 'home', '.config'),
    XDG_DATA_HOME: join(dir, 'home', '.local', 'share'),
    XDG_CACHE_HOME: join(dir, 'home', '.cache'),
    QT_QPA_PLATFORM: 'offscreen',
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    ZEPHLIN_COMMANDS_FOR_TESTING: '1',
  });
  return { dir, env };
}

// Runs the program to its end (a second copy): resolves with its exit code and output.
export function runToEnd(env, { timeout = 60000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the program did not end within ${timeout} ms:\n${output}`));
    }, timeout);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, output });
    });
  });
}

export class Program {
  // `args`: the program's command line after its name; `executable`: another build of it.
  static async start(environment = privateEnvironment(), args = [], executable = program) {
    const port = await freePort();
    const env = { ...environment.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` };
    const child = spawn(executable, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const self = new Program(child, port, environment);
    try {
      const target = await waitUntil(async () => {
        if (self.exited) throw new Error(`the program ended early:\n${self.output}`);
        const targets = await CDP.List({ host: '127.0.0.1', port });
        return targets.find((t) => t.type === 'page' && t.url.startsWith('zephlin://localhost/'));
      }, { timeout: 60000, interval: 100, what: 'the window main' });
      self.client = await CDP({ host: '127.0.0.1', port, target });
      await self.client.Page.enable();
      // The bridge's script is in place once the page has its channel, which can be after the load.
      await waitUntil(() => self.evaluate("document.readyState === 'complete' && typeof window.__ZEPHLIN_IPC__?.invoke === 'function'"),
        { what: 'the page to load with its bridge' });
    } catch (error) {
      await self.stop();
      throw new Error(`${error.message}\n--- program output ---\n${self.output}`);
    }
    return self;
  }

  constructor(child, port, environment) {
    this.child = child;
    this.port = port;
    this.environment = environment;
    this.output = '';
    this.exited = false;
    child.stdout.on('data', (d) => (this.output += d));
    child.stderr.on('data', (d) => (this.output += d));
    this.exitPromise = new Promise((resolve) => child.on('exit', (code) => {
      this.exited = true;
      resolve(code);
    }));
  }

  // Evaluates in the page's main world and gives the value (promises are awaited).
  async evaluate(expression) {
    const { result, exceptionDetails } = await this.client.Runtime.evaluate({
      expression,
      awaitPromise: true,
      returnByValue: true,
    });
    if (exceptionDetails) {
      const text = exceptionDetails.exception?.description ?? exceptionDetails.text;
      throw new Error(`page error: ${text}`);
    }
    return result.value;
  }

  // Navigates the page to `url` and waits for the new document's bridge.
  async show(url) {
    await this.evaluate(`location.href = ${JSON.stringify(url)}`);
    await waitUntil(
      () => this.evaluate(`location.href === ${JSON.stringify(url)} && document.readyState === 'complete'
        && typeof window.__ZEPHLIN_IPC__ === 'object'`),
      { what: url },
    );
  }

  // `__ZEPHLIN_IPC__.invoke`, settled either way: {ok, value}.
  invoke(name, args) {
    return this.evaluate(`window.__ZEPHLIN_IPC__.invoke(${JSON.stringify(name)}, ${JSON.stringify(args ?? {})})
      .then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }))`);
  }

  // `keep`: leave the private home in place for a later start of the program.
  async stop({ keep = false } = {}) {
    try {
      await this.client?.close();
    } catch {}
    if (!this.exited) {
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 10000);
      await this.exitPromise;
      clearTimeout(timer);
    }
    if (!keep) rmSync(this.environment.dir, { recursive: true, force: true });
  }
}
