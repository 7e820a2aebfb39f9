// The status window's view in a real browser: what it shows for a status record, its 5-second read
// while visible (counted in the call log on a fake clock), and an action that fails.

import { expect, test } from 'vitest';
import { page_fixture, type Script } from './harness';

const fixture = page_fixture();

const RUNNING = {
  zephlinRunning: true,
  zephlinHeld: false,
  processes: [{ name: 'zephlin-host-broker', memoryBytes: 400 }],
  containers: [
    { name: 'zephlin-server-1', memoryBytes: 1_500_000 },
    { name: 'zephlin-spire-agent-1', memoryBytes: null },
    { name: 'zephlin-postgres-1', memoryBytes: 2_340_000_000 },
  ],
  intelligenceStack: 'local-1',
  intelligenceContainers: [{ name: 'k3d-local-server-0', memoryBytes: 999 }],
  engine: 'podman',
  root: '/home/user/<b>Zephlin</b>',
  appPort: 43123,
  version: '0.3.2',
  build: 'abc123 2030-01-01',
};

const ANSWER = (readiness: string) => ({ outcome: 'completed', stack: null, reason: null, readiness, updateTo: null });

function script(overrides: Script = {}): Script {
  return {
    desktop_status: { ok: RUNNING },
    run_local_eval: { ok: ANSWER('ready') },
    ...overrides,
  };
}

test('the sections name the parts, total the memory and offer the actions that apply', async () => {
  const session = await fixture.open(script({ run_local_eval: { ok: ANSWER('stopped') } }), { fragment: '#status' });
  const { page } = session;
  const app = page.getByRole('region', { name: 'App' });
  await app.waitFor();
  expect(await app.locator('.chip').textContent()).toBe('Running · 2.3 GB');
  expect(await app.locator('.parts li').evaluateAll((items) => items.map((item) => item.textContent))).toEqual([
    'Other part1 KB',
    'Front end and Bots2 MB',
    'Other part—',
    'Database2.3 GB',
  ]);
  // Not held by this program: Stop only.
  expect(await app.getByRole('button').allTextContents()).toEqual(['Stop']);

  const backend = page.getByRole('region', { name: 'Back end' });
  await expect.poll(() => backend.locator('.chip').textContent()).toBe('Stopped');
  expect(await backend.locator('.parts li').textContent()).toBe('Conversations, memory and learning1 KB');
  expect(await backend.getByRole('button').allTextContents()).toEqual(['Start']);

  expect(await page.getByRole('region', { name: 'Podman' }).locator('.chip').textContent()).toBe('Running');
  expect(await page.locator('.facts dd').first().textContent()).toBe('/home/user/<b>Zephlin</b>');
  expect(await page.locator('.facts b').count()).toBe(0);
});

test('the status is read every 5 seconds only while the page is visible, and fully when shown again', async () => {
  const session = await fixture.open(script(), { fragment: '#status', clock: true });
  const { page } = session;
  await page.getByRole('region', { name: 'App' }).waitFor();
  const count = async () => [(await session.calls('desktop_status')).length, (await session.calls('run_local_eval')).length];

  await expect.poll(count).toEqual([1, 1]);
  await page.clock.runFor(4_900);
  expect(await count()).toEqual([1, 1]);
  await page.clock.runFor(100);
  await expect.poll(count).toEqual([2, 1]);
  await page.clock.runFor(10_000);
  await expect.poll(count).toEqual([4, 1]);

  await session.set_hidden(true);
  await page.clock.runFor(20_000);
  expect(await count()).toEqual([4, 1]);

  await session.set_hidden(false);
  await expect.poll(count).toEqual([5, 2]);
  await page.clock.runFor(5_000);
  await expect.poll(count).toEqual([6, 2]);

  const status_reads = (await session.calls('run_local_eval')).map((call) => [call.args.action, call.args.stack]);
  expect(status_reads).toEqual([
    ['status', 'local-1'],
    ['status', 'local-1'],
  ]);
});

