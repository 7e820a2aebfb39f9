import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { AccountStep } from '../../src/rules/account';
import type { Terms } from '../../src/rules/records';
import { FakeIpc, flush, type Answer } from './fake_ipc';

const TERMS: Terms = {
  status: 'required',
  accepted: false,
  organizationName: 'Ada Labs',
  url: 'https://quorvantis.ai/eula/7',
  version: '2030-07',
};

function account(commands: Record<string, Answer | Answer[]>) {
  const ipc = new FakeIpc({ cancel_local_eval: { ok: null }, ...commands });
  const ended: Array<string | null> = [];
  const step = new AccountStep(ipc, { root: () => '/home/ada/Zephlin', done: (version) => ended.push(version) });
  return { ipc, step, ended };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the check', () => {
  test.each<[string, Partial<Terms>, object]>([
    ['signed out', { status: 'signed-out' }, { at: 'signed-out' }],
    ['an agreement to accept', {}, { at: 'agreement', terms: TERMS }],
    ['no agreement right now', { status: 'unavailable' }, { at: 'failed', said: 'The license agreement isn’t available right now. Try again later.' }],
    ['an answer it does not know', { status: 'maybe' as Terms['status'] }, { at: 'failed', said: 'Couldn’t check your Quorvantis account. Try again.' }],
  ])('%s', async (_, over, expected) => {
    const { step } = account({ local_eval_terms: { ok: { ...TERMS, ...over } } });
    step.start();
    expect(step.state.at).toBe('checking');
    await flush();
    expect(step.state).toEqual(expected);
  });

  test.each<[string, Partial<Terms>]>([
    ['already accepted', { accepted: true }],
    ['not required', { status: 'not-required' }],
  ])('%s skips the agreement and connects the apps with no version', async (_, over) => {
    const { ipc, step, ended } = account({ local_eval_terms: { ok: { ...TERMS, ...over } }, connect_quorvantis_apps: { ok: null } });
    step.start();
    await flush();
    expect(ipc.calls('connect_quorvantis_apps')).toEqual([{ attempt: expect.any(String), root: '/home/ada/Zephlin' }]);
    expect(ended).toEqual([null]);
  });

  test('an engine that is not ready is asked every 2 s for 15 minutes, then reported; Try again opens a new window', async () => {
    const { ipc, step } = account({ local_eval_terms: { ok: { ...TERMS, status: 'engine-not-ready' } } });
    step.start();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(ipc.calls('local_eval_terms')).toHaveLength(6);
    expect(step.state.at).toBe('checking');
    await vi.advanceTimersByTimeAsync(890_000);
    expect(step.state).toEqual({ at: 'failed', said: 'Couldn’t check your Quorvantis account. Try again.' });
    const asked = ipc.calls('local_eval_terms').length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(ipc.calls('local_eval_terms')).toHaveLength(asked);

    step.try_again();
    await vi.advanceTimersByTimeAsync(4_000);
    expect(step.state.at).toBe('checking');
    expect(ipc.calls('local_eval_terms')).toHaveLength(asked + 3);
  });

  test('a failed terms call reports the check as failed', async () => {
    const { step } = account({ local_eval_terms: { fail: 'timeout' } });
    step.start();
    await flush();
    expect(step.state).toEqual({ at: 'failed', said: 'Couldn’t check your Quorvantis account. Try again.' });
  });
});

describe('sign-in, agreement and apps', () => {
  test('signing in checks again, then Accept connects the apps with the accepted version', async () => {
    const { ipc, step, ended } = account({
      local_eval_terms: [{ ok: { ...TERMS, status: 'signed-out' } }, { ok: TERMS }],
      sign_in_to_quorvantis: { ok: { signedIn: true } },
      connect_quorvantis_apps: { ok: null },
    });
    step.start();
    await flush();
    step.sign_in();
    expect(step.state).toEqual({ at: 'signing-in', attempt: ipc.calls('sign_in_to_quorvantis')[0]?.attempt });
    await flush();
    expect(step.state.at).toBe('agreement');
    step.accept();
    await flush();
    expect(ended).toEqual(['2030-07']);
  });

  test.each<[string, Answer]>([
    ['signedIn false', { ok: { signedIn: false } }],
    ['a failure', { fail: 'spawn' }],
  ])('a sign-in that ends with %s did not finish', async (_, answer) => {
    const { step } = account({ local_eval_terms: { ok: { ...TERMS, status: 'signed-out' } }, sign_in_to_quorvantis: answer });
    step.start();
    await flush();
    step.sign_in();
    await flush();
    expect(step.state).toEqual({ at: 'failed', said: 'Sign-in didn’t finish. Try again.' });
  });

  test('Cancel during sign-in cancels its attempt; its late answer changes nothing', async () => {
    const { ipc, step } = account({
      local_eval_terms: { ok: { ...TERMS, status: 'signed-out' } },
      sign_in_to_quorvantis: { hold: true },
    });
    step.start();
    await flush();
    step.sign_in();
    const attempt = ipc.calls('sign_in_to_quorvantis')[0]?.attempt;
    step.cancel_sign_in();
    expect(step.state.at).toBe('signed-out');
    expect(ipc.calls('cancel_local_eval')).toEqual([{ attempt }]);
    ipc.settle('sign_in_to_quorvantis', { ok: { signedIn: true } });
    await flush();
    expect(step.state.at).toBe('signed-out');
    expect(ipc.calls('local_eval_terms')).toHaveLength(1);
  });

  test('failed apps can be connected again or skipped; the step ends once, with the accepted version', async () => {
    const failure = { said: 'Zephlin couldn’t reach Slack.', detail: 'HTTP 502' };
    const { ipc, step, ended } = account({
      local_eval_terms: { ok: TERMS },
      connect_quorvantis_apps: [{ fail: failure }, { fail: 'no words' }],
    });
    step.start();
    await flush();
    step.accept();
    await flush();
    expect(step.state).toEqual({ at: 'apps-failed', version: '2030-07', problem: failure });
    step.connect_apps_again();
    expect(step.state).toEqual({ at: 'apps', version: '2030-07' });
    await flush();
    expect(step.state).toMatchObject({
      at: 'apps-failed',
      problem: {
        said: "Zephlin couldn't connect your apps. Check your connection, then choose Connect apps. If it keeps happening, ask an admin.",
      },
    });
    step.continue_without_apps();
    step.continue_without_apps();
    expect(ended).toEqual(['2030-07']);
    expect(ipc.calls('connect_quorvantis_apps')).toHaveLength(2);
  });

  test('leaving the step stops the retry and cancels the call in flight', async () => {
    const { ipc, step } = account({ local_eval_terms: [{ ok: { ...TERMS, status: 'engine-not-ready' } }, { hold: true }] });
    step.start();
    await vi.advanceTimersByTimeAsync(2_000);
    const attempt = ipc.calls('local_eval_terms')[1]?.attempt;
    step.dispose();
    expect(ipc.calls('cancel_local_eval')).toEqual([{ attempt }]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(ipc.calls('local_eval_terms')).toHaveLength(2);
  });
});
