import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import {
  BackendSequence,
  sequence_rows,
  sequence_stopped,
  type Addresses,
  type StartAnswer,
} from '../../src/rules/backend_sequence';
import type { LocalEvalResult } from '../../src/rules/records';
import { FakeIpc, flush, type Answer } from './fake_ipc';

const STACK = { id: 'local-1', installedRelease: '1.2.0', urls: { api: 'http://127.0.0.1:8100', gateway: 'ws://127.0.0.1:8101' } };
const result = (over: Partial<LocalEvalResult> = {}): LocalEvalResult => ({
  outcome: 'completed',
  stack: STACK,
  reason: null,
  readiness: 'ready',
  updateTo: null,
  ...over,
});

function sequence(commands: Record<string, Answer | Answer[]>, options: { stack?: string | null; connected?: boolean; start?: StartAnswer } = {}) {
  const ipc = new FakeIpc({ cancel_local_eval: { ok: null }, ...commands });
  const started: Addresses[] = [];
  const recorded: Array<[string, boolean]> = [];
  let stack = options.stack ?? null;
  let connected = options.connected ?? false;
  const seq = new BackendSequence(ipc, {
    root: () => '/root',
    stack: () => stack,
    connected: () => connected,
    start: async (addresses) => {
      started.push(addresses);
      return options.start ?? 'started';
    },
    recorded: (id, is_connected) => {
      stack = id;
      connected = is_connected;
      recorded.push([id, is_connected]);
    },
  });
  return { ipc, seq, started, recorded };
}

const actions = (ipc: FakeIpc) => ipc.calls('run_local_eval').map((call) => call.action);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the back-end sequence', () => {
  test('prepared early it sets up, connects and waits, then a start runs only the start stage', async () => {
    const { ipc, seq, started, recorded } = sequence({
      set_up_local_eval: { ok: result({ readiness: 'starting' }) },
      connect_local_eval: { ok: { outcome: 'completed', reason: null, stack: STACK, conflicted: false } },
      run_local_eval: { ok: result() },
    });
    seq.prepare();
    await vi.advanceTimersByTimeAsync(0);
    expect(recorded).toEqual([
      ['local-1', false],
      ['local-1', true],
    ]);
    expect(seq.state).toMatchObject({ at: 'wait', running: false, blocked: null });
    expect(started).toEqual([]);
    expect(sequence_rows(seq.state).map((row) => [row.step, row.ok, row.running])).toEqual([
      ['Setting up Zephlin', true, false],
      ['Connecting Zephlin', true, false],
      ['Waiting for the back end', true, false],
    ]);

    seq.start();
    expect(seq.state.running).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(started).toEqual([{ apiUrl: STACK.urls.api, gatewayWsUrl: STACK.urls.gateway }]);
    expect(ipc.calls('set_up_local_eval')).toHaveLength(1);
    expect(actions(ipc)).toEqual(['status']);
    expect(seq.state).toMatchObject({ at: 'start', running: false, blocked: null });
  });

  test('a back end that stays starting is asked sixteen times over 194 s, then the sequence stops', async () => {
    const { ipc, seq } = sequence({ run_local_eval: { ok: result({ readiness: 'starting' }) } }, { stack: 'local-1', connected: true });
    seq.start();
    await vi.advanceTimersByTimeAsync(193_999);
    expect(actions(ipc)).toHaveLength(15);
    await vi.advanceTimersByTimeAsync(1);
    expect(actions(ipc)).toHaveLength(16);
    expect(seq.state.blocked).toEqual({ said: 'The back end did not report ready in time.', reason: null });
    expect(sequence_stopped(seq.state)).toBe(true);
  });

  test('a stopped back end is started once; still stopped, the sequence stops with the verdict', async () => {
    const { ipc, seq } = sequence(
      { run_local_eval: [{ ok: result({ readiness: 'stopped' }) }, { ok: result({ readiness: 'stopped' }) }] },
      { stack: 'local-1', connected: true },
    );
    seq.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(actions(ipc)).toEqual(['status', 'start', 'status']);
    expect(seq.state.blocked?.said).toBe('The back end is stopped.');
  });

  test('a failed update leaves its row failed under the wait, which goes on and completes', async () => {
    const { ipc, seq, started } = sequence(
      {
        run_local_eval: [
          { ok: result({ updateTo: '1.3.0' }) },
          { ok: result({ outcome: 'failed', readiness: 'ready' }) },
          { ok: result({ updateTo: '1.3.0' }) },
        ],
      },
      { stack: 'local-1', connected: true },
    );
    seq.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(actions(ipc)).toEqual(['status', 'update', 'status']);
    expect(started).toHaveLength(1);
    const rows = sequence_rows(seq.state);
    expect(rows.map((row) => [row.step, row.ok])).toEqual([
      ['Setting up Zephlin', true],
      ['Connecting Zephlin', true],
      ['Waiting for the back end', true],
      ['Updating the back end', false],
      ['Starting Zephlin', true],
    ]);
    expect(rows[3]?.detail).toBe(
      'The back end could not be updated to 1.3.0, so it stays on 1.2.0. Zephlin tries again the next time it starts.',
    );
  });

  test.each<[string, unknown, object]>([
    ['a code', 'timeout', {
      blocked: {
        said: 'The back end took too long to start, so Zephlin stopped waiting. What it already downloaded is kept, so trying again picks up from there.',
        reason: null,
      },
      problem: null,
    }],
    ['an unrecognized failure', 'segfault', { blocked: null, problem: { said: "Zephlin did not understand its back end's answer." } }],
    ['a Problem from set up', { said: 'Zephlin could not write its settings.', detail: 'EACCES' }, {
      blocked: null,
      problem: { said: 'Zephlin could not write its settings.', detail: 'EACCES' },
    }],
  ])('set up failing with %s stops the sequence', async (_, failure, expected) => {
    const { seq } = sequence({ set_up_local_eval: { fail: failure } });
    seq.prepare();
    await vi.advanceTimersByTimeAsync(0);
    expect(seq.state).toMatchObject({ at: 'setup', running: false, ...expected });
    expect(sequence_stopped(seq.state)).toBe(true);
  });

  test('a blocked set up, a conflicted connect and a failed start each stop with their sentence', async () => {
    const blocked = sequence({ set_up_local_eval: { ok: result({ outcome: 'blocked', reason: 'authentication-required', stack: null }) } });
    blocked.seq.prepare();
    await vi.advanceTimersByTimeAsync(0);
    expect(blocked.seq.state.blocked).toEqual({ said: 'Sign in to Quorvantis.', reason: 'authentication-required' });

    const conflicted = sequence({
      set_up_local_eval: { ok: result() },
      connect_local_eval: { ok: { outcome: 'completed', reason: null, stack: STACK, conflicted: true } },
    });
    conflicted.seq.prepare();
    await vi.advanceTimersByTimeAsync(0);
    expect(conflicted.seq.state.blocked?.said).toBe('Settings the back end wrote for Zephlin were changed since. Zephlin did not connect.');

    const failed = sequence({ run_local_eval: { ok: result() } }, { stack: 'local-1', connected: true, start: 'failed' });
    failed.seq.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(failed.seq.state).toMatchObject({ at: 'start', blocked: { said: 'Zephlin did not start.' } });
    // A stopped sequence waits for Retry; a start request alone does nothing.
    failed.seq.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(failed.started).toHaveLength(1);
    failed.seq.retry();
    await vi.advanceTimersByTimeAsync(0);
    expect(failed.started).toHaveLength(2);
  });

  test('cancel during the wait ends the delay at once and says so; a late answer changes nothing', async () => {
    const { ipc, seq } = sequence(
      { run_local_eval: [{ ok: result({ readiness: 'starting' }) }, { hold: true }] },
      { stack: 'local-1', connected: true },
    );
    seq.start();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(actions(ipc)).toEqual(['status', 'status']);
    const in_flight = ipc.held[0]?.args.attempt;
    seq.cancel();
    expect(seq.state).toMatchObject({ running: false, blocked: { said: 'Stopped at your request before it finished.' } });
    expect(ipc.calls('cancel_local_eval')).toEqual([{ attempt: in_flight }]);
    ipc.settle('run_local_eval', { ok: result() });
    await flush();
    expect(seq.state.blocked?.said).toBe('Stopped at your request before it finished.');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(actions(ipc)).toHaveLength(2);
  });
});

