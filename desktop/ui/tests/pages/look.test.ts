// The page's look in a real browser: the colour pairs of both palettes against WCAG 2.1 AA, the
// window theme that the shell hands over as `data-theme`, visible focus and hover, failure
// sentences announced as alerts, and a request for the user that is not dressed as an error.

import type { Page } from 'playwright-core';
import { expect, test } from 'vitest';
import { backend_ready, PROVIDERS, ROOT, result, saved_setup } from './answers';
import { fresh_setup, page_fixture, type Script, type Session } from './harness';

const fixture = page_fixture();

// Every pair of the style sheet's colours that the views put on top of each other, by use. Text
// needs 4.5:1; the borders of input fields and the focus ring need 3:1 (disabled controls are
// exempt and not listed).
const TEXT = 4.5;
const NON_TEXT = 3;
const PAIRS: ReadonlyArray<readonly [string, string, number, string]> = [
  ['--ink', '--card', TEXT, 'text on a card'],
  ['--ink', '--ground', TEXT, 'text on the page'],
  ['--ink-soft', '--card', TEXT, 'leads, footnotes and step details'],
  ['--ink-soft', '--chip', TEXT, 'quiet text on a chip'],
  ['--ink', '--chip', TEXT, 'buttons, chips and command blocks'],
  ['--ink', '--chip-strong', TEXT, 'a button under the pointer'],
  ['--accent', '--card', TEXT, 'links and disclosures'],
  ['--accent-ink', '--accent', TEXT, 'primary buttons'],
  ['--accent-ink', '--accent-strong', TEXT, 'a primary button under the pointer'],
  ['--ok', '--card', TEXT, 'done sections and marks'],
  ['--error', '--card', TEXT, 'failure sentences and marks'],
  ['--ink', '--error-tint', TEXT, 'text in a Problem box or alert'],
  ['--ink-soft', '--error-tint', TEXT, 'footnotes in an alert'],
  ['--accent', '--error-tint', TEXT, 'links in a Problem box'],
  ['--error', '--error-tint', TEXT, 'failure sentences in an alert'],
  ['--error-mark-ink', '--error', TEXT, 'the "!" mark'],
  ['--danger-ink', '--danger', TEXT, 'destructive buttons'],
  ['--danger-ink', '--danger-strong', TEXT, 'a destructive button under the pointer'],
  ['--ink', '--notice-tint', TEXT, 'text in a request for the user'],
  ['--ink-soft', '--notice-tint', TEXT, 'footnotes in a request for the user'],
  ['--accent', '--notice-tint', TEXT, 'links in a request for the user'],
  ['--placeholder', '--card', TEXT, 'placeholders in fields'],
  ['--ok', '--ok-tint', TEXT, 'a Complete chip'],
  ['--accent', '--notice-tint', TEXT, 'an In progress chip'],
  ['--field-line', '--card', NON_TEXT, 'input field borders and the edge of a provider mark'],
  ['--bar-track', '--card', NON_TEXT, 'the item progress bar on a card'],
  ['--bar-fill', '--bar-track', NON_TEXT, 'the item progress bar’s fill on its track'],
  ['--bar-fill', '--card', NON_TEXT, 'the item progress bar’s fill on a card'],
  ['--focus', '--card', NON_TEXT, 'the focus ring on a card'],
  ['--focus', '--ground', NON_TEXT, 'the focus ring on the page'],
  ['--focus', '--error-tint', NON_TEXT, 'the focus ring in an alert'],
  ['--focus', '--notice-tint', NON_TEXT, 'the focus ring in a request for the user'],
];

type Rgb = [number, number, number];

/** Each listed property of the root resolved by the browser to rgb. */
async function palette(page: Page): Promise<Record<string, Rgb | null>> {
  const names = [...new Set(PAIRS.flatMap(([fg, bg]) => [fg, bg]))];
  return page.evaluate((list) => {
    const probe = document.createElement('span');
    document.body.append(probe);
    const out: Record<string, [number, number, number] | null> = {};
    for (const name of list) {
      probe.style.color = '';
      probe.style.color = `var(${name})`;
      const value = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
      const match = /^rgba?\((\d+), (\d+), (\d+)(, 1)?\)$/u.exec(getComputedStyle(probe).color);
      out[name] = value !== '' && match ? [Number(match[1]), Number(match[2]), Number(match[3])] : null;
    }
    probe.remove();
    return out;
  }, names);
}

