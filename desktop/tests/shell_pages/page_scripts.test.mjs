// The shell's injected page scripts in a real browser: the context-menu blocker, the outside-links
// script (window.open and "_blank" links) and the theme sync. A fixture app page is served on
// 127.0.0.1 (ephemeral port); outside sites never reach the network: the browser's requests to
// them are answered here. Each test gets a fresh browser context; the shell's evaluation after a
// finished load is played by page.evaluate.

import { after, before, beforeEach, afterEach, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { chromium } from 'playwright-core';

const tool = process.env.ZEPHLIN_PAGE_SCRIPTS_TOOL;
if (!tool) throw new Error('ZEPHLIN_PAGE_SCRIPTS_TOOL names the tool that prints the shell scripts (CTest sets it)');
const scripts = JSON.parse(execFileSync(tool, { encoding: 'utf8' }));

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

const FIXTURE = `<!doctype html>
<html><head><meta charset="utf-8"><title>app</title></head><body>
<a id="outside" href="https://accounts.example.com/consent?x=1" target="_blank">outside</a>
<a id="outside-upper" href="https://example.org/x" target="_BLANK"><span id="inner">inner</span></a>
<a id="loopback" href="http://127.0.0.1:9/x" target="_blank">loopback</a>
<a id="sub-localhost" href="http://app.localhost/x" target="_blank">sub</a>
<a id="relative" href="/next" target="_blank">relative</a>
<a id="same-tab" href="https://example.net/">same tab</a>
<a id="mail" href="mailto:someone@example.com" target="_blank">mail</a>
</body></html>`;

let server;
let origin;
let browser;
let context;
let page;
let page_errors;

before(async () => {
  server = createServer((request, response) => {
    if (request.url === '/favicon.ico') return response.writeHead(204).end();
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(FIXTURE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  server.unref();
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: process.env.ZEPHLIN_CHROMIUM || '/usr/bin/chromium',
    args: CHROMIUM_FLAGS,
    headless: true,
    timeout: 30_000,
  });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => server.close(resolve));
});

beforeEach(async () => {
  context = await browser.newContext();
  // Outside sites are answered here; the fixture comes from the local server.
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin === origin) return route.continue();
    return route.fulfill({ status: 200, contentType: 'text/html', body: `<title>outside</title>${url.href}` });
  });
  page = await context.newPage();
  page_errors = [];
  page.on('pageerror', (error) => page_errors.push(String(error)));
});

afterEach(async () => {
  await context.close();
});

async function open_app_page({ navigate_global = true, bridge = null } = {}) {
  if (bridge) await page.addInitScript(bridge);
  await page.goto(`${origin}/`);
  if (navigate_global) {
    await page.evaluate(() => {
      window.navigated = [];
      window.__zephlinNavigate = (address) => window.navigated.push(address);
    });
  }
  // What the page's own handlers saw after the shell's capture-phase listener; they then cancel
  // the default themselves so a left-alone link opens nothing in the test.
  await page.evaluate(() => {
    window.seen = [];
    document.addEventListener('click', (event) => {
      window.seen.push({ id: event.target.closest('a')?.id, prevented: event.defaultPrevented });
      event.preventDefault();
    });
  });
}

const navigated = () => page.evaluate(() => window.navigated);
const seen = () => page.evaluate(() => window.seen);

test('the context-menu blocker cancels the page context menu', async () => {
  await open_app_page();
  const before_blocker = await page.evaluate(() =>
    document.body.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })),
  );
  assert.equal(before_blocker, true);
  await page.evaluate(scripts.contextMenu);
  const after_blocker = await page.evaluate(() =>
    document.getElementById('outside').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })),
  );
  assert.equal(after_blocker, false, 'the default action is cancelled');
  assert.deepEqual(page_errors, []);
});

test('a "_blank" link that leaves goes through __zephlinNavigate and the page stays', async () => {
  await open_app_page();
  await page.evaluate(scripts.outsideLinks);
  await page.click('#outside');
  await page.click('#inner'); // inside a link with target "_BLANK"
  assert.deepEqual(await navigated(), ['https://accounts.example.com/consent?x=1', 'https://example.org/x']);
  assert.deepEqual(await seen(), [
    { id: 'outside', prevented: true },
    { id: 'outside-upper', prevented: true },
  ]);
  assert.equal(page.url(), `${origin}/`);
  assert.equal(context.pages().length, 1, 'no new tab');
});

test('links that stay on this computer, other schemes and same-tab links are left to the page', async () => {
  await open_app_page();
  await page.evaluate(scripts.outsideLinks);
  for (const id of ['loopback', 'sub-localhost', 'relative', 'same-tab', 'mail']) await page.click(`#${id}`);
  assert.deepEqual(await navigated(), []);
  assert.deepEqual(
    (await seen()).map((s) => s.prevented),
    [false, false, false, false, false],
  );
});

test('without __zephlinNavigate the page itself goes to the outside address', async () => {
  await open_app_page({ navigate_global: false });
  await page.evaluate(scripts.outsideLinks);
  await Promise.all([page.waitForURL('https://accounts.example.com/consent?x=1'), page.click('#outside')]);
  assert.equal(context.pages().length, 1);
});

