// Page-test support: the built dist/ served on 127.0.0.1 (ephemeral port), Debian's Chromium driven by
// playwright-core, and a stub of the shell's bridge injected before the page's scripts run. The stub
// speaks the real command and event shapes: scripted answers per command, a call log, injected events.

import { existsSync, readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll } from 'vitest';

const DIST = new URL('../../dist/', import.meta.url).pathname;
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
};

/** Serves dist/ read-only; any path outside it, or missing, is a 404. */
export async function serve_dist(): Promise<{ url: string; close(): Promise<void> }> {
  if (!existsSync(join(DIST, 'index.html'))) {
    throw new Error('dist/ is not built: run `npm run build` (the CMake build does it) before the page tests');
  }
  const server: Server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? '/', 'http://127.0.0.1').pathname));
    // The browser's own icon request is no failure of the page; answer it with nothing.
    if (path === '/favicon.ico') {
      response.writeHead(204).end();
      return;
    }
    const file = join(DIST, path === '/' ? 'index.html' : path);
    if (!file.startsWith(DIST) || !existsSync(file) || !TYPES[extname(file)]) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': TYPES[extname(file)] as string }).end(readFileSync(file));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  // The server never keeps the test process alive; afterAll closes it.
  server.unref();
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

/** Playwright gives each launch a fresh temporary --user-data-dir and removes it on close. */
export function launch_browser(): Promise<Browser> {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_FLAGS, headless: true, timeout: 180_000 });
}

/** One scripted answer: a value, a failure value, or held until the test releases it. */
export type Answer = { ok: unknown } | { fail: unknown } | { hold: true };

/** Answers per command name: one answer for every call, or a list used in turn (the last repeats). */
export type Script = Record<string, Answer | Answer[]>;

export interface Call {
  name: string;
  args: Record<string, unknown>;
  at: number;
}

// Runs in the page before its scripts: defines the one global the shell injects.
function install_stub(script: Script): void {
  type Held = { name: string; resolve(v: unknown): void; reject(v: unknown): void };
  const calls: Call[] = [];
  const held: Held[] = [];
  const turns: Record<string, number> = {};
  const listeners: Record<string, Map<number, (payload: unknown) => void>> = {};
  let next_id = 1;

  const answer_for = (name: string): Answer | undefined => {
    const entry = script[name];
    if (!Array.isArray(entry)) return entry;
    const turn = turns[name] ?? 0;
    turns[name] = turn + 1;
    return entry[Math.min(turn, entry.length - 1)];
  };

  const ipc = {
    invoke(name: string, args: Record<string, unknown>) {
      calls.push({ name, args: JSON.parse(JSON.stringify(args ?? {})), at: Date.now() });
      const answer = answer_for(name);
      return new Promise((resolve, reject) => {
        if (answer === undefined) reject(`command ${name} not found`);
        else if ('hold' in answer) held.push({ name, resolve, reject });
        else if ('fail' in answer) reject(structuredClone(answer.fail));
        else resolve(structuredClone(answer.ok));
      });
    },
    listen(event: string, handler: (payload: unknown) => void) {
      const id = next_id++;
      (listeners[event] ??= new Map()).set(id, handler);
      calls.push({ name: 'plugin:event|listen', args: { event }, at: Date.now() });
      return Promise.resolve(id);
    },
    unlisten(event: string, id: number) {
      listeners[event]?.delete(id);
      calls.push({ name: 'plugin:event|unlisten', args: { event, eventId: id }, at: Date.now() });
    },
    channel() {
      return {};
    },
  };
  // Configurable, so a script added for the next load (Session.rescript) can replace it.
  Object.defineProperty(window, '__ZEPHLIN_IPC__', { value: ipc, configurable: true });

  // Every text a view's atomic live region was given, from the page's load on: what a screen reader
  // announced, in order.
  const announced: string[] = [];
  new MutationObserver((records) => {
    for (const record of records) {
      const target = record.target as Element;
      if (record.type === 'childList' && target.matches?.('[aria-live="polite"][aria-atomic="true"]')) announced.push(target.textContent ?? '');
    }
  }).observe(document, { childList: true, subtree: true });

  // Test-side handles; the page's own code never reads them.
  let hidden = false;
  Object.defineProperty(document, 'visibilityState', { get: () => (hidden ? 'hidden' : 'visible'), configurable: true });
  Object.defineProperty(document, 'hidden', { get: () => hidden, configurable: true });
  Object.defineProperty(window, '__stub', {
    configurable: true,
    value: {
      calls,
      announced,
      emit(event: string, payload: unknown) {
        for (const handler of listeners[event]?.values() ?? []) handler(structuredClone(payload));
      },
      listening(event: string) {
        return listeners[event]?.size ?? 0;
      },
      release(name: string, answer: Answer) {
        const at = held.findIndex((entry) => entry.name === name);
        if (at < 0) return false;
        const [entry] = held.splice(at, 1);
        if ('fail' in answer) entry!.reject(answer.fail);
        else entry!.resolve('ok' in answer ? answer.ok : null);
        return true;
      },
      set_hidden(value: boolean) {
        hidden = value;
        document.dispatchEvent(new Event('visibilitychange'));
      },
    },
  });
}

