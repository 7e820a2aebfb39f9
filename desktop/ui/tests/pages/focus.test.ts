// Where the keyboard is after each screen change, walked by keyboard alone: the new screen's heading
// takes the focus (without joining the tab order) and is announced once through the view's live
// region; a button that goes away with what it started hands the focus to the heading, not the body.

import type { Page } from 'playwright-core';
import { expect, test } from 'vitest';
import { backend_ready, CATALOG, PROVIDERS, ROOT, saved_setup } from './answers';
import { fresh_setup, page_fixture, type Script, type Session } from './harness';

const fixture = page_fixture();

const focused_text = (page: Page) =>
  page.evaluate(() => {
    const element = document.activeElement;
    return element === null || element === document.body ? '<body>' : `${element.tagName}:${element.textContent ?? ''}`;
  });

/** Presses Tab until a control with these words has the focus, then Enter, as a keyboard user would. */
async function press(page: Page, words: string): Promise<void> {
  for (let presses = 0; presses < 40; presses += 1) {
    if ((await focused_text(page)) === `BUTTON:${words}`) {
      await page.keyboard.press('Enter');
      return;
    }
    await page.keyboard.press('Tab');
  }
  throw new Error(`the keyboard never reached "${words}" (last: ${await focused_text(page)})`);
}

const announced = (page: Page) => page.locator('[aria-live="polite"][aria-atomic="true"]').textContent();

/** The heading has the focus, is out of the tab order, and (for a new screen) was announced. */
async function on_heading(session: Session, heading: string, { announce = true } = {}): Promise<void> {
  const { page } = session;
  await expect.poll(() => focused_text(page)).toBe(`H1:${heading}`);
  expect(await page.evaluate(() => (document.activeElement as HTMLElement).tabIndex)).toBe(-1);
  if (announce) expect(await announced(page)).toBe(heading);
}

test('a fresh road walked by keyboard: each new screen has the focus on its heading and is announced', async () => {
  const session = await fixture.open(
    fresh_setup({
      ...backend_ready(),
      default_root: { ok: ROOT },
      prepare_installation: { hold: true },
      local_eval_terms: [
        { ok: { status: 'signed-out', accepted: false, organizationName: '', url: '', version: '' } },
        { ok: { status: 'required', accepted: false, organizationName: 'Ada Labs', url: 'https://quorvantis.ai/eula', version: 'v7' } },
      ],
      sign_in_to_quorvantis: { hold: true },
      quorvantis_sign_in_page: { ok: null },
      connect_quorvantis_apps: { ok: null },
      providers: { ok: PROVIDERS },
      begin_model_oauth: { ok: { attemptId: 'oauth-1', url: 'https://accounts.google.com/o/oauth2', userCode: null } },
      finish_model_oauth: { hold: true },
      cancel_model_oauth: { ok: null },
      'plugin:opener|open_url': { ok: null },
      stop_stack: { ok: null },
    }),
  );
  const { page } = session;
  await page.getByRole('heading', { name: 'Set up Zephlin' }).waitFor();
  // The page's first screen after loading is a change too.
  await on_heading(session, 'Set up Zephlin');

  await press(page, 'Install');
  await on_heading(session, 'Sign in to Quorvantis');
  // The button goes away while the browser sign-in runs: the focus goes to the heading.
  await press(page, 'Sign in to Quorvantis');
  await page.getByText('Finish signing in to Quorvantis in your browser…').waitFor();
  await on_heading(session, 'Sign in to Quorvantis', { announce: false });
  await session.release('sign_in_to_quorvantis', { ok: { signedIn: true } });
  await on_heading(session, 'Accept the license agreement');

  await press(page, 'Accept');
  await on_heading(session, 'Installing Zephlin');
  // The installation ends and the flow goes on to the AI step by itself.
  await session.release('prepare_installation', { ok: null });
  await on_heading(session, 'Connect your AI');

  // Within a screen the focus stays where the user is: choosing a provider keeps it on its tile.
  await page.keyboard.press('Tab');
  for (let step = 0; step < 2; step += 1) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Space');
  await expect.poll(() => page.evaluate(() => (document.activeElement as HTMLInputElement).value)).toBe('google');
  // A browser sign-in started and cancelled: each time the button that held the focus goes away.
  await press(page, 'Sign in with Google');
  await page.getByText('Waiting for you to approve sign-in in your browser.').waitFor();
  await on_heading(session, 'Connect your AI');
  await press(page, 'Cancel sign-in');
  await page.getByRole('button', { name: 'Sign in with Google' }).waitFor();
  await on_heading(session, 'Connect your AI');
  expect(await session.calls('cancel_model_oauth')).toEqual([expect.objectContaining({ args: { attemptId: 'oauth-1' } })]);

  // Google by its key, then Continue: the start runs and the running screen follows.
  await page.getByRole('tab', { name: 'Use an API key' }).press('Enter');
  await page.getByLabel('Google API key').fill('gm-key-1');
  await press(page, 'Continue');
  await on_heading(session, 'Zephlin is running');

  await press(page, 'Stop Zephlin');
  await on_heading(session, 'Zephlin is stopped');
  expect(session.errors).toEqual([]);
});

test('a Windows fix that needs a restart puts the focus on the restart screen’s heading', async () => {
  const session = await fixture.open(
    fresh_setup({
      windows_blocker: { ok: 'wsl-absent' },
      windows_blocker_instruction: { ok: 'Run `wsl --install`.' },
      windows_fix: { ok: 'restart-needed' },
    }),
  );
  const { page } = session;
  await on_heading(session, 'Turn on Windows Subsystem for Linux');
  await press(page, 'Set up Windows');
  await on_heading(session, 'Restart Windows to finish');
});

