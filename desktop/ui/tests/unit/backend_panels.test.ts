import { describe, expect, test } from 'vitest';
import {
  agreement_view,
  AgreementPanel,
  backend_alert,
  BackendSignIn,
  needs_you,
  start_stopped,
} from '../../src/rules/backend_panels';
import type { SequenceState } from '../../src/rules/backend_sequence';
import type { Terms } from '../../src/rules/records';
import { FakeIpc, flush, type Answer } from './fake_ipc';

const IDLE: SequenceState = {
  at: null,
  running: false,
  since: null,
  blocked: null,
  problem: null,
  refused: null,
  detail: null,
  updateFailed: null,
};
const TERMS: Terms = { status: 'required', accepted: false, organizationName: 'Ada Labs', url: 'https://quorvantis.ai/eula', version: 'v7' };

describe('which panel a sequence state calls for', () => {
  // The last column: the heading a connect screen puts over a start that stopped short.
  test.each<[string, Partial<SequenceState>, string | null, string | null, string | null]>([
    ['not started', {}, null, null, null],
    ['running', { at: 'setup', running: true }, null, null, null],
    ['stopped for a sign-in', { at: 'setup', blocked: { said: 'Sign in to Quorvantis.', reason: 'authentication-required' } }, 'sign-in', 'needs-you', null],
    ['stopped for the agreement, with no sentence', { at: 'setup', blocked: { said: '', reason: 'eula-acceptance-required' } }, 'agreement', 'needs-you', null],
    ['stopped at start', { at: 'start', blocked: { said: 'Zephlin did not start.', reason: null } }, null, 'start-failed', 'Zephlin did not start'],
    ['stopped by a Problem', { at: 'connect', problem: { said: 'It broke.' } }, null, 'setup-stopped', 'Back end setup stopped'],
  ])('%s', (_, over, panel, alert, heading) => {
    const state = { ...IDLE, ...over };
    expect(needs_you(state)).toBe(panel);
    expect(backend_alert(state)).toBe(alert);
    expect(start_stopped(state)?.heading ?? null).toBe(heading);
  });

  test.each<[string, Terms | null, boolean, string | null, string]>([
    ['the call failed', null, true, null, 'unavailable'],
    ['terms not required', { ...TERMS, status: 'not-required' }, false, null, 'unavailable'],
    ['not known yet', null, false, null, 'loading'],
    ['the same version was refused', TERMS, false, 'v7', 'refused'],
    ['a newer version than the refused one', TERMS, false, 'v6', 'terms'],
    ['nothing refused', TERMS, false, null, 'terms'],
  ])('the agreement panel when %s', (_, terms, failed, refused, shown) => {
    expect(agreement_view(terms, failed, refused).show).toBe(shown);
  });
});

describe('the back-end sign-in panel', () => {
  test.each<[string, Answer, string | null, number]>([
    ['signed in retries the sequence', { ok: { signedIn: true } }, null, 1],
    ['not signed in', { ok: { signedIn: false } }, 'Sign-in did not finish. Try again.', 0],
    ['a code failure reads its category', { fail: 'timeout' }, 'The back end took too long to start, so Zephlin stopped waiting. What it already downloaded is kept, so trying again picks up from there.', 0],
    ['an unrecognized failure', { fail: 'what?' }, 'Sign-in did not finish. Try again.', 0],
  ])('%s', async (_, answer, said, retries) => {
    const ipc = new FakeIpc({ sign_in_to_quorvantis: answer });
    let retried = 0;
    const panel = new BackendSignIn(ipc, () => (retried += 1));
    panel.sign_in();
    expect(panel.state.attempt).toBe(ipc.calls('sign_in_to_quorvantis')[0]?.attempt);
    await flush();
    expect(panel.state).toEqual({ attempt: null, said });
    expect(retried).toBe(retries);
  });

  test('Cancel and going away cancel the kept attempt; a late answer is dropped', async () => {
    const ipc = new FakeIpc({ sign_in_to_quorvantis: { hold: true }, cancel_local_eval: { ok: null } });
    let retried = 0;
    const panel = new BackendSignIn(ipc, () => (retried += 1));
    panel.sign_in();
    const first = ipc.calls('sign_in_to_quorvantis')[0]?.attempt;
    panel.cancel();
    panel.sign_in();
    const second = ipc.calls('sign_in_to_quorvantis')[1]?.attempt;
    panel.dispose();
    expect(ipc.calls('cancel_local_eval')).toEqual([{ attempt: first }, { attempt: second }]);
    ipc.settle('sign_in_to_quorvantis', { ok: { signedIn: true } });
    await flush();
    expect(retried).toBe(0);
  });

  test('the agreement panel asks for the terms and cancels the call when it goes away early', async () => {
    const ipc = new FakeIpc({ local_eval_terms: { hold: true }, cancel_local_eval: { ok: null } });
    const panel = new AgreementPanel(ipc);
    panel.start();
    const attempt = ipc.calls('local_eval_terms')[0]?.attempt;
    panel.dispose();
    expect(ipc.calls('cancel_local_eval')).toEqual([{ attempt }]);
    ipc.settle('local_eval_terms', { ok: TERMS });
    await flush();
    expect(panel.state.terms).toBeNull();
  });
});