export interface Session {
  context: BrowserContext;
  page: Page;
  /** Every call the page made so far, in order. */
  calls(name?: string): Promise<Call[]>;
  emit(event: string, payload: unknown): Promise<void>;
  /** Waits until the page listens to an event (so an emitted payload is not lost). */
  listening(event: string): Promise<void>;
  release(name: string, answer: Answer): Promise<void>;
  set_hidden(hidden: boolean): Promise<void>;
  /** Answers every load after this one from a new script (the page's own reload included). */
  rescript(script: Script): Promise<void>;
  /** The texts announced through the views' live regions since the page loaded, in order. */
  announced(): Promise<string[]>;
  /** Page errors and console errors, for the checks that nothing went wrong. */
  errors: string[];
}

export interface OpenOptions {
  fragment?: string;
  /** Installs Playwright's fake clock before the page loads. */
  clock?: boolean;
}

export async function open_page(browser: Browser, base: string, script: Script, options: OpenOptions = {}): Promise<Session> {
  const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
  // Playwright's own 30 s for a wait or a click is a safety net too: beside both trees' Podman
  // suites a page took over 60 s to show its first sheet.
  context.setDefaultTimeout(180_000);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  if (options.clock) {
    // An installed clock still flows with real time; pausing it leaves every tick to the test.
    await page.clock.install({ time: new Date('2030-01-01T00:00:00Z') });
    await page.clock.pauseAt(new Date('2030-01-01T00:00:01Z'));
  }
  await page.addInitScript(install_stub, script);
  await page.goto(`${base}${options.fragment ?? ''}`);
  type StubWindow = { __stub: { calls: Call[]; announced: string[]; emit(e: string, p: unknown): void; listening(e: string): number; release(n: string, a: Answer): boolean; set_hidden(h: boolean): void } };
  return {
    context,
    page,
    errors,
    async calls(name) {
      const all = await page.evaluate(() => (window as unknown as StubWindow).__stub.calls);
      return name === undefined ? all : all.filter((call) => call.name === name);
    },
    async announced() {
      return page.evaluate(() => [...(window as unknown as StubWindow).__stub.announced]);
    },
    async emit(event, payload) {
      await page.evaluate(([e, p]) => (window as unknown as StubWindow).__stub.emit(e as string, p), [event, payload] as const);
    },
    async listening(event) {
      await until(() => page.evaluate((e) => (window as unknown as StubWindow).__stub.listening(e) > 0, event));
    },
    async release(name, answer) {
      await until(() =>
        page.evaluate(([n, a]) => (window as unknown as StubWindow).__stub.release(n as string, a as Answer), [name, answer] as const),
      );
    },
    async set_hidden(hidden) {
      await page.evaluate((h) => (window as unknown as StubWindow).__stub.set_hidden(h), hidden);
    },
    async rescript(next) {
      await page.addInitScript(install_stub, next);
    },
  };
}

/**
 * Polls from the test's side with real timers, so it also works while the page runs on a fake clock
 * (a page-side wait would be driven by that clock). The limit is only a safety net.
 */
export async function until(check: () => Promise<boolean>, limit_ms = 120_000): Promise<void> {
  const deadline = Date.now() + limit_ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error('condition not reached in time');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

/** The commands a fresh setup page calls at start, answered for a new computer. */
export function fresh_setup(overrides: Script = {}): Script {
  return {
    windows_restart_pending: { ok: false },
    windows_blocker: { ok: null },
    last_local_eval_stop_failure: { ok: null },
    last_failure: { ok: null },
    selected_root: { ok: null },
    default_root: { ok: '/home/user/Zephlin' },
    already_configured: { ok: null },
    already_running: { ok: false },
    app_update_offer: { ok: { version: null, current: '0.3.2', installing: null } },
    record_setup_event: { ok: null },
    offer_local_intelligence: { ok: null },
    fit_setup_window: { ok: null },
    quit_status: { ok: { seq: 0, steps: [] } },
    ...overrides,
  };
}

/**
 * One browser and one server per test file, one fresh context per page; everything opened is closed
 * by the file's hooks, so no browser or server outlives the run.
 */
export function page_fixture(): { open(script: Script, options?: OpenOptions): Promise<Session> } {
  let browser: Browser | null = null;
  let server: Awaited<ReturnType<typeof serve_dist>> | null = null;
  const sessions: Session[] = [];
  beforeAll(async () => {
    server = await serve_dist();
    browser = await launch_browser();
  });
  afterEach(async () => {
    for (const session of sessions.splice(0)) await session.context.close();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  return {
    async open(script, options) {
      if (!browser || !server) throw new Error('the page fixture has not started');
      const session = await open_page(browser, server.url, script, options);
      sessions.push(session);
      return session;
    },
  };
}
