// The frame in a real browser: the fragment at load picks the view, failures of every form reach the
// user as a Problem, and text from the program is never taken for markup.

import { describe, expect, test } from 'vitest';
import { fresh_setup, page_fixture, until, type Script } from './harness';

const fixture = page_fixture();

const A_STATUS = {
  zephlinRunning: false,
  zephlinHeld: false,
  processes: [],
  containers: [],
  intelligenceStack: null,
  intelligenceContainers: [],
  engine: null,
  root: '/home/user/Zephlin',
  appPort: null,
  version: '0.3.2',
  build: 'test build',
};

describe('the fragment at load picks the view', () => {
  const cases: Array<{ fragment: string; heading: string; asks: string; never: string }> = [
    { fragment: '#status', heading: 'Status', asks: 'desktop_status', never: 'default_root' },
    { fragment: '#shutting-down', heading: 'Shutting down Zephlin', asks: 'quit_status', never: 'default_root' },
    { fragment: '', heading: 'Set up Zephlin', asks: 'default_root', never: 'desktop_status' },
    { fragment: '#status-window', heading: 'Set up Zephlin', asks: 'app_update_offer', never: 'quit_status' },
  ];
  test.each(cases)('"$fragment" shows "$heading"', async ({ fragment, heading, asks, never }) => {
    const session = await fixture.open(fresh_setup({ desktop_status: { ok: A_STATUS } }), { fragment });
    await session.page.getByRole('heading', { name: heading, exact: true }).waitFor();
    const names = (await session.calls()).map((call) => call.name);
    expect(names).toContain(asks);
    expect(names).not.toContain(never);
    expect(session.errors).toEqual([]);
  });

  test('a later change of the fragment changes nothing', async () => {
    const session = await fixture.open(fresh_setup({ desktop_status: { ok: A_STATUS } }));
    await session.page.getByRole('heading', { name: 'Set up Zephlin' }).waitFor();
    await session.page.evaluate(() => {
      window.location.hash = '#status';
    });
    await session.page.waitForTimeout(200);
    await expect(session.page.getByRole('heading', { name: 'Set up Zephlin' }).isVisible()).resolves.toBe(true);
    expect(await session.calls('desktop_status')).toEqual([]);
  });

  test('the setup flow turns into the shutdown sheet at the first quit progress, without asking quit_status', async () => {
    const session = await fixture.open(fresh_setup());
    await session.page.getByRole('heading', { name: 'Set up Zephlin' }).waitFor();
    await session.listening('quit:progress');
    await session.emit('quit:progress', {
      seq: 1,
      steps: [{ step: 'stop-zephlin', ok: true, detail: 'Stopping containers', running: true }],
    });
    await session.page.getByRole('heading', { name: 'Shutting down Zephlin' }).waitFor();
    await session.page.getByRole('listitem', { name: 'Stopping Zephlin' }).waitFor();
    expect(await session.calls('quit_status')).toEqual([]);
  });
});