function luminance([r, g, b]: Rgb): number {
  const channel = (value: number) => {
    const c = value / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

function contrast(a: Rgb, b: Rgb): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
}

/** The pairs below their minimum, as readable lines (empty when all pass). */
function shortfalls(colours: Record<string, Rgb | null>): string[] {
  const out: string[] = [];
  for (const [fg, bg, minimum, use] of PAIRS) {
    const a = colours[fg];
    const b = colours[bg];
    if (!a || !b) {
      out.push(`${use}: ${!a ? fg : bg} is not an opaque colour of the style sheet`);
      continue;
    }
    const ratio = contrast(a, b);
    if (ratio < minimum) out.push(`${use}: ${fg} on ${bg} is ${ratio.toFixed(2)}:1, below ${minimum}:1`);
  }
  return out;
}

const set_theme = (page: Page, theme: string | null) =>
  page.evaluate((value) => {
    if (value === null) document.documentElement.removeAttribute('data-theme');
    else document.documentElement.setAttribute('data-theme', value);
  }, theme);

test('every colour pair of both palettes meets WCAG 2.1 AA, and data-theme chooses the palette over the system', async () => {
  const session = await fixture.open(fresh_setup());
  const { page } = session;
  await page.getByRole('heading', { name: 'Set up Zephlin' }).waitFor();

  await page.emulateMedia({ colorScheme: 'light' });
  const light = await palette(page);
  expect(shortfalls(light)).toEqual([]);
  await page.emulateMedia({ colorScheme: 'dark' });
  const dark = await palette(page);
  expect(shortfalls(dark)).toEqual([]);
  expect(dark['--card']).not.toEqual(light['--card']);

  // The window's theme, handed over by the shell, wins over the system's either way.
  await set_theme(page, 'light');
  expect(await palette(page)).toEqual(light);
  await page.emulateMedia({ colorScheme: 'light' });
  await set_theme(page, 'dark');
  expect(await palette(page)).toEqual(dark);
  const body = await page.evaluate(() => getComputedStyle(document.body).colorScheme || getComputedStyle(document.documentElement).colorScheme);
  expect(body).toBe('dark');
  await set_theme(page, null);
  expect(await palette(page)).toEqual(light);
});

test('buttons, links, fields and provider tiles show where the keyboard is, and buttons answer the pointer', async () => {
  const session = await fixture.open(
    fresh_setup({
      ...backend_ready(),
      default_root: { ok: ROOT },
      already_configured: { ok: saved_setup({ launch: undefined, saved: { model: null } }) },
      providers: { ok: PROVIDERS },
    }),
  );
  const { page } = session;
  await page.getByRole('heading', { name: 'Connect your AI' }).waitFor();
  const ring = () =>
    page.evaluate(() => {
      const element = document.activeElement as HTMLElement;
      // A tile shows the ring around itself (its ring layer) for the radio inside it.
      const shown = element.closest('label.provider')?.querySelector('.tile-ring') ?? element;
      const style = getComputedStyle(shown);
      return { tag: element.tagName, style: style.outlineStyle, width: parseFloat(style.outlineWidth) };
    });

  await page.keyboard.press('Tab');
  await expect.poll(async () => (await ring()).tag).toBe('INPUT');
  expect(await ring()).toMatchObject({ style: 'solid' });
  expect((await ring()).width).toBeGreaterThanOrEqual(2);

  await page.keyboard.press('Space');
  await page.getByRole('link', { name: 'Choose a different provider' }).focus();
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  const link = await ring();
  expect(link.tag).toBe('A');
  expect(link.style).toBe('solid');

  await page.getByRole('tab', { name: 'Use an API key' }).click();
  await page.getByLabel('Claude API key').focus();
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  const field = await ring();
  expect(field.tag).toBe('INPUT');
  expect(field.style).toBe('solid');

  // Hovering a button changes its background.
  const tab = page.getByRole('tab', { name: 'Sign in with my plan' });
  const background = () => tab.evaluate((el) => getComputedStyle(el).backgroundColor);
  await page.mouse.move(0, 0);
  const still = await background();
  await tab.hover();
  await expect.poll(background).not.toBe(still);

  // The ring is where the keyboard is: a tile chosen by a click shows none.
  await page.getByRole('link', { name: 'Choose a different provider' }).click();
  await page.locator('label.provider').filter({ hasText: 'OpenAI' }).click();
  await page.getByRole('link', { name: 'Choose a different provider' }).waitFor();
  await expect.poll(async () => (await ring()).tag).toBe('INPUT');
  expect((await ring()).style).toBe('none');
});

/** The colour a property of the palette resolves to, as the browser writes colours. */
const resolved = (page: Page, name: string) =>
  page.evaluate((property) => {
    const probe = document.createElement('span');
    probe.style.color = `var(${property})`;
    document.body.append(probe);
    const value = getComputedStyle(probe).color;
    probe.remove();
    return value;
  }, name);

/** A fresh road whose back end asks for the license agreement while the user is at the AI step. */
function agreement_at_the_ai_step(): Script {
  return fresh_setup({
    ...backend_ready(),
    default_root: { ok: ROOT },
    prepare_installation: { ok: null },
    local_eval_terms: [
      { ok: { status: 'not-required', accepted: false, organizationName: 'Ada Labs', url: 'https://quorvantis.ai/eula', version: 'v7' } },
      { ok: { status: 'required', accepted: false, organizationName: 'Ada Labs', url: 'https://quorvantis.ai/eula', version: 'v7' } },
    ],
    connect_quorvantis_apps: { ok: null },
    set_up_local_eval: { ok: result({ outcome: 'blocked', reason: 'eula-acceptance-required', stack: null }) },
    providers: { ok: PROVIDERS },
  });
}

test('a request for the agreement is not dressed as an error, on the AI step or in the start rows', async () => {
  const session = await fixture.open(agreement_at_the_ai_step());
  const { page } = session;
  await page.getByRole('button', { name: 'Install' }).click();
  await page.getByRole('heading', { name: 'Connect your AI' }).waitFor();
  const request = page.getByRole('alert', { name: 'Back end' });
  await request.getByRole('button', { name: 'Accept' }).waitFor();
  const colours = {
    ...(await request.evaluate((el) => ({ background: getComputedStyle(el).backgroundColor, border: getComputedStyle(el).borderTopColor }))),
    tint: await resolved(page, '--error-tint'),
    error: await resolved(page, '--error'),
  };
  expect(colours.background).not.toBe(colours.tint);
  expect(colours.border).not.toBe(colours.error);

  // The same request on the connect screen: its row waits for the user instead of failing.
  await session.rescript(
    fresh_setup({
      ...backend_ready(),
      default_root: { ok: ROOT },
      already_configured: {
        ok: saved_setup({ launch: undefined, localEval: { stack: 'local-1', ownership: 'created', phase: 'installed', connected: false } }),
      },
      set_up_local_eval: { ok: result({ outcome: 'blocked', reason: 'eula-acceptance-required', stack: null }) },
      local_eval_terms: { ok: { status: 'required', accepted: false, organizationName: 'Ada Labs', url: 'https://quorvantis.ai/eula', version: 'v7' } },
    }),
  );
  await page.reload();
  const section = page.getByRole('region', { name: 'Back end on this computer' });
  await section.getByRole('button', { name: 'Accept' }).waitFor();
  const row = section.getByRole('listitem', { name: 'Setting up Zephlin' });
  expect(await row.locator('.chip').textContent()).toBe('Waiting for you');
  expect(await row.evaluate((el) => el.classList.contains('failed'))).toBe(false);
  expect(await row.locator('.step-mark').textContent()).not.toBe('✗');
});

async function alert_with(session: Session, text: string): Promise<void> {
  await session.page.getByRole('alert').filter({ hasText: text }).first().waitFor();
}

test('failure sentences are announced as alerts', async () => {
  // The account check that fails.
  const session = await fixture.open(
    fresh_setup({ default_root: { ok: ROOT }, prepare_installation: { hold: true }, local_eval_terms: { fail: 'spawn' } }),
  );
  await session.page.getByRole('button', { name: 'Install' }).click();
  await alert_with(session, 'Couldn’t check your Quorvantis account. Try again.');

  // The back end's sign-in that does not finish, on the connect screen.
  await session.rescript(
    fresh_setup({
      ...backend_ready(),
      default_root: { ok: ROOT },
      already_configured: { ok: saved_setup({ launch: undefined }) },
      run_local_eval: { ok: result({ outcome: 'blocked', reason: 'authentication-required', readiness: 'unknown' }) },
      sign_in_to_quorvantis: { ok: { signedIn: false } },
      quorvantis_sign_in_page: { ok: null },
    }),
  );
  await session.page.reload();
  await session.page.getByRole('button', { name: 'Sign in to Quorvantis' }).click();
  await alert_with(session, 'Sign-in did not finish. Try again.');

  // A status window whose action fails.
  const status = await fixture.open(
    {
      desktop_status: {
        ok: {
          zephlinRunning: true,
          zephlinHeld: true,
          processes: [],
          containers: [],
          intelligenceStack: null,
          intelligenceContainers: [],
          engine: 'podman',
          root: ROOT,
          appPort: 3010,
          version: '0.3.2',
          build: 'abc',
        },
      },
      stop_zephlin_from_status: { fail: 'the shutdown did not run: boom' },
    },
    { fragment: '#status' },
  );
  await status.page.getByRole('button', { name: 'Stop' }).click();
  await alert_with(status, 'Stopping Zephlin did not finish. Try again.');
});

test('the progress bar, the state chips, placeholders and the banner’s failure use the checked pairs in both themes', async () => {
  const session = await fixture.open(
    fresh_setup({
      windows_restart_pending: { hold: true },
      app_update_offer: { ok: { version: '0.4.0', current: '0.3.2', installing: null } },
      install_app_update: { fail: { said: 'the download was refused', detail: null } },
    }),
  );
  const { page } = session;
  await page.getByRole('button', { name: 'Update and restart' }).click();
  const failure = page.getByRole('alert').filter({ hasText: 'Zephlin could not install the update: the download was refused' });
  await failure.waitFor();
  await session.listening('setup:progress');
  await session.emit('setup:progress', { step: 'engine', ok: true, detail: 'Podman answers.', running: false });
  await session.emit('setup:progress', { step: 'images', ok: true, detail: 'Pulling', running: true, downloads: { done: 3, total: 10 } });
  await session.emit('setup:progress', { step: 'ports', ok: false, detail: 'Port 3010 is taken.', running: false });
  const bar = page.getByRole('progressbar', { name: 'Item download progress' });
  await bar.waitFor();

  for (const scheme of ['light', 'dark'] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    // The bar's parts are drawn by the engine, so they are read from what it painted: the fill at
    // its start (3 of 10 done), the track near its end.
    const painted = await bar.screenshot({ animations: 'disabled' });
    const [fill, track] = await page.evaluate(async (base64) => {
      const image = new Image();
      image.src = `data:image/png;base64,${base64}`;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext('2d') as CanvasRenderingContext2D;
      context.drawImage(image, 0, 0);
      const at = (x: number) => {
        const [r, g, b] = context.getImageData(Math.round(image.width * x), Math.floor(image.height / 2), 1, 1).data;
        return `rgb(${r}, ${g}, ${b})`;
      };
      return [at(0.1), at(0.9)];
    }, painted.toString('base64'));
    const looks = await page.evaluate(() => {
      const chip = (label: string) => {
        const style = getComputedStyle(document.querySelector(`li[aria-label="${label}"] .chip`) as Element);
        return [style.color, style.backgroundColor];
      };
      return {
        done: chip('Container engine'),
        running: chip('Local software'),
        failed: chip('Ports'),
      };
    });
    expect(await failure.evaluate((el) => getComputedStyle(el).color)).toBe(await resolved(page, '--error'));
    expect(track).toBe(await resolved(page, '--bar-track'));
    expect(fill).toBe(await resolved(page, '--bar-fill'));
    expect(looks.done).toEqual([await resolved(page, '--ok'), await resolved(page, '--ok-tint')]);
    expect(looks.running).toEqual([await resolved(page, '--accent'), await resolved(page, '--notice-tint')]);
    expect(looks.failed).toEqual([await resolved(page, '--error'), await resolved(page, '--error-tint')]);
  }

  const form = await fixture.open(
    fresh_setup({
      ...backend_ready(),
      default_root: { ok: ROOT },
      already_configured: { ok: saved_setup({ launch: undefined, saved: { model: null } }) },
      providers: { ok: PROVIDERS },
    }),
  );
  await form.page.getByText('Any compatible endpoint').click();
  const base = form.page.getByLabel('Base URL', { exact: true });
  for (const scheme of ['light', 'dark'] as const) {
    await form.page.emulateMedia({ colorScheme: scheme });
    expect(await base.evaluate((el) => getComputedStyle(el, '::placeholder').color)).toBe(await resolved(form.page, '--placeholder'));
  }
});
