// The shutdown view in a real browser: quit progress from events and from `quit_status` is shown in
// `seq` order, whatever order it arrives in.

import { expect, test } from 'vitest';
import { page_fixture } from './harness';

const fixture = page_fixture();

const step = (id: string, state: 'running' | 'ok' | 'failed', detail = '') => ({
  step: id,
  ok: state !== 'failed',
  detail,
  running: state === 'running',
});

test('progress is ordered by seq: a late quit_status answer and older events change nothing', async () => {
  const session = await fixture.open({ quit_status: { hold: true } }, { fragment: '#shutting-down' });
  const { page } = session;
  const lead = page.getByRole('status');
  await page.getByRole('heading', { name: 'Shutting down Zephlin' }).waitFor();
  expect(await lead.textContent()).toBe('Zephlin is stopping what it started on this computer, then it closes.');
  expect(await page.getByRole('list', { name: 'Shutdown progress' }).count()).toBe(0);

  await session.listening('quit:progress');
  await session.emit('quit:progress', { seq: 5, steps: [step('stop-zephlin', 'running', 'Stopping containers')] });
  const list = page.getByRole('list', { name: 'Shutdown progress' });
  const zephlin = list.getByRole('listitem', { name: 'Stopping Zephlin' });
  await zephlin.waitFor();

  // The answer of quit_status is older than the event already shown.
  await session.release('quit_status', { ok: { seq: 4, steps: [] } });
  await session.emit('quit:progress', {
    seq: 7,
    steps: [step('stop-zephlin', 'ok', 'Stopped.'), step('stop-intelligence', 'running', 'Stopping the back end')],
  });
  await list.getByRole('listitem', { name: 'Stopping the back end' }).waitFor();
  await session.emit('quit:progress', { seq: 6, steps: [step('stop-zephlin', 'running', 'Stopping containers')] });
  await session.emit('quit:progress', { seq: 7, steps: [] });
  await page.waitForTimeout(100);
  expect(await list.locator('.step-label').allTextContents()).toEqual(['Stopping Zephlin', 'Stopping the back end']);
  expect(await zephlin.locator('.chip').textContent()).toBe('Complete');

  await session.emit('quit:progress', {
    seq: 8,
    steps: [step('stop-zephlin', 'ok', 'Stopped.'), step('stop-intelligence', 'failed', 'The back end did not stop.')],
  });
  await expect
    .poll(() => lead.textContent())
    .toBe('Part of it could not be stopped. Zephlin says what happened the next time it opens.');
  const backend = list.getByRole('listitem', { name: 'Stopping the back end' });
  expect(await backend.locator('.chip').textContent()).toBe('Failed');
  expect(await backend.locator('.step-detail').textContent()).toBe('The back end did not stop.');
});

test('a window opened after several events shows the current state from quit_status at once', async () => {
  const session = await fixture.open(
    { quit_status: { ok: { seq: 3, steps: [step('stop-zephlin', 'ok', 'Stopped.'), step('stop-intelligence', 'running')] } } },
    // A paused clock keeps the elapsed time at 0s however slowly the machine runs.
    { fragment: '#shutting-down', clock: true },
  );
  const list = session.page.getByRole('list', { name: 'Shutdown progress' });
  await list.getByRole('listitem', { name: 'Stopping the back end' }).waitFor();
  expect(await list.locator('.chip').allTextContents()).toEqual(['Complete', 'In progress · 0s elapsed']);
  // The watch registered its listener before it asked.
  const names = (await session.calls()).map((call) => call.name);
  expect(names.indexOf('plugin:event|listen')).toBeLessThan(names.indexOf('quit_status'));
});
