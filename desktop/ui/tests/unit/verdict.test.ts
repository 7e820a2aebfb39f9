import { describe, expect, test } from 'vitest';
import {
  connect_local_eval,
  connect_quorvantis_apps,
  local_eval_terms,
  run_local_eval,
  set_up_local_eval,
  sign_in_to_quorvantis,
} from '../../src/rules/backend_calls';
import type { LocalEvalResult } from '../../src/rules/records';
import {
  connect_failure_text,
  local_eval_error,
  LOCAL_EVAL_CODES,
  reason_sentence,
  verdict,
} from '../../src/rules/verdict';
import { FakeIpc } from './fake_ipc';

const answer = (over: Partial<LocalEvalResult>): LocalEvalResult => ({
  outcome: 'completed',
  stack: null,
  reason: null,
  readiness: 'unknown',
  updateTo: null,
  ...over,
});

describe('failure categories', () => {
  test('every code is its own category', () => {
    for (const code of LOCAL_EVAL_CODES) expect(local_eval_error(code).category).toBe(code);
  });
  test.each<[string, unknown]>([
    ['another letter case', 'Timeout'],
    ['a blank around it', ' timeout'],
    ['another text', 'the tool crashed'],
    ['a Problem record', { said: 'timeout', detail: null }],
    ['null', null],
  ])('%s is unrecognized', (_, failure) => {
    expect(local_eval_error(failure).category).toBe('unrecognized');
  });
});

describe('the verdict', () => {
  test.each<[string, Parameters<typeof verdict>[0], ReturnType<typeof verdict>]>([
    ['nothing yet', null, { state: 'unknown', said: 'The back end has not been checked yet.' }],
    ['a category', { category: 'timeout' }, {
      state: 'blocked',
      said: 'The back end took too long to start, so Zephlin stopped waiting. What it already downloaded is kept, so trying again picks up from there.',
    }],
    ['a spawn failure', { category: 'spawn' }, { state: 'blocked', said: 'The back end could not start.' }],
    ['a reply not understood', { category: 'contract-mismatch' }, { state: 'blocked', said: "Zephlin did not understand its back end's reply." }],
    ['ready', answer({ readiness: 'ready' }), { state: 'ready', said: 'The back end is ready.' }],
    ['ready wins over a reason', answer({ readiness: 'ready', reason: 'port-unavailable' }), { state: 'ready', said: 'The back end is ready.' }],
    ['a reason on a completed answer', answer({ readiness: 'starting', reason: 'port-unavailable' }), { state: 'blocked', said: 'A port the back end needs is in use.' }],
    ['a reason outside the table', answer({ outcome: 'blocked', reason: 'solar-flare' }), { state: 'blocked', said: 'The back end could not start.' }],
    ['not completed, no reason', answer({ outcome: 'failed', readiness: 'ready' }), { state: 'blocked', said: 'The back end could not start.' }],
    ['starting', answer({ readiness: 'starting' }), { state: 'unknown', said: 'The back end is starting.' }],
    ['stopped can be started', answer({ readiness: 'stopped' }), { state: 'blocked', said: 'The back end is stopped.', startable: true }],
    ['degraded cannot', answer({ readiness: 'degraded' }), { state: 'blocked', said: 'The back end is running but not healthy.' }],
    ['unknown readiness', answer({ readiness: 'unknown' }), { state: 'unknown', said: 'The back end started and has not said yet whether it is ready.' }],
  ])('%s', (_, input, expected) => {
    expect(verdict(input)).toEqual(expected);
  });

  test.each([
    ['authentication-required', 'Sign in to Quorvantis.'],
    ['eula-acceptance-required', ''],
    ['update-recovery-required', 'The back end is not available on this computer or release.'],
    ['unsupported-engine', "The back end cannot run on this computer's current setup."],
    ['browser-open-failed', 'Your browser did not open.'],
    ['toString', 'The back end could not start.'],
  ])('reason %s reads %j', (reason, sentence) => {
    expect(reason_sentence(reason)).toBe(sentence);
  });

  test('a connect answer reads conflicted first, then its verdict with readiness unknown', () => {
    const base = { outcome: 'completed' as const, reason: null, stack: null, conflicted: false };
    expect(connect_failure_text(base)).toBeNull();
    expect(connect_failure_text({ ...base, conflicted: true })).toBe(
      'Settings the back end wrote for Zephlin were changed since. Zephlin did not connect.',
    );
    expect(connect_failure_text({ ...base, outcome: 'blocked', reason: 'docker-unavailable' })).toBe(
      'The back end cannot start until the software it runs on is running.',
    );
    expect(connect_failure_text({ ...base, outcome: 'failed' })).toBe('The back end could not start.');
  });
});

