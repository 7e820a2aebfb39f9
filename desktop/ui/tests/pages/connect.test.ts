// The connect screens in a real browser: starting, the leftover-data panel and Start fresh, Stop and
// its failure, where start failures send the user, the agreement panel, and the back end's poll
// schedule on a fake clock.

import { expect, test } from 'vitest';
import { backend_ready, PROVIDERS, ROOT, result, saved_setup } from './answers';
import { fresh_setup, page_fixture, type Script, type Session } from './harness';

const fixture = page_fixture();

/** A saved installation that was never launched: it starts by itself at "Getting ready". */
function unlaunched(over: Script = {}): Script {
  return fresh_setup({
    ...backend_ready(),
    default_root: { ok: ROOT },
    already_configured: { ok: saved_setup({ launch: undefined }) },
    prepare_installation: { ok: null },
    providers: { ok: PROVIDERS },
    ...over,
  });
}

const box = (session: Session) => session.page.getByRole('alert').filter({ hasText: 'That didn’t finish' });

test('a start that finds leftover data offers Start fresh, which deletes exactly the offered data and starts', async () => {
  const leftover = {
    said: 'A previous Zephlin installation left data here.',
    detail: null,
    database_reset: 'zephlin_postgres',
    leftover_reset: ['zephlin_postgres', 'zephlin_files'],
    leftover_containers: ['zephlin-server-1'],
  };
  const session = await fixture.open(
    unlaunched({
      start_stack: [{ fail: leftover }, { fail: leftover }, { ok: null }],
      reset_leftover_database: [{ fail: { said: 'Zephlin still owns running services.', detail: null } }, { ok: null }],
    }),
  );
  const { page } = session;
  const panel = page.getByRole('alert', { name: 'A previous Zephlin installation left data here' });
  await panel.waitFor();
  expect(await panel.locator('p').first().textContent()).toBe(
    'It includes its database of saved chats, Bots, and settings, and its Bot files and browser sign-ins. A new installation does not reuse it. Start fresh permanently deletes that data, then starts Zephlin.',
  );
  // The footnote names no choice the page does not have.
  expect(await panel.locator('p.footnote').textContent()).toBe(
    'To keep that data instead, do not choose Start fresh. The data stays on this computer, and restoring the previous installation’s folder, with its original encryption key, lets Zephlin use it again.',
  );
  await panel.getByText('What Start fresh deletes').click();
  expect(await panel.locator('code').allTextContents()).toEqual(['zephlin_postgres', 'zephlin_files', 'zephlin-server-1']);
  // With an offer, the start's Problem shows only in the panel.
  expect(await box(session).count()).toBe(0);

  // Start fresh asks once more, with a destructive button; Cancel goes back and deletes nothing.
  await panel.getByRole('button', { name: 'Start fresh' }).click();
  const confirm = panel.getByRole('button', { name: 'Delete and start fresh' });
  await confirm.waitFor();
  await panel.getByText('This permanently deletes its database of saved chats, Bots, and settings, and its Bot files and browser sign-ins. It cannot be undone.').waitFor();
  expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Cancel');
  const looks = await confirm.evaluate((el) => {
    const probe = document.createElement('span');
    probe.style.color = 'var(--danger)';
    document.body.append(probe);
    const danger = getComputedStyle(probe).color;
    probe.remove();
    return { background: getComputedStyle(el).backgroundColor, danger };
  });
  expect(looks.background).toBe(looks.danger);
  await page.keyboard.press('Enter');
  await panel.getByRole('button', { name: 'Start fresh' }).waitFor();
  expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Start fresh');
  expect(await session.calls('reset_leftover_database')).toEqual([]);

  // A failed reset is shown in its place; Retry starts again, which offers the data again.
  await panel.getByRole('button', { name: 'Start fresh' }).click();
  await confirm.click();
  await box(session).getByText('Zephlin still owns running services.').waitFor();
  expect(await panel.count()).toBe(0);
  expect(await session.calls('start_stack')).toHaveLength(1);
  await page.getByRole('button', { name: 'Retry' }).click();
  await panel.getByRole('button', { name: 'Start fresh' }).click();
  await confirm.click();
  await page.getByRole('heading', { name: 'Zephlin is running' }).waitFor();
  expect((await session.calls('reset_leftover_database')).map((call) => call.args)).toEqual([
    { root: ROOT, volumes: ['zephlin_postgres', 'zephlin_files'], containers: ['zephlin-server-1'], confirmed: true },
    { root: ROOT, volumes: ['zephlin_postgres', 'zephlin_files'], containers: ['zephlin-server-1'], confirmed: true },
  ]);
  expect(await session.calls('start_stack')).toHaveLength(3);
  expect(await session.calls('show_zephlin')).toHaveLength(1);
});

