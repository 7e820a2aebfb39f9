// The AI step in a real browser: the provider list walked by keyboard alone through the program's
// own five providers, what a computer with nothing saved is offered, and a provider list that
// could not be read.

import type { Page } from 'playwright-core';
import { expect, test } from 'vitest';
import { account_without_agreement, backend_ready, CATALOG, ROOT, saved_setup } from './answers';
import { fresh_setup, page_fixture, type Script } from './harness';

const fixture = page_fixture();

/** A saved installation whose AI was never chosen: the flow opens at the AI step. */
function at_the_ai_step(over: Script = {}): Script {
  return fresh_setup({
    ...backend_ready(),
    default_root: { ok: ROOT },
    already_configured: { ok: saved_setup({ launch: undefined, saved: { model: null } }) },
    providers: { ok: CATALOG },
    ...over,
  });
}

const focused = (page: Page) =>
  page.evaluate(() => {
    const element = document.activeElement as HTMLInputElement | null;
    return {
      tag: element?.tagName ?? '',
      type: element?.type ?? '',
      value: element?.value ?? '',
      text: element?.textContent ?? '',
      label: element?.getAttribute('aria-label') ?? '',
    };
  });

const tiles = (page: Page) => page.locator('label.provider');

/** Presses Tab until the focus is where `wanted` says, as a keyboard user would. */
async function tab_to(page: Page, wanted: (at: Awaited<ReturnType<typeof focused>>) => boolean): Promise<void> {
  for (let presses = 0; presses < 25; presses += 1) {
    if (wanted(await focused(page))) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`the keyboard never reached the element (last: ${JSON.stringify(await focused(page))})`);
}

test('every provider can be chosen by keyboard alone: arrows move, Space, Enter or Continue choose, Change comes back to it', async () => {
  const session = await fixture.open(at_the_ai_step());
  const { page } = session;
  await page.getByRole('heading', { name: 'Connect your AI' }).waitFor();
  await expect.poll(() => tiles(page).count()).toBe(CATALOG.length);

  await tab_to(page, (at) => at.type === 'radio' && at.value === 'openai');
  const ways = ['Space', 'Enter', 'Continue'] as const;
  for (const [index, provider] of CATALOG.entries()) {
    if (index > 0) await page.keyboard.press('ArrowDown');
    // Moving by arrows keeps the whole list and the focus on the provider reached.
    await expect.poll(async () => (await focused(page)).value).toBe(provider.id);
    expect(await tiles(page).count()).toBe(CATALOG.length);

    const way = ways[index % ways.length] as (typeof ways)[number];
    if (way === 'Continue') {
      await tab_to(page, (at) => at.tag === 'BUTTON' && at.text === 'Continue');
      await page.keyboard.press('Enter');
    } else {
      await page.keyboard.press(way);
    }
    // A choice collapses the list to the chosen provider, which keeps the focus.
    await expect.poll(() => tiles(page).count(), { message: `${provider.id} by ${way}` }).toBe(1);
    expect(await tiles(page).locator('input').inputValue()).toBe(provider.id);
    expect(await tiles(page).locator('input').isChecked()).toBe(true);
    await expect.poll(async () => (await focused(page)).value).toBe(provider.id);

    // Change brings the whole list back with the focus on the provider that was chosen.
    await tab_to(page, (at) => at.label === 'Choose a different provider');
    await page.keyboard.press('Enter');
    await expect.poll(() => tiles(page).count()).toBe(CATALOG.length);
    await expect.poll(async () => (await focused(page)).value).toBe(provider.id);
  }

  // Arrows wrap around; then Google Gemini's key is typed and Continue pressed, all by keyboard.
  await page.keyboard.press('ArrowDown');
  await expect.poll(async () => (await focused(page)).value).toBe('openai');
  for (const reached of ['openai-compatible', 'xai', 'google']) {
    await page.keyboard.press('ArrowUp');
    await expect.poll(async () => (await focused(page)).value).toBe(reached);
  }
  await page.keyboard.press('Space');
  await tab_to(page, (at) => at.tag === 'INPUT' && at.type === 'password');
  await page.keyboard.type('gm-key-1');
  await tab_to(page, (at) => at.tag === 'BUTTON' && at.text === 'Continue');
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Zephlin is running' }).waitFor();
  const [start] = await session.calls('start_stack');
  expect(start?.args.model).toEqual({
    provider: 'openai-compatible',
    login: 'endpoint',
    apiKey: 'gm-key-1',
    baseUrl: 'https://generativelanguage.googleapis.com/v1beta/openai',
    model: 'gemini-3.8-flash',
  });
  expect(session.errors).toEqual([]);
});