describe('the agreement', () => {
  test('a set up that asks for the agreement stops blocked although its sentence is empty', async () => {
    const { seq } = sequence({ set_up_local_eval: { ok: result({ outcome: 'blocked', reason: 'eula-acceptance-required', stack: null }) } });
    seq.prepare();
    await vi.advanceTimersByTimeAsync(0);
    expect(seq.state.blocked).toEqual({ said: '', reason: 'eula-acceptance-required' });
    expect(sequence_stopped(seq.state)).toBe(true);
    expect(seq.state.refused).toBeNull();
  });

  test('an accepted version is sent with the set up; refused again, it is kept as refused', async () => {
    const { ipc, seq } = sequence({
      set_up_local_eval: [
        { ok: result({ outcome: 'blocked', reason: 'eula-acceptance-required', stack: null }) },
        { ok: result({ outcome: 'blocked', reason: 'eula-acceptance-required', stack: null }) },
        { ok: result({ readiness: 'starting' }) },
      ],
      connect_local_eval: { ok: { outcome: 'completed', reason: null, stack: STACK, conflicted: false } },
      run_local_eval: { ok: result() },
    });
    seq.prepare();
    await vi.advanceTimersByTimeAsync(0);
    seq.accept_terms('v7');
    await vi.advanceTimersByTimeAsync(0);
    expect(seq.state).toMatchObject({ refused: 'v7', blocked: { reason: 'eula-acceptance-required' } });
    seq.accept_terms('v8');
    await vi.advanceTimersByTimeAsync(0);
    expect(ipc.calls('set_up_local_eval').map((call) => call.acceptedEulaVersion)).toEqual([null, 'v7', 'v8']);
    expect(seq.state).toMatchObject({ at: 'wait', running: false, blocked: null, refused: null });
  });
});
