// The progress step list in a real browser, fed by `setup:progress` events while the flow is loading,
// with the elapsed time counted on Playwright's fake clock.

import { expect, test } from 'vitest';
import { fresh_setup, page_fixture, type Session } from './harness';

const fixture = page_fixture();

async function loading_page(): Promise<Session> {
  // A held `selected_root` keeps the flow on its loading sheet, which shows the progress list.
  const session = await fixture.open(fresh_setup({ selected_root: { hold: true } }), { clock: true });
  await session.page.getByRole('heading', { name: 'Getting Zephlin ready' }).waitFor();
  await session.listening('setup:progress');
  return session;
}

function row(session: Session, label: string) {
  return session.page.getByRole('list', { name: 'Setup progress' }).getByRole('listitem', { name: label, exact: true });
}

test('rows show their label, state, detail with downloaded bytes, the items bar and the elapsed time', async () => {
  const session = await loading_page();
  const { page } = session;

  await session.emit('setup:progress', { step: 'engine', ok: true, detail: 'Checking Podman', running: true });
  await session.emit('setup:progress', {
    step: 'images',
    ok: true,
    detail: 'Downloading the software.',
    running: true,
    downloadBytes: 2_500_000,
  });
  const images = row(session, 'Local software');
  await images.waitFor();
  expect(await images.locator('.step-detail').textContent()).toBe('Downloading the software. 2.5 MB downloaded.');
  expect(await images.locator('.chip').textContent()).toBe('In progress · 0s elapsed');

  const elapsed: Array<[number, string]> = [
    [59_000, '59s'],
    [1_000, '1m 0s'],
    [65_000, '2m 5s'],
  ];
  for (const [advance, shown] of elapsed) {
    await page.clock.runFor(advance);
    await expect.poll(() => images.locator('.chip').textContent()).toBe(`In progress · ${shown} elapsed`);
  }

  // A second payload for the same step replaces it in place and keeps its start time; with item
  // counters the row shows the bar instead of the byte count.
  await session.emit('setup:progress', {
    step: 'images',
    ok: true,
    detail: 'Downloading the software.',
    running: true,
    downloadBytes: 3_000_000,
    downloads: { done: 3, total: 10, bytes: 3_000_000, pulling: [] },
  });
  const bar = images.getByRole('progressbar', { name: 'Item download progress' });
  await bar.waitFor();
  expect(await bar.evaluate((el) => [(el as HTMLProgressElement).value, (el as HTMLProgressElement).max])).toEqual([3, 10]);
  expect(await bar.getAttribute('aria-valuetext')).toBe('7 of 10 items remaining');
  expect(await images.locator('.step-bar-text').textContent()).toBe('7 of 10 items remaining');
  expect(await images.locator('.step-detail').textContent()).toBe('Downloading the software.');
  expect(await images.locator('.chip').textContent()).toBe('In progress · 2m 5s elapsed');

  // The engine finishes and an unknown step fails: order stays that of first arrival.
  await session.emit('setup:progress', { step: 'engine', ok: true, detail: 'Podman answers.', running: false });
  await session.emit('setup:progress', { step: 'carry-over', ok: false, detail: 'Could not copy.', running: false });
  const labels = page.getByRole('list', { name: 'Setup progress' }).locator('.step-label');
  await expect.poll(() => labels.allTextContents()).toEqual(['Container engine', 'Local software', 'carry-over']);
  const engine = row(session, 'Container engine');
  expect(await engine.locator('.chip').textContent()).toBe('Complete');
  expect(await engine.locator('.step-mark').textContent()).toBe('✓');
  const failed = row(session, 'carry-over');
  expect(await failed.locator('.chip').textContent()).toBe('Failed');
  expect(await failed.locator('.step-mark').textContent()).toBe('✗');
  expect(session.errors).toEqual([]);
});

test('a row with no item total shows no bar, and a step seen running again counts from its first sight', async () => {
  const session = await loading_page();
  await session.emit('setup:progress', {
    step: 'deployment',
    ok: true,
    detail: 'Unpacking.',
    running: true,
    downloads: { done: 0, total: 0, bytes: 0, pulling: [] },
  });
  const deployment = row(session, 'Deployment');
  await deployment.waitFor();
  expect(await deployment.getByRole('progressbar').count()).toBe(0);

  await session.page.clock.runFor(10_000);
  await session.emit('setup:progress', { step: 'deployment', ok: true, detail: 'Still unpacking.', running: true });
  await session.page.clock.runFor(2_000);
  await expect.poll(() => deployment.locator('.chip').textContent()).toBe('In progress · 12s elapsed');
});