test('a computer with nothing saved is never offered a saved sign-in or key', async () => {
  // A fresh road: install, an account that needs no agreement, then the AI step.
  const session = await fixture.open(
    fresh_setup({
      ...backend_ready(),
      default_root: { ok: ROOT },
      prepare_installation: { ok: null },
      ...account_without_agreement(),
      providers: { ok: CATALOG },
    }),
  );
  const { page } = session;
  await page.getByRole('button', { name: 'Install' }).click();
  await page.getByRole('heading', { name: 'Connect your AI' }).waitFor();
  for (const [name, plan] of [
    ['OpenAI', 'ChatGPT'],
    ['Anthropic', 'Claude'],
  ] as const) {
    await page.locator('label.provider').filter({ has: page.getByText(name, { exact: true }) }).click();
    await page.getByRole('button', { name: `Sign in with ${name}` }).waitFor();
    expect(await page.getByRole('button', { name: `Use a saved ${plan} sign-in` }).count()).toBe(0);
    await page.getByRole('tab', { name: 'Use an API key' }).click();
    await page.getByLabel(`${name} API key`).waitFor();
    expect(await page.getByText(`A saved ${name} API key will be used.`).count()).toBe(0);
    expect(await page.getByRole('button', { name: `Use a saved ${name} API key` }).count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Continue' }).isDisabled()).toBe(true);
    await page.getByRole('link', { name: 'Choose a different provider' }).click();
  }
  expect(await session.calls('start_stack')).toEqual([]);
});

test('a provider list that could not be read says so and offers Try again', async () => {
  const session = await fixture.open(at_the_ai_step({ providers: [{ fail: 'command providers not found' }, { ok: CATALOG }] }));
  const { page } = session;
  const alert = page.getByRole('alert').filter({ hasText: 'Zephlin could not list the AI providers.' });
  await alert.waitFor();
  expect(await tiles(page).count()).toBe(0);
  await page.getByRole('button', { name: 'Try again' }).click();
  await expect.poll(() => tiles(page).count()).toBe(CATALOG.length);
  expect(await alert.count()).toBe(0);
  expect(await session.calls('providers')).toHaveLength(2);
});

test('the ChatGPT plan wait can be left by keyboard: Change and the key tab stop the sign-in and leave the form usable', async () => {
  const session = await fixture.open(
    at_the_ai_step({
      begin_chatgpt_sign_in: { ok: 'https://auth.openai.com/authorize?x=1' },
      finish_chatgpt_sign_in: { hold: true },
      cancel_chatgpt_sign_in: { ok: null },
    }),
  );
  const { page } = session;
  const wait = page.getByText('Waiting for you to approve it…');
  const start_waiting = async () => {
    await page.getByRole('button', { name: 'Sign in with OpenAI' }).press('Enter');
    await wait.waitFor();
  };
  await tab_to(page, (at) => at.type === 'radio' && at.value === 'openai');
  await page.keyboard.press('Space');
  await start_waiting();

  // Change, reached by Tab from the heading the focus moved to, stops the sign-in.
  await tab_to(page, (at) => at.label === 'Choose a different provider');
  await page.keyboard.press('Enter');
  await expect.poll(() => tiles(page).count()).toBe(CATALOG.length);
  expect(await session.calls('cancel_chatgpt_sign_in')).toHaveLength(1);
  expect(await wait.count()).toBe(0);

  // The other tab stops it too, and its form is there to use.
  await page.keyboard.press('Space');
  await start_waiting();
  // The tabs take one place in the tab order; the arrow moves to the other tab and chooses it.
  await tab_to(page, (at) => at.text === 'Sign in with my plan');
  await page.keyboard.press('ArrowRight');
  await page.getByLabel('OpenAI API key').waitFor();
  expect(await session.calls('cancel_chatgpt_sign_in')).toHaveLength(2);
  expect(await wait.count()).toBe(0);
});

test('the login tabs follow the tabs pattern, and Continue is primary only once it can be used', async () => {
  const session = await fixture.open(at_the_ai_step());
  const { page } = session;
  await page.locator('label.provider').filter({ has: page.getByText('OpenAI', { exact: true }) }).click();
  const plan = page.getByRole('tab', { name: 'Sign in with my plan' });
  const key = page.getByRole('tab', { name: 'Use an API key' });
  await plan.waitFor();
  const panel = page.getByRole('tabpanel');
  const primaries = () => page.locator('button.primary').allTextContents();
  const continue_button = page.getByRole('button', { name: 'Continue' });

  // The chosen tab names its panel and is the one tab in the tab order.
  expect(await plan.getAttribute('aria-selected')).toBe('true');
  expect(await panel.getAttribute('aria-labelledby')).toBe(await plan.getAttribute('id'));
  expect(await plan.getAttribute('aria-controls')).toBe(await panel.getAttribute('id'));
  expect([await plan.getAttribute('tabindex'), await key.getAttribute('tabindex')]).toEqual(['0', '-1']);
  expect(await panel.getByRole('button', { name: 'Sign in with OpenAI' }).count()).toBe(1);
  expect(await primaries()).toEqual(['Sign in with OpenAI']);
  expect(await continue_button.isDisabled()).toBe(true);

  // Arrows move and choose, wrapping around; Home and End go to the ends.
  await plan.focus();
  for (const [press, selected] of [
    ['ArrowRight', 'Use an API key'],
    ['ArrowRight', 'Sign in with my plan'],
    ['ArrowLeft', 'Use an API key'],
    ['Home', 'Sign in with my plan'],
    ['End', 'Use an API key'],
  ] as const) {
    await page.keyboard.press(press);
    await expect.poll(async () => (await focused(page)).text).toBe(selected);
    expect(await page.getByRole('tab', { name: selected }).getAttribute('aria-selected')).toBe('true');
  }
  expect(await panel.getAttribute('aria-labelledby')).toBe(await key.getAttribute('id'));

  // The key form has no action of its own: Continue is the way on and becomes primary with a key.
  expect(await primaries()).toEqual([]);
  await page.getByLabel('OpenAI API key').fill('sk-test-1');
  await expect.poll(primaries).toEqual(['Continue']);
  expect(await continue_button.isEnabled()).toBe(true);
});

test('every provider tile has a mark with a visible edge, and every name starts at the same place', async () => {
  const session = await fixture.open(at_the_ai_step());
  const { page } = session;
  await expect.poll(() => tiles(page).count()).toBe(CATALOG.length);
  const layout = await page.evaluate(() =>
    [...document.querySelectorAll('label.provider')].map((tile) => {
      const mark = tile.querySelector('.mark');
      return {
        name: Math.round((tile.querySelector('.provider-name') as HTMLElement).getBoundingClientRect().left),
        mark: mark === null ? null : { width: Math.round(mark.getBoundingClientRect().width), edge: getComputedStyle(mark).boxShadow },
      };
    }),
  );
  expect(new Set(layout.map((tile) => tile.name)).size).toBe(1);
  for (const tile of layout) {
    expect(tile.mark?.width).toBe(32);
    expect(tile.mark?.edge).toMatch(/1px/u);
  }
});

test('a saved AI connection that could not be read is said on the AI step, with its file among the details', async () => {
  const said = 'Zephlin could not read the AI connection it saved for this installation, so it is not offered again.';
  const detail = 'C:\\Users\\ada\\Zephlin\\.zephlin-saved.json: unexpected end of the text';
  const session = await fixture.open(
    at_the_ai_step({
      already_configured: {
        ok: saved_setup({ launch: undefined, saved: { model: null }, savedProblem: { said, detail } }),
      },
    }),
  );
  const { page } = session;
  await page.getByRole('heading', { name: 'Connect your AI' }).waitFor();
  await page.getByRole('alert').filter({ hasText: said }).waitFor();
  expect(await page.getByText(detail, { exact: false }).count()).toBe(1);
  // The providers are still there to connect anew.
  await expect.poll(() => tiles(page).count()).toBe(CATALOG.length);
});
