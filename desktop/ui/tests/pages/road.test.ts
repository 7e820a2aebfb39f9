// A fresh computer's road in a real browser, from the welcome to "Zephlin is running": the installation
// runs behind the account step, the back end is prepared while the user chooses an AI, and Continue
// starts Zephlin. The calls must come in the order the screens make them.

import { expect, test } from 'vitest';
import { account_without_agreement, backend_ready, PROVIDERS, ROOT, result } from './answers';
import { fresh_setup, page_fixture } from './harness';

const fixture = page_fixture();

const TERMS = { status: 'required', accepted: false, organizationName: 'Ada Labs', url: 'https://quorvantis.ai/eula/7', version: 'v7' };

test('welcome, account, install, AI and start, with the calls in order', async () => {
  const session = await fixture.open(
    fresh_setup({
      ...backend_ready(),
      default_root: { ok: ROOT },
      prepare_installation: { hold: true },
      local_eval_terms: [{ ok: { ...TERMS, status: 'signed-out' } }, { ok: TERMS }],
      sign_in_to_quorvantis: { hold: true },
      quorvantis_sign_in_page: [{ ok: null }, { ok: { userCode: 'WXYZ-1234', url: 'https://quorvantis.ai/device' } }],
      connect_quorvantis_apps: { ok: null },
      providers: { ok: PROVIDERS },
      'plugin:opener|open_url': { ok: null },
    }),
  );
  const { page } = session;
  await page.getByRole('heading', { name: 'Set up Zephlin' }).waitFor();
  await session.listening('setup:progress');
  await page.getByRole('button', { name: 'Install' }).click();

  // The account step while the installation runs behind it.
  await page.getByRole('heading', { name: 'Sign in to Quorvantis' }).waitFor();
  await page.getByRole('button', { name: 'Sign in to Quorvantis' }).click();
  await page.getByText('Finish signing in to Quorvantis in your browser…').waitFor();
  // The page's address arrives on a later poll; the waiting text stays.
  await page.getByText('Check that the page shows this code:').waitFor();
  expect(await page.locator('.sign-in-waiting strong').textContent()).toBe('WXYZ-1234');
  await page.getByText('Finish signing in to Quorvantis in your browser…').waitFor();
  await page.getByRole('link', { name: 'Open the sign-in page' }).click();
  await session.release('sign_in_to_quorvantis', { ok: { signedIn: true } });
  await page.getByRole('heading', { name: 'Accept the license agreement' }).waitFor();
  await page.getByText('To run Zephlin on this computer, accept the Quorvantis license agreement for Ada Labs.').waitFor();
  await page.getByRole('button', { name: 'Accept' }).click();

  // The install screen waits for the welcome's installation, folded into two rows.
  await page.getByRole('heading', { name: 'Installing Zephlin' }).waitFor();
  expect(await page.getByRole('button', { name: 'Install Zephlin' }).count()).toBe(0);
  const rows = page.getByRole('list', { name: 'Setup progress' });
  await rows.getByRole('listitem', { name: 'Preparing this computer' }).waitFor();
  await session.emit('setup:progress', { step: 'engine', ok: true, detail: 'Podman answers.', running: false });
  await session.emit('setup:progress', {
    step: 'images',
    ok: true,
    detail: 'Downloading the software.',
    running: true,
    downloadBytes: 3_000_000,
    downloads: { done: 3, total: 10, bytes: 3_000_000, pulling: [] },
  });
  const installing = rows.getByRole('listitem', { name: 'Installing Zephlin' });
  await installing.getByText('7 of 10 items remaining').first().waitFor();
  expect(await installing.locator('.step-detail').count()).toBe(0);
  expect(await rows.locator('.step-label').allTextContents()).toEqual(['Preparing this computer', 'Installing Zephlin']);
  await session.release('prepare_installation', { ok: null });

  // The AI step, while the back end was prepared behind it.
  await page.getByRole('heading', { name: 'Connect your AI' }).waitFor();
  await page.locator('label.provider', { hasText: 'OpenAI' }).click();
  expect(await page.locator('label.provider').count()).toBe(1);
  await page.getByRole('tab', { name: 'Use an API key' }).click();
  const continue_button = page.getByRole('button', { name: 'Continue' });
  expect(await continue_button.isDisabled()).toBe(true);
  await page.getByLabel('OpenAI API key').fill(' sk-typed ');
  await continue_button.click();

  await page.getByRole('heading', { name: 'Zephlin is running' }).waitFor();
  const calls = await session.calls();
  const order = calls
    .map((call) => call.name)
    .filter((name) =>
      [
        'prepare_installation',
        'local_eval_terms',
        'sign_in_to_quorvantis',
        'connect_quorvantis_apps',
        'set_up_local_eval',
        'connect_local_eval',
        'run_local_eval',
        'upgrade_due',
        'start_stack',
        'show_zephlin',
      ].includes(name),
    );
  expect(order).toEqual([
    'prepare_installation',
    'local_eval_terms',
    'sign_in_to_quorvantis',
    'local_eval_terms',
    'connect_quorvantis_apps',
    'set_up_local_eval',
    'connect_local_eval',
    'run_local_eval',
    'upgrade_due',
    'start_stack',
    'show_zephlin',
  ]);
  const args = (name: string) => calls.find((call) => call.name === name)?.args;
  expect(args('prepare_installation')).toEqual({ root: ROOT, harness: { id: 'langgraph' } });
  expect(args('set_up_local_eval')).toMatchObject({ root: ROOT, acceptedEulaVersion: 'v7' });
  expect(args('run_local_eval')).toMatchObject({ action: 'status', stack: 'local-1' });
  expect(args('start_stack')).toEqual({
    root: ROOT,
    apiUrl: result().stack.urls.api,
    gatewayWsUrl: result().stack.urls.gateway,
    model: { provider: 'openai', login: 'api-key', apiKey: 'sk-typed' },
    harness: { id: 'langgraph' },
  });
  expect(calls.filter((call) => call.name === 'plugin:opener|open_url').map((call) => call.args)).toEqual([
    { url: 'https://quorvantis.ai/device' },
  ]);
  const events = calls.filter((call) => call.name === 'record_setup_event').map((call) => call.args.event);
  expect(events).toContainEqual({ kind: 'harness_chosen', harness: 'langgraph' });
  expect(events).toContainEqual({ kind: 'model_chosen', provider: 'openai', credential_path: 'api_key', custom_base_url: false });
  expect(session.errors).toEqual([]);
});

