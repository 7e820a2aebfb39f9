import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { UpdateOffer } from '../../src/rules/records';
import { offered_version, update_button_label, UpdateBanner } from '../../src/rules/update_offer';
import { FakeIpc, flush } from './fake_ipc';

const offer = (version: string | null, installing: UpdateOffer['installing'] = null): UpdateOffer => ({
  version,
  current: '0.3.2',
  installing,
});

describe('what the banner shows', () => {
  test.each<[string, UpdateOffer | null, string | null, string | null]>([
    ['no offer', null, null, null],
    ['a null version', offer(null), null, null],
    ['an empty version', offer(''), null, null],
    ['an offered version', offer('0.4.0'), null, '0.4.0'],
    ['the dismissed version', offer('0.4.0'), '0.4.0', null],
    ['a newer version than the dismissed one', offer('0.4.1'), '0.4.0', '0.4.1'],
  ])('%s', (_, value, dismissed, shown) => {
    expect(offered_version(value, dismissed)).toBe(shown);
  });

  test.each<[string, UpdateOffer, boolean, string]>([
    ['nothing installing', offer('0.4.0'), false, 'Update and restart'],
    ['installed from this page, no figures yet', offer('0.4.0'), true, 'Downloading…'],
    ['a quarter downloaded', offer('0.4.0', { downloaded: 50, total: 200, restarting: false }), false, 'Downloading… 25%'],
    ['a total of zero', offer('0.4.0', { downloaded: 50, total: 0, restarting: false }), false, 'Downloading…'],
    ['no total', offer('0.4.0', { downloaded: 50, total: null, restarting: false }), false, 'Downloading…'],
    ['more than the total', offer('0.4.0', { downloaded: 300, total: 200, restarting: false }), false, 'Downloading… 100%'],
    ['restarting', offer('0.4.0', { downloaded: 200, total: 200, restarting: true }), false, 'Restarting…'],
  ])('%s reads %s', (_, value, here, label) => {
    expect(update_button_label(value, here)).toBe(label);
  });
});

describe('the banner poll', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  test('polls every 5 s, every 0.5 s while installing, asks at once when the mark changes, and shows a failed install', async () => {
    const ipc = new FakeIpc({
      app_update_offer: { ok: offer('0.4.0') },
      install_app_update: { hold: true },
    });
    const banner = new UpdateBanner(ipc);
    banner.start();
    await flush();
    expect(ipc.calls('app_update_offer')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(4_999);
    expect(ipc.calls('app_update_offer')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(ipc.calls('app_update_offer')).toHaveLength(2);

    banner.install();
    await flush();
    expect(ipc.calls('app_update_offer')).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(ipc.calls('app_update_offer')).toHaveLength(5);

    ipc.settle('install_app_update', { fail: { said: 'The download failed.', detail: null } });
    await flush();
    expect(banner.state.error).toBe('Zephlin could not install the update: The download failed.');
    expect(banner.state.installing).toBe(false);
    expect(ipc.calls('app_update_offer')).toHaveLength(6);
    await vi.advanceTimersByTimeAsync(4_999);
    expect(ipc.calls('app_update_offer')).toHaveLength(6);
    banner.stop();
  });

  test('"Not now" hides the version though the poll keeps offering it, and a failed poll keeps the last offer', async () => {
    const ipc = new FakeIpc({
      app_update_offer: [{ ok: offer('0.4.0') }, { fail: 'offline' }, { ok: offer('0.4.0') }, { ok: offer('0.4.1') }],
      dismiss_app_update: { fail: 'not saved' },
    });
    const banner = new UpdateBanner(ipc);
    banner.start();
    await flush();
    banner.dismiss();
    expect(ipc.calls('dismiss_app_update')).toEqual([{ version: '0.4.0' }]);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(banner.state.offer?.version).toBe('0.4.0');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(offered_version(banner.state.offer, banner.state.dismissed)).toBeNull();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(offered_version(banner.state.offer, banner.state.dismissed)).toBe('0.4.1');
    banner.stop();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(ipc.calls('app_update_offer')).toHaveLength(4);
  });
});