test('a failed Stop says Zephlin did not stop and why; a stop that works shows the stopped screen', async () => {
  const failure = 'Compose down failed: the engine is not answering\nBack end stop failed: exit 3';
  const session = await fixture.open(
    fresh_setup({
      ...backend_ready(),
      default_root: { ok: ROOT },
      already_configured: { ok: saved_setup() },
      already_running: { ok: true },
      stop_stack: [{ fail: failure }, { hold: true }],
    }),
  );
  const { page } = session;
  await page.getByRole('heading', { name: 'Zephlin is running' }).waitFor();
  await page.getByRole('button', { name: 'Stop Zephlin' }).click();
  await page.getByRole('heading', { name: 'Zephlin did not stop' }).waitFor();
  expect(await page.locator('h1 + p.lead').textContent()).toBe('Stop Zephlin tries again.');
  expect(await box(session).locator('.problem-said').textContent()).toBe(failure);
  expect(await page.getByRole('button', { name: 'Stop Zephlin' }).isEnabled()).toBe(true);

  // While the Stop is tried again the heading still says what failed, above its Problem.
  await page.getByRole('button', { name: 'Stop Zephlin' }).click();
  await page.getByText('Stopping Zephlin…').waitFor();
  expect(await page.locator('h1').allTextContents()).toEqual(['Zephlin did not stop']);
  expect(await box(session).count()).toBe(1);
  expect(await page.getByRole('button', { name: 'Show Zephlin' }).isDisabled()).toBe(true);
  await session.release('stop_stack', { ok: null });
  await page.getByRole('heading', { name: 'Zephlin is stopped' }).waitFor();
  // The failure of the earlier Stop is over once a Stop worked.
  expect(await box(session).count()).toBe(0);
  expect((await session.calls('stop_stack')).map((call) => call.args)).toEqual([{ root: ROOT }, { root: ROOT }]);
  await page.getByRole('button', { name: 'Start Zephlin' }).waitFor();
  // Stopped by the user: nothing starts by itself.
  expect(await session.calls('run_local_eval')).toEqual([]);
});

test('start failures go where they can be fixed: installation, model and back end', async () => {
  // installation: reinstall once, then start again by itself.
  const session = await fixture.open(
    unlaunched({ start_stack: [{ fail: { said: 'Zephlin’s files are damaged.', detail: null, connection: 'installation' } }, { ok: null }] }),
  );
  const { page } = session;
  await page.getByRole('heading', { name: 'Zephlin is running' }).waitFor();
  expect(await session.calls('prepare_installation')).toHaveLength(1);
  expect(await session.calls('start_stack')).toHaveLength(2);

  // model: back to the AI step, with the failure shown there.
  await session.rescript(unlaunched({ start_stack: { fail: { said: 'Your Claude sign-in expired.', detail: null, connection: 'model' } } }));
  await page.reload();
  await page.getByRole('heading', { name: 'Connect your AI' }).waitFor();
  await box(session).getByText('Your Claude sign-in expired.').waitFor();

  // back end: the getting-ready screen, and the next Start sets the back end up and connects it again.
  await session.rescript(
    unlaunched({ start_stack: [{ fail: { said: 'Zephlin lost its back end.', detail: null, connection: 'intelligence' } }, { ok: null }] }),
  );
  await page.reload();
  await page.getByRole('heading', { name: 'Getting ready' }).waitFor();
  await box(session).getByText('Zephlin lost its back end.').waitFor();
  expect(await session.calls('set_up_local_eval')).toEqual([]);
  await page.getByRole('button', { name: 'Start Zephlin' }).click();
  await page.getByRole('heading', { name: 'Zephlin is running' }).waitFor();
  expect(await session.calls('set_up_local_eval')).toHaveLength(1);
  expect(await session.calls('connect_local_eval')).toHaveLength(1);
  expect(await session.calls('start_stack')).toHaveLength(2);
});

