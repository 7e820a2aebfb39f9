// The panels that ask the user for what a stopped back-end sequence needs: a maker-account sign-in or
// the license agreement. Each keeps its own call and cancels it when the panel goes away.

import { cancel_local_eval, local_eval_terms, sign_in_to_quorvantis } from './backend_calls';
import type { SequenceState } from './backend_sequence';
import { sequence_stopped } from './backend_sequence';
import type { Ipc } from './ipc';
import type { Terms } from './records';
import { Store } from './store';
import { category_sentence, is_local_eval_error } from './verdict';

export type NeedsYou = 'sign-in' | 'agreement' | null;

/** Which needs-you panel a sequence state calls for. */
export function needs_you(s: SequenceState): NeedsYou {
  if (!sequence_stopped(s)) return null;
  if (s.blocked?.reason === 'authentication-required') return 'sign-in';
  if (s.blocked?.reason === 'eula-acceptance-required') return 'agreement';
  return null;
}

export type BackendAlert = 'needs-you' | 'start-failed' | 'setup-stopped' | null;

/** The alert shown above the install and AI screens, only while the sequence is stopped. */
export function backend_alert(s: SequenceState): BackendAlert {
  if (!sequence_stopped(s)) return null;
  if (needs_you(s) !== null) return 'needs-you';
  return s.at === 'start' ? 'start-failed' : 'setup-stopped';
}

/** The heading and lead of a screen whose start stopped, by the alert it calls for. */
export const START_STOPPED: Readonly<Record<'start-failed' | 'setup-stopped', { heading: string; lead: string }>> = {
  'start-failed': { heading: 'Zephlin did not start', lead: 'The back end is ready. Retry starts Zephlin again.' },
  'setup-stopped': { heading: 'Back end setup stopped', lead: 'Retry sets up the back end again, then starts Zephlin.' },
};

/** What a connect screen says over a start that stopped short; none while it runs or waits for the user. */
export function start_stopped(s: SequenceState): { heading: string; lead: string } | null {
  const alert = backend_alert(s);
  return alert === 'start-failed' || alert === 'setup-stopped' ? START_STOPPED[alert] : null;
}

export const BACKEND_SIGN_IN_UNFINISHED = 'Sign-in did not finish. Try again.';

export class BackendSignIn extends Store<{ attempt: string | null; said: string | null }> {
  #gone = false;

  constructor(
    private readonly ipc: Ipc,
    private readonly on_signed_in: () => void,
  ) {
    super({ attempt: null, said: null });
  }

  sign_in(): void {
    if (this.#gone) return;
    const call = sign_in_to_quorvantis(this.ipc);
    this.set({ said: null, attempt: call.attempt });
    const kept = () => !this.#gone && this.state.attempt === call.attempt;
    call.answer.then(
      (signed_in) => {
        if (!kept()) return;
        this.set({ attempt: null, said: signed_in ? null : BACKEND_SIGN_IN_UNFINISHED });
        if (signed_in) this.on_signed_in();
      },
      (failure: unknown) => {
        if (!kept()) return;
        const said =
          is_local_eval_error(failure) && failure.category !== 'unrecognized'
            ? category_sentence(failure.category)
            : BACKEND_SIGN_IN_UNFINISHED;
        this.set({ attempt: null, said });
      },
    );
  }

  cancel(): void {
    const attempt = this.state.attempt;
    this.set({ attempt: null });
    if (attempt !== null) cancel_local_eval(this.ipc, attempt);
  }

  dispose(): void {
    this.cancel();
    this.#gone = true;
  }
}

export type AgreementView =
  | { show: 'unavailable' }
  | { show: 'loading' }
  | { show: 'refused' }
  | { show: 'terms'; terms: Terms };

/** First match wins: a failed or unusable answer, no answer yet, the refused version, the terms. */
export function agreement_view(terms: Terms | null, failed: boolean, refused: string | null): AgreementView {
  if (failed || (terms !== null && terms.status !== 'required')) return { show: 'unavailable' };
  if (terms === null) return { show: 'loading' };
  if (refused !== null && terms.version === refused) return { show: 'refused' };
  return { show: 'terms', terms };
}

export class AgreementPanel extends Store<{ terms: Terms | null; failed: boolean }> {
  #attempt: string | null = null;
  #gone = false;

  constructor(private readonly ipc: Ipc) {
    super({ terms: null, failed: false });
  }

  start(): void {
    const call = local_eval_terms(this.ipc);
    this.#attempt = call.attempt;
    call.answer.then(
      (terms) => {
        if (this.#gone) return;
        this.#attempt = null;
        this.set({ terms });
      },
      () => {
        if (this.#gone) return;
        this.#attempt = null;
        this.set({ failed: true });
      },
    );
  }

  dispose(): void {
    this.#gone = true;
    if (this.#attempt !== null) cancel_local_eval(this.ipc, this.#attempt);
    this.#attempt = null;
  }
}