describe('back-end calls', () => {
  const problem = { said: 'Zephlin could not write its settings.', detail: 'EACCES' };

  test.each<[string, (ipc: FakeIpc) => Promise<unknown>, unknown, unknown]>([
    ['run turns a Problem into unrecognized', (ipc) => run_local_eval(ipc, 'status', 's').answer, problem, { kind: 'local-eval-error', category: 'unrecognized' }],
    ['run reads a code', (ipc) => run_local_eval(ipc, 'stop', 's').answer, 'cancelled', { kind: 'local-eval-error', category: 'cancelled' }],
    ['terms read a code', (ipc) => local_eval_terms(ipc).answer, 'spawn', { kind: 'local-eval-error', category: 'spawn' }],
    ['sign-in reads a code', (ipc) => sign_in_to_quorvantis(ipc).answer, 'timeout', { kind: 'local-eval-error', category: 'timeout' }],
    ['set up passes a Problem through', (ipc) => set_up_local_eval(ipc, '/r', null).answer, problem, problem],
    ['set up reads a code', (ipc) => set_up_local_eval(ipc, '/r', null).answer, 'unverified', { kind: 'local-eval-error', category: 'unverified' }],
    ['connect passes a Problem through', (ipc) => connect_local_eval(ipc, '/r').answer, problem, problem],
    ['connect apps passes a Problem through', (ipc) => connect_quorvantis_apps(ipc, '/r').answer, problem, problem],
    ['connect apps turns anything else into its own Problem', (ipc) => connect_quorvantis_apps(ipc, '/r').answer, 'timeout', {
      said: "Zephlin couldn't connect your apps. Check your connection, then choose Connect apps. If it keeps happening, ask an admin.",
    }],
  ])('%s', async (_, run, failure, expected) => {
    const ipc = new FakeIpc({
      run_local_eval: { fail: failure },
      local_eval_terms: { fail: failure },
      sign_in_to_quorvantis: { fail: failure },
      set_up_local_eval: { fail: failure },
      connect_local_eval: { fail: failure },
      connect_quorvantis_apps: { fail: failure },
    });
    await expect(run(ipc)).rejects.toEqual(expected);
  });

  test('each call carries its attempt and its arguments', () => {
    const ipc = new FakeIpc({ set_up_local_eval: { hold: true }, run_local_eval: { hold: true } });
    const set_up = set_up_local_eval(ipc, '/root', '2030-01');
    const run = run_local_eval(ipc, 'update', 'stack-1');
    expect(ipc.log).toEqual([
      { name: 'set_up_local_eval', args: { attempt: set_up.attempt, root: '/root', acceptedEulaVersion: '2030-01' } },
      { name: 'run_local_eval', args: { attempt: run.attempt, action: 'update', stack: 'stack-1' } },
    ]);
    expect(set_up.attempt).not.toBe(run.attempt);
  });

  test('sign-in answers its signedIn flag', async () => {
    const ipc = new FakeIpc({ sign_in_to_quorvantis: [{ ok: { signedIn: true } }, { ok: { signedIn: 'yes' } }] });
    await expect(sign_in_to_quorvantis(ipc).answer).resolves.toBe(true);
    await expect(sign_in_to_quorvantis(ipc).answer).resolves.toBe(false);
  });
});