test('the agreement panel takes the acceptance, and says so when the back end refuses it', async () => {
  const asks = { ok: result({ outcome: 'blocked', reason: 'eula-acceptance-required', stack: null }) };
  const session = await fixture.open(
    unlaunched({
      already_configured: {
        ok: saved_setup({ launch: undefined, localEval: { stack: 'local-1', ownership: 'created', phase: 'installed', connected: false } }),
      },
      set_up_local_eval: [asks, asks, { ok: result() }],
      local_eval_terms: { ok: { status: 'required', accepted: false, organizationName: 'Ada Labs', url: 'https://quorvantis.ai/eula', version: 'v7' } },
      'plugin:opener|open_url': { ok: null },
    }),
  );
  const { page } = session;
  const section = page.getByRole('region', { name: 'Back end on this computer' });
  await section.getByText('To run Zephlin on this computer, accept the Quorvantis license agreement for Ada Labs.').waitFor();
  await section.getByRole('link', { name: 'Read the agreement' }).click();
  expect(await section.locator('.needs-you .footnote').textContent()).toBe('Read the agreement (v7)');
  await section.getByRole('button', { name: 'Accept' }).click();
  await section.getByText('The back end did not take the acceptance from Zephlin.', { exact: false }).waitFor();
  await section.getByRole('button', { name: 'Try again' }).click();
  await page.getByRole('heading', { name: 'Zephlin is running' }).waitFor();
  expect((await session.calls('set_up_local_eval')).map((call) => call.args.acceptedEulaVersion)).toEqual([null, 'v7', 'v7']);
  expect((await session.calls('plugin:opener|open_url')).map((call) => call.args)).toEqual([{ url: 'https://quorvantis.ai/eula' }]);
});

test('a back end that stays starting is asked sixteen times over 194 s, then the sequence stops', async () => {
  const session = await fixture.open(unlaunched({ run_local_eval: { ok: result({ readiness: 'starting' }) } }), { clock: true });
  const { page } = session;
  const section = page.getByRole('region', { name: 'Back end on this computer' });
  await page.getByRole('heading', { name: 'Getting ready' }).waitFor();
  const asked = async () => (await session.calls('run_local_eval')).length;
  // The start runs on the next turn of the event loop, which the paused clock holds too; the first
  // status call is then made at once, and the first delay ends 2,000 ms after it.
  const schedule: Array<[number, number]> = [
    [1, 1],
    [1_998, 1],
    [1, 2],
    [4_000, 3],
    [8_000, 4],
    [15_000, 5],
    [150_000, 15],
    [15_000, 16],
  ];
  for (const [advance, count] of schedule) {
    await page.clock.runFor(advance);
    await expect.poll(asked).toBe(count);
  }
  const row = section.getByRole('listitem', { name: 'Waiting for the back end' });
  await row.getByText('The back end did not report ready in time.').waitFor();
  await section.getByRole('button', { name: 'Retry' }).waitFor();
  await page.clock.runFor(60_000);
  expect(await asked()).toBe(16);
  expect(await session.calls('start_stack')).toEqual([]);
});

