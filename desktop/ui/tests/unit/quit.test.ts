import { describe, expect, test } from 'vitest';
import { QuitWatch, shutdown_lead, takes_quit_progress } from '../../src/rules/quit';
import type { QuitProgress } from '../../src/rules/records';
import { FakeIpc, flush } from './fake_ipc';

const progress = (seq: number, failed = false): QuitProgress => ({
  seq,
  steps: [{ step: 'stop-zephlin', ok: !failed, detail: '', running: false }],
});

describe('the seq rule', () => {
  test.each<[string, QuitProgress | null, unknown, boolean]>([
    ['anything beats nothing', null, progress(0), true],
    ['a newer seq replaces', progress(4), progress(5), true],
    ['the same seq does not', progress(5), progress(5), false],
    ['an older seq does not', progress(5), progress(4), false],
    ['a missing value does not', progress(1), null, false],
    ['a value without steps does not', null, { seq: 9 }, false],
  ])('%s', (_, held, offered, takes) => {
    expect(takes_quit_progress(held, offered)).toBe(takes);
  });
});

describe('the quit-progress watch', () => {
  test('with fetch on, it asks quit_status once listening, and a late older answer changes nothing', async () => {
    const ipc = new FakeIpc({ quit_status: { hold: true } });
    const watch = new QuitWatch(ipc);
    watch.start(true);
    await flush();
    expect(ipc.listening('quit:progress')).toBe(1);
    expect(ipc.calls('quit_status')).toHaveLength(1);
    ipc.emit('quit:progress', progress(5));
    ipc.settle('quit_status', { ok: progress(4) });
    await flush();
    expect(watch.state.progress?.seq).toBe(5);
  });

  test('with fetch off it never asks, and after stop nothing changes and the listener is gone', async () => {
    const ipc = new FakeIpc({ quit_status: { ok: progress(1) } });
    const watch = new QuitWatch(ipc);
    watch.start(false);
    await flush();
    ipc.emit('quit:progress', progress(2));
    expect(watch.state.progress?.seq).toBe(2);
    watch.stop();
    watch.offer(progress(3));
    expect(watch.state.progress?.seq).toBe(2);
    expect(ipc.listening('quit:progress')).toBe(0);
    expect(ipc.calls('quit_status')).toHaveLength(0);
  });

  test('a failed quit_status leaves it waiting for events', async () => {
    const ipc = new FakeIpc({ quit_status: { fail: 'gone' } });
    const watch = new QuitWatch(ipc);
    watch.start(true);
    await flush();
    expect(watch.state.progress).toBeNull();
    ipc.emit('quit:progress', progress(1));
    expect(watch.state.progress?.seq).toBe(1);
  });

  test('the lead text turns when a step failed', () => {
    expect(shutdown_lead(null)).toBe('Zephlin is stopping what it started on this computer, then it closes.');
    expect(shutdown_lead(progress(1, true))).toBe(
      'Part of it could not be stopped. Zephlin says what happened the next time it opens.',
    );
  });
});