test('a failed installation says so above its Problem, and Retry installation, its one primary button, runs it again', async () => {
  const session = await fixture.open(
    fresh_setup({
      ...backend_ready(),
      default_root: { ok: ROOT },
      prepare_installation: [{ hold: true }, { ok: null }],
      ...account_without_agreement(),
      providers: { ok: PROVIDERS },
    }),
  );
  const { page } = session;
  await page.getByRole('button', { name: 'Install' }).click();
  await page.getByRole('heading', { name: 'Installing Zephlin' }).waitFor();
  await session.release('prepare_installation', { fail: { said: 'Zephlin could not download its software.', detail: 'timeout' } });
  await page.getByRole('button', { name: 'Retry installation' }).waitFor();
  expect(await page.locator('h1').allTextContents()).toEqual(['Zephlin did not install']);
  expect(await page.locator('h1 + p.lead').textContent()).toBe('Retry installation runs the installation again.');
  expect(await page.locator('button.primary').allTextContents()).toEqual(['Retry installation']);
  await page.getByRole('alert').filter({ hasText: 'Zephlin could not download its software.' }).waitFor();

  await page.getByRole('button', { name: 'Retry installation' }).click();
  await page.getByRole('heading', { name: 'Connect your AI' }).waitFor();
  expect(await session.calls('prepare_installation')).toHaveLength(2);
});