test('the AI step never shows a saved key, and its outside links open through the opener', async () => {
  const session = await fixture.open(
    fresh_setup({
      ...backend_ready(),
      default_root: { ok: ROOT },
      already_configured: {
        ok: saved_setup({
          values: { OPENAI_API_KEY: 'sk-saved-secret-42' },
          saved: {
            modelApiKeys: { openai: true, anthropic: null, compatible: null },
            modelSessions: { openai: null, anthropic: false },
            model: 'open-ai-api-key',
          },
        }),
      },
      last_failure: { ok: { said: 'Your OpenAI key was refused.', detail: null, connection: 'model' } },
      providers: { ok: PROVIDERS },
      begin_claude_sign_in: { ok: 'https://claude.example/authorize?x=1' },
      'plugin:opener|open_url': { ok: null },
    }),
  );
  const { page } = session;
  await page.getByRole('heading', { name: 'Refresh your AI connection' }).waitFor();
  await page.getByText('A saved OpenAI API key will be used.').waitFor();
  expect(await page.getByLabel('OpenAI API key').inputValue()).toBe('');
  expect(await page.content()).not.toContain('sk-saved-secret-42');
  await page.getByRole('link', { name: 'What this means' }).click();

  // Escape in a field keeps the provider; elsewhere it goes back to every provider.
  await page.getByLabel('OpenAI API key').press('Escape');
  expect(await page.locator('label.provider').count()).toBe(1);
  // On the chosen tile itself (a radio, no text field) Escape goes back to the list, as from the tabs.
  await page.locator('label.provider input[type="radio"]').press('Escape');
  await expect.poll(() => page.locator('label.provider').count()).toBe(PROVIDERS.length);
  await page.locator('label.provider', { hasText: 'OpenAI' }).click();
  await expect.poll(() => page.locator('label.provider').count()).toBe(1);
  await page.getByRole('heading', { name: 'Refresh your AI connection' }).click();
  await page.keyboard.press('Escape');
  await expect.poll(() => page.locator('label.provider').count()).toBe(PROVIDERS.length);

  // Claude with no saved sign-in to offer: the plan sign-in's link also opens through the opener.
  await page.locator('label.provider', { hasText: 'Claude' }).click();
  await page.getByRole('button', { name: 'Sign in with Claude' }).waitFor();
  expect(await page.getByRole('button', { name: 'Use a saved Claude sign-in' }).count()).toBe(0);
  await page.getByRole('button', { name: 'Sign in with Claude' }).click();
  await page.getByRole('link', { name: 'Open the sign-in page' }).click();
  await page.getByLabel('Code from your browser').waitFor();
  expect((await session.calls('plugin:opener|open_url')).map((call) => call.args.url)).toEqual([
    'https://quorvantis.ai/help/plans',
    'https://claude.example/authorize?x=1',
  ]);

  // Back to OpenAI: Continue sends the saved choice, never a key.
  await page.getByRole('link', { name: 'Choose a different provider' }).click();
  await page.locator('label.provider', { hasText: 'OpenAI' }).click();
  await page.getByRole('tab', { name: 'Use an API key' }).click();
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByRole('heading', { name: 'Zephlin is running' }).waitFor();
  const [start] = await session.calls('start_stack');
  expect(start?.args.model).toEqual({ provider: 'openai', login: 'api-key', saved: true });
  expect(JSON.stringify(await session.calls())).not.toContain('sk-saved-secret-42');
});

test('while Zephlin runs the running screen never says it stopped: a window that did not open says so, and Show tries again', async () => {
  const opened = { said: 'Zephlin could not open its window.', detail: 'the page did not load' };
  const session = await fixture.open(unlaunched({ show_zephlin: [{ fail: opened }, { ok: null }] }));
  const { page } = session;
  await page.getByRole('heading', { name: 'Zephlin did not open' }).waitFor();
  expect(await page.locator('h1').allTextContents()).toEqual(['Zephlin did not open']);
  expect(await page.locator('h1 + p.lead').textContent()).toBe('Show Zephlin tries again.');
  expect(await box(session).locator('.problem-said').textContent()).toBe(opened.said);
  // The Problem sits below the heading.
  const [heading_at, box_at] = await Promise.all([
    page.locator('h1').evaluate((el) => el.getBoundingClientRect().top),
    box(session).evaluate((el) => el.getBoundingClientRect().top),
  ]);
  expect(box_at).toBeGreaterThan(heading_at);
  await page.getByRole('button', { name: 'Show Zephlin' }).click();
  await page.getByRole('heading', { name: 'Zephlin is running' }).waitFor();
  expect(await box(session).count()).toBe(0);

  // The same for an installation found running when the window opens.
  await session.rescript(
    fresh_setup({
      ...backend_ready(),
      default_root: { ok: ROOT },
      already_configured: { ok: saved_setup() },
      already_running: { ok: true },
      show_zephlin: { fail: opened },
    }),
  );
  await page.reload();
  await page.getByRole('heading', { name: 'Zephlin did not open' }).waitFor();
  expect(await page.getByRole('button', { name: 'Stop Zephlin' }).isEnabled()).toBe(true);
});