test('Delete and start fresh takes the panel away and leaves the focus on the heading', async () => {
  const leftover = {
    said: 'A previous Zephlin installation left data here.',
    detail: null,
    database_reset: 'zephlin_postgres',
    leftover_reset: ['zephlin_postgres'],
    leftover_containers: [],
  };
  const session = await fixture.open(
    fresh_setup({
      ...backend_ready(),
      default_root: { ok: ROOT },
      already_configured: { ok: saved_setup({ launch: undefined }) },
      start_stack: [{ fail: leftover }, { hold: true }],
      reset_leftover_database: { ok: null },
    }),
  );
  const { page } = session;
  await page.getByRole('button', { name: 'Start fresh' }).waitFor();
  await press(page, 'Start fresh');
  // The question takes the focus to its Cancel (within the screen, so the heading does not take it).
  await expect.poll(() => focused_text(page)).toBe('BUTTON:Cancel');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Getting ready' }).waitFor();
  await on_heading(session, 'Getting ready');
  expect(await session.calls('reset_leftover_database')).toHaveLength(1);
});

const OFFER = { version: '0.4.0', current: '0.3.2', installing: null };
const STATUS_RUNNING = {
  zephlinRunning: true,
  zephlinHeld: true,
  processes: [],
  containers: [{ name: 'zephlin-server-1', memoryBytes: 1_500_000 }],
  intelligenceStack: null,
  intelligenceContainers: [],
  engine: 'podman',
  root: ROOT,
  appPort: 43123,
  version: '0.3.2',
  build: 'Built 2030-01-01 00:00 UTC from 0123abcd',
};
const NOT_SIGNED_IN = {
  modelApiKeys: { openai: null, anthropic: null, compatible: null },
  modelSessions: { openai: null, anthropic: null },
  model: null,
};

interface HeldButton {
  button: string;
  script: Script;
  fragment?: string;
  heading: string;
  /** What a user does before the keyboard goes to the button, for a button not shown at first. */
  before?: (page: Page) => Promise<void>;
}

test.each<[string, HeldButton]>([
  ['Sign in with Anthropic, its sign-in held', {
    button: 'Sign in with Anthropic',
    script: fresh_setup({
      ...backend_ready(),
      default_root: { ok: ROOT },
      already_configured: { ok: saved_setup({ saved: NOT_SIGNED_IN }) },
      last_failure: { ok: { said: 'Your Claude sign-in has ended.', detail: null, connection: 'model' } },
      providers: { ok: CATALOG },
      begin_claude_sign_in: { hold: true },
    }),
    heading: 'Refresh your AI connection',
    before: async (page) => {
      await page.locator('label.provider', { hasText: 'Anthropic' }).click();
      await page.getByRole('heading', { name: 'Refresh your AI connection' }).focus();
    },
  }],
  ['the banner’s Update and restart, its installation held', {
    button: 'Update and restart',
    script: fresh_setup({ app_update_offer: { ok: OFFER }, install_app_update: { hold: true } }),
    heading: 'Set up Zephlin',
  }],
  ['the banner’s Not now, its dismissal held', {
    button: 'Not now',
    script: fresh_setup({ app_update_offer: { ok: OFFER }, dismiss_app_update: { hold: true } }),
    heading: 'Set up Zephlin',
  }],
  ['Set up Windows, its fix held', {
    button: 'Set up Windows',
    script: fresh_setup({ windows_blocker: { ok: 'wsl-absent' }, windows_blocker_instruction: { ok: 'Run `wsl --install`.' }, windows_fix: { hold: true } }),
    heading: 'Turn on Windows Subsystem for Linux',
  }],
  ['Check desktop shell update, its check held', {
    button: 'Check desktop shell update',
    script: fresh_setup({
      ...backend_ready(),
      default_root: { ok: ROOT },
      already_configured: { ok: saved_setup({ autoStart: false }) },
      check_shell_update: { hold: true },
    }),
    heading: 'Zephlin is stopped',
    before: async (page) => {
      await page.locator('summary', { hasText: 'Desktop application updates' }).press('Enter');
    },
  }],
  ['the status window’s Stop, its stop held', {
    button: 'Stop',
    fragment: '#status',
    script: { desktop_status: { ok: STATUS_RUNNING }, stop_zephlin_from_status: { hold: true } },
    heading: 'Status',
  }],
  ['the status window’s Restart, its restart held', {
    button: 'Restart',
    fragment: '#status',
    script: { desktop_status: { ok: STATUS_RUNNING }, restart_zephlin: { hold: true } },
    heading: 'Status',
  }],
])('Enter on %s: once the button loses the focus it is on the heading, announced once', async (_, held) => {
  const session = await fixture.open(held.script, held.fragment !== undefined ? { fragment: held.fragment } : {});
  const { page } = session;
  await on_heading(session, held.heading, { announce: false });
  await held.before?.(page);
  await page.getByRole('button', { name: held.button, exact: true }).waitFor();
  await press(page, held.button);
  // The call is held: the button is switched off (or gone) and the browser takes the focus off it.
  await expect.poll(() => focused_text(page)).not.toBe(`BUTTON:${held.button}`);
  await expect.poll(() => focused_text(page)).toBe(`H1:${held.heading}`);
  expect((await session.announced()).filter((text) => text === held.heading)).toEqual([held.heading]);
  expect(session.errors).toEqual([]);
});