test('a failed action says so, and the refresh after it keeps that message', async () => {
  const session = await fixture.open(
    script({ run_local_eval: [{ ok: ANSWER('ready') }, { fail: 'timeout' }, { ok: ANSWER('ready') }] }),
    { fragment: '#status' },
  );
  const { page } = session;
  const backend = page.getByRole('region', { name: 'Back end' });
  await expect.poll(() => backend.locator('.chip').textContent()).toBe('Ready · 1 KB');
  await backend.getByRole('button', { name: 'Stop' }).click();
  await page.getByText('Stopping the back end did not finish. Try again.').waitFor();
  // The refresh after the action ran (a second status read) and left the message.
  await expect.poll(async () => (await session.calls('desktop_status')).length).toBe(2);
  await expect.poll(async () => (await session.calls('run_local_eval')).length).toBe(3);
  expect(await page.getByText('Stopping the back end did not finish. Try again.').count()).toBe(1);
  const actions = (await session.calls('run_local_eval')).map((call) => call.args.action);
  expect(actions).toEqual(['status', 'stop', 'status']);
});

test('a first status read that fails says so and offers Refresh instead of waiting for ever', async () => {
  const session = await fixture.open(script({ desktop_status: [{ fail: 'the status could not be read: engine gone' }, { ok: RUNNING }] }), {
    fragment: '#status',
    clock: true,
  });
  const { page } = session;
  await page.getByText('Zephlin could not read its status. Try Refresh.').waitFor();
  expect(await page.getByText("Reading Zephlin's status…").count()).toBe(0);
  await page.getByRole('button', { name: 'Refresh' }).click();
  await page.getByRole('region', { name: 'App' }).waitFor();
  expect(await page.getByText('Zephlin could not read its status. Try Refresh.').count()).toBe(0);
  expect(await session.calls('desktop_status')).toHaveLength(2);
});

test('a stop is shown under way until the containers are gone, whether started here or elsewhere', async () => {
  const going_down = { ...RUNNING, zephlinRunning: false, processes: [] };
  const stopped = { ...going_down, containers: [] };
  const session = await fixture.open(
    script({
      desktop_status: [{ ok: RUNNING }, { ok: going_down }, { ok: going_down }, { ok: stopped }],
      stop_zephlin_from_status: { ok: null },
    }),
    { fragment: '#status', clock: true },
  );
  const { page } = session;
  const app = page.getByRole('region', { name: 'App' });
  await app.getByRole('button', { name: 'Stop' }).click();
  // The stop command returned, the server no longer answers, the containers still run.
  await expect.poll(async () => (await session.calls('desktop_status')).length).toBe(2);
  await page.getByText('Stopping Zephlin…').waitFor();
  expect(await app.locator('.chip').textContent()).toBe('Running · 2.3 GB');
  expect(await app.locator('.parts li').count()).toBe(3);
  await page.clock.runFor(1_000);
  await expect.poll(async () => (await session.calls('desktop_status')).length).toBe(3);
  expect(await page.getByText('Stopping Zephlin…').count()).toBe(1);
  await page.clock.runFor(1_000);
  await expect.poll(() => app.locator('.chip').textContent()).toBe('Stopped');
  expect(await page.getByText('Stopping Zephlin…').count()).toBe(0);

  // A stop from the tray: the next 5-second read finds the server gone and the containers listed.
  await session.rescript(script({ desktop_status: [{ ok: RUNNING }, { ok: going_down }, { ok: stopped }] }));
  await page.reload();
  await expect.poll(() => app.locator('.chip').textContent()).toBe('Running · 2.3 GB');
  await page.clock.runFor(5_000);
  await page.getByText('Stopping Zephlin…').waitFor();
  expect(await app.locator('.chip').textContent()).toBe('Running · 2.3 GB');
  expect(await app.getByRole('button').count()).toBe(0);
  await page.clock.runFor(5_000);
  await expect.poll(() => app.locator('.chip').textContent()).toBe('Stopped');
  expect(await page.getByText('Stopping Zephlin…').count()).toBe(0);
});