test('a failed start says so above one progress list, one primary Retry and its failure once, on both start screens', async () => {
  const failure = { said: 'The containers did not come up.', detail: 'compose: exit 1' };
  // Neither "starts by itself" nor "ready to reopen" stands over a start that failed.
  const check = async (session: Session) => {
    const { page } = session;
    await page.getByRole('button', { name: 'Retry' }).waitFor();
    expect(await page.locator('h1').allTextContents()).toEqual(['Zephlin did not start']);
    expect(await page.locator('h1 + p.lead').textContent()).toBe('The back end is ready. Retry starts Zephlin again.');
    expect(await page.locator('ol.steps').count()).toBe(1);
    expect(await page.getByRole('button', { name: 'Retry' }).count()).toBe(1);
    expect(await page.locator('button.primary').allTextContents()).toEqual(['Retry']);
    expect(await page.getByText(failure.said, { exact: true }).count()).toBe(1);
  };
  const session = await fixture.open(unlaunched({ start_stack: { hold: true } }));
  await session.listening('setup:progress');
  await expect.poll(async () => (await session.calls('start_stack')).length).toBe(1);
  await session.emit('setup:progress', { step: 'env', ok: true, detail: 'settings written, credentials stored', running: false });
  await session.emit('setup:progress', { step: 'services', ok: true, detail: 'starting', running: true });
  await session.release('start_stack', { fail: failure });
  await check(session);

  // A returning installation that starts by itself and fails shows the stopped screen the same way.
  await session.rescript(
    fresh_setup({ ...backend_ready(), default_root: { ok: ROOT }, already_configured: { ok: saved_setup() }, start_stack: { fail: failure } }),
  );
  await session.page.reload();
  await check(session);
});

test('the connect step is recorded as viewed again when the flow comes back to it', async () => {
  const session = await fixture.open(
    fresh_setup({ ...backend_ready(), default_root: { ok: ROOT }, already_configured: { ok: saved_setup({ autoStart: false }) }, stop_stack: { ok: null } }),
  );
  const { page } = session;
  const viewed = async () =>
    (await session.calls('record_setup_event')).map((call) => call.args.event).filter((event) => (event as { kind: string }).kind === 'step_viewed');
  await page.getByRole('heading', { name: 'Zephlin is stopped' }).waitFor();
  await expect.poll(viewed).toEqual([{ kind: 'step_viewed', step: 'connect' }]);
  await page.getByRole('button', { name: 'Start Zephlin' }).click();
  await page.getByRole('button', { name: 'Stop Zephlin' }).click();
  await page.getByRole('heading', { name: 'Zephlin is stopped' }).waitFor();
  await expect.poll(viewed).toEqual([
    { kind: 'step_viewed', step: 'connect' },
    { kind: 'step_viewed', step: 'connect' },
  ]);
});

test('the running screen is one card, its update disclosure inside below the buttons; the leftover panel sits below the heading', async () => {
  const session = await fixture.open(
    fresh_setup({ ...backend_ready(), default_root: { ok: ROOT }, already_configured: { ok: saved_setup() }, already_running: { ok: true } }),
  );
  const { page } = session;
  await page.getByRole('heading', { name: 'Zephlin is running' }).waitFor();
  expect(await page.locator('.card').count()).toBe(1);
  const order = await page.evaluate(() => {
    const card = document.querySelector('.card') as Element;
    return [...card.children].map((child) => child.tagName + (child.className ? `.${child.className}` : ''));
  });
  expect(order.indexOf('DIV.row')).toBeLessThan(order.indexOf('DETAILS.desktop-update'));
  expect(await page.locator('button.primary').allTextContents()).toEqual(['Show Zephlin']);

  const leftover = { said: 'A previous Zephlin installation left data here.', detail: null, database_reset: 'zephlin_postgres' };
  await session.rescript(unlaunched({ start_stack: { fail: leftover } }));
  await page.reload();
  const panel = page.getByRole('alert', { name: 'A previous Zephlin installation left data here' });
  await panel.waitFor();
  const follows = await page.evaluate(() => {
    const [header, heading, panel] = ['.section-header', 'h1', 'section.leftover'].map((selector) => document.querySelector(selector) as Node);
    const after = (a: Node, b: Node) => Boolean(a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING);
    return after(header as Node, heading as Node) && after(heading as Node, panel as Node);
  });
  expect(follows).toBe(true);
});