test('window.open with an outside address hands it over; the tab closes when the window is back in focus', async () => {
  await open_app_page();
  await page.evaluate(scripts.outsideLinks);
  const opened = await page.evaluate(() => {
    window.tab = window.open('https://example.com/sign-in', '_blank');
    return { closed: window.tab.closed, opener: window.tab.opener, href: window.tab.location.href };
  });
  assert.deepEqual(opened, { closed: false, opener: null, href: 'about:blank' });
  assert.deepEqual(await navigated(), ['https://example.com/sign-in']);
  assert.equal(await page.evaluate(() => window.tab.closed), false);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  assert.equal(await page.evaluate(() => window.tab.closed), true);
  assert.equal(context.pages().length, 1);
});

test('window.open without an address answers a tab that waits for its address', async () => {
  await open_app_page();
  await page.evaluate(scripts.outsideLinks);
  const states = await page.evaluate(() => {
    const tab = window.open();
    const states = [tab.closed];
    tab.location.href = 'about:blank'; // ignored, as is an empty address
    tab.location.assign('');
    states.push(window.navigated.length);
    tab.location.href = 'https://consent.example.com/flow';
    states.push(tab.closed);
    window.dispatchEvent(new Event('focus'));
    states.push(tab.closed);
    const second = window.open();
    second.location = new URL('https://example.com/via-location');
    second.location.replace('https://example.com/replaced');
    second.close();
    states.push(second.closed);
    return states;
  });
  assert.deepEqual(states, [false, 0, false, true, true]);
  assert.deepEqual(await navigated(), [
    'https://consent.example.com/flow',
    'https://example.com/via-location',
    'https://example.com/replaced',
  ]);
});

test('window.open with an address on this computer goes there and counts as closed at once', async () => {
  await open_app_page();
  await page.evaluate(scripts.outsideLinks);
  const closed = await page.evaluate(() => window.open('/settings').closed);
  assert.equal(closed, true);
  assert.deepEqual(await navigated(), [`${origin}/settings`]);
});

test('the outside-links script takes effect once however often it is injected', async () => {
  await open_app_page();
  await page.evaluate(scripts.outsideLinks);
  await page.evaluate(scripts.outsideLinks);
  await page.click('#outside');
  await page.evaluate(() => window.open('https://example.com/once'));
  assert.deepEqual(await navigated(), ['https://accounts.example.com/consent?x=1', 'https://example.com/once']);
});

const IPC_STUB = () => {
  window.calls = [];
  window.__ZEPHLIN_IPC__ = {
    invoke(name, args) {
      window.calls.push({ name, args });
      // A refusal must not surface as an unhandled rejection.
      return window.calls.length === 2 ? Promise.reject('refused') : Promise.resolve(null);
    },
  };
};

test('theme sync reports the look at once and on every change of the document class', async () => {
  await open_app_page({ bridge: IPC_STUB });
  await page.evaluate(scripts.themeSync);
  const calls = () => page.evaluate(() => window.calls);
  assert.deepEqual(await calls(), [{ name: 'plugin:zephlin-desktop|appearance', args: { dark: false } }]);

  await page.evaluate(() => document.documentElement.classList.add('dark'));
  await page.waitForFunction(() => window.calls.length === 2);
  // Another class, and the same look again: nothing new to report.
  await page.evaluate(() => {
    document.documentElement.classList.add('compact');
    document.documentElement.setAttribute('class', 'dark compact');
    document.documentElement.setAttribute('data-x', '1');
  });
  await page.evaluate(() => document.documentElement.classList.remove('dark'));
  await page.waitForFunction(() => window.calls.length === 3);
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
  assert.deepEqual(
    (await calls()).map((c) => c.args),
    [{ dark: false }, { dark: true }, { dark: false }],
  );
  assert.deepEqual(page_errors, []);
});

test('theme sync starts dark on a dark page and does nothing without the bridge', async () => {
  await open_app_page({ bridge: IPC_STUB });
  await page.evaluate(() => document.documentElement.classList.add('dark'));
  await page.evaluate(scripts.themeSync);
  assert.deepEqual(await page.evaluate(() => window.calls.map((c) => c.args)), [{ dark: true }]);

  const bare = await context.newPage();
  const errors = [];
  bare.on('pageerror', (error) => errors.push(String(error)));
  await bare.goto(`${origin}/`);
  await bare.evaluate(scripts.themeSync);
  await bare.evaluate(() => window.__ZEPHLIN_IPC__ = { invoke: 'not a function' });
  await bare.evaluate(scripts.themeSync);
  await bare.evaluate(() => document.documentElement.classList.add('dark'));
  assert.deepEqual(errors, []);
});

test('the window theme script sets the root element\'s data-theme, and a later one replaces it', async () => {
  await open_app_page({ bridge: IPC_STUB });
  const theme = () => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  assert.equal(await theme(), null);
  await page.evaluate(scripts.windowThemeDark);
  assert.equal(await theme(), 'dark');
  await page.evaluate(scripts.windowThemeLight);
  assert.equal(await theme(), 'light');
  assert.deepEqual(page_errors, []);
});