describe('a failed call reaches the user as a Problem', () => {
  const cases: Array<{ form: string; failure: unknown; said: string; detail: string | null }> = [
    {
      form: 'a Problem object',
      failure: { said: 'Zephlin could not find its folder.', detail: 'ENOENT: no such folder\n  at step 2' },
      said: 'Zephlin could not find its folder.',
      detail: 'ENOENT: no such folder\n  at step 2',
    },
    { form: 'a plain text', failure: 'the folder could not be read: disk full', said: 'the folder could not be read: disk full', detail: null },
    { form: 'another value', failure: { code: 7 }, said: '{"code":7}', detail: null },
    { form: 'a Problem whose detail is blank', failure: { said: 'Nothing more to say.', detail: '' }, said: 'Nothing more to say.', detail: null },
  ];
  test.each(cases)('$form', async ({ failure, said, detail }) => {
    const session = await fixture.open(fresh_setup({ default_root: { fail: failure } }));
    const box = session.page.getByRole('alert').filter({ hasText: 'That didn’t finish' });
    await box.waitFor();
    expect(await box.locator('.problem-said').textContent()).toBe(said);
    await expect(box.getByRole('link', { name: 'Get setup help' }).count()).resolves.toBe(1);
    const summary = box.getByText('Technical details', { exact: true });
    if (detail === null) {
      expect(await summary.count()).toBe(0);
    } else {
      await summary.click();
      expect(await box.locator('pre').textContent()).toBe(detail);
    }
  });

  test('a link that cannot open the browser says which address to open', async () => {
    const session = await fixture.open(
      fresh_setup({ default_root: { fail: 'no folder' }, 'plugin:opener|open_url': { fail: 'scope refused' } }),
    );
    await session.page.getByRole('link', { name: 'Get setup help' }).click();
    const alert = session.page.locator('.link-error[role=alert]');
    await alert.waitFor();
    const opened = await session.calls('plugin:opener|open_url');
    expect(opened).toHaveLength(1);
    const url = opened[0]!.args.url as string;
    expect(url).toMatch(/^https:\/\//);
    expect(await alert.textContent()).toBe(
      `Could not open your browser. Try the link again or open ${url} manually. (scope refused)`,
    );
    // The window stayed on the setup page.
    expect(new URL(session.page.url()).pathname).toBe('/');
  });
});

test('text from the program is shown as text and never runs', async () => {
  const markup = '<img src=x onerror="window.__pwned = 1">';
  const script: Script = fresh_setup({
    selected_root: { hold: true },
    default_root: { fail: { said: markup, detail: '<script>window.__pwned = 2</script><b>bold</b>' } },
  });
  const session = await fixture.open(script);
  await session.listening('setup:progress');
  await session.emit('setup:progress', { step: '<i>x</i>', ok: false, running: false, detail: markup });
  const step = session.page.getByRole('listitem', { name: '<i>x</i>' });
  await step.waitFor();
  expect(await step.locator('.step-detail').textContent()).toBe(markup);

  await session.release('selected_root', { ok: null });
  const box = session.page.getByRole('alert').filter({ hasText: 'That didn’t finish' });
  await box.waitFor();
  expect(await box.locator('.problem-said').textContent()).toBe(markup);
  await box.getByText('Technical details').click();
  expect(await box.locator('pre').textContent()).toBe('<script>window.__pwned = 2</script><b>bold</b>');

  await until(async () => (await session.page.evaluate(() => document.readyState)) === 'complete');
  const found = await session.page.evaluate(() => ({
    pwned: (window as unknown as { __pwned?: number }).__pwned ?? null,
    images: document.querySelectorAll('#root img').length,
    scripts: document.querySelectorAll('#root script').length,
    bold: document.querySelectorAll('#root b, #root i').length,
  }));
  expect(found).toEqual({ pwned: null, images: 0, scripts: 0, bold: 0 });
});

test('the update banner offers the version, and "Not now" hides it and tells the program', async () => {
  const session = await fixture.open(
    fresh_setup({
      app_update_offer: { ok: { version: '0.4.0', current: '0.3.2', installing: null } },
      dismiss_app_update: { ok: null },
    }),
  );
  const banner = session.page.getByRole('region', { name: 'Zephlin 0.4.0 is available' });
  await banner.waitFor();
  expect(await banner.locator('p').first().textContent()).toBe(
    'You are running 0.3.2. Updating downloads the new version and restarts Zephlin.',
  );
  expect(await banner.getByRole('button').allTextContents()).toEqual(['Update and restart', 'Not now']);
  await banner.getByRole('button', { name: 'Not now' }).click();
  await banner.waitFor({ state: 'detached' });
  expect((await session.calls('dismiss_app_update')).map((call) => call.args)).toEqual([{ version: '0.4.0' }]);
  // The setup flow below it is unaffected.
  await session.page.getByRole('heading', { name: 'Set up Zephlin' }).waitFor();
});

test('a window shorter than its content asks to grow, and the page keeps no browser storage', async () => {
  const session = await fixture.open(fresh_setup({ default_root: { fail: { said: 'x', detail: 'line\n'.repeat(40) } } }));
  await session.page.setViewportSize({ width: 1000, height: 300 });
  await until(async () => (await session.calls('fit_setup_window')).length > 0);
  const [fit] = (await session.calls('fit_setup_window')).slice(-1);
  const scroll_height = await session.page.evaluate(() => document.documentElement.scrollHeight);
  expect(fit?.args).toEqual({ contentHeight: scroll_height });
  expect(scroll_height).toBeGreaterThan(300);

  const storage = await session.page.evaluate(async () => ({
    local: localStorage.length,
    session: sessionStorage.length,
    cookie: document.cookie,
    databases: (await indexedDB.databases()).length,
  }));
  expect(storage).toEqual({ local: 0, session: 0, cookie: '', databases: 0 });
});
