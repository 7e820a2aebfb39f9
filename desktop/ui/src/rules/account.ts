// The account step: check the maker account's terms, sign in through the browser, accept the license
// agreement and connect the apps. At most one back-end call is in flight; an answer counts only while
// its attempt is still the one in flight, so answers of cancelled or replaced calls are dropped.

import {
  cancel_local_eval,
  connect_quorvantis_apps,
  local_eval_terms,
  sign_in_to_quorvantis,
  type Attempt,
} from './backend_calls';
import type { Ipc } from './ipc';
import { failure_as_problem } from './problem';
import type { Problem, Terms } from './records';
import { Store } from './store';

export const ENGINE_RETRY_MS = 2_000;
export const ENGINE_RETRY_WINDOW_MS = 900_000;

export const CHECK_FAILED = 'Couldn’t check your Quorvantis account. Try again.';
export const TERMS_UNAVAILABLE = 'The license agreement isn’t available right now. Try again later.';
export const SIGN_IN_UNFINISHED = 'Sign-in didn’t finish. Try again.';

export type AccountState =
  | { at: 'checking' }
  | { at: 'signed-out' }
  | { at: 'signing-in'; attempt: string }
  | { at: 'agreement'; terms: Terms }
  | { at: 'apps'; version: string | null }
  | { at: 'apps-failed'; version: string | null; problem: Problem }
  | { at: 'failed'; said: string };

export interface AccountInputs {
  root(): string;
  done(accepted_version: string | null): void;
}

export class AccountStep extends Store<AccountState> {
  #in_flight: string | null = null;
  #first_not_ready: number | null = null;
  #retry: ReturnType<typeof setTimeout> | null = null;
  #ended = false;
  #gone = false;

  constructor(
    private readonly ipc: Ipc,
    private readonly inputs: AccountInputs,
  ) {
    super({ at: 'checking' });
  }

  start(): void {
    this.check();
  }

  dispose(): void {
    this.#gone = true;
    this.#clear_retry();
    this.#forget_in_flight(true);
  }

  #clear_retry(): void {
    if (this.#retry !== null) clearTimeout(this.#retry);
    this.#retry = null;
  }

  #forget_in_flight(cancel: boolean): void {
    const attempt = this.#in_flight;
    this.#in_flight = null;
    if (cancel && attempt !== null) cancel_local_eval(this.ipc, attempt);
  }

  /** Starts a call as the one in flight; the handlers run only while it still is. */
  #begin<T>(call: Attempt<T>, on_answer: (answer: T) => void, on_failure: (failure: unknown) => void): void {
    this.#in_flight = call.attempt;
    call.answer.then(
      (answer) => {
        if (this.#gone || this.#in_flight !== call.attempt) return;
        this.#in_flight = null;
        on_answer(answer);
      },
      (failure: unknown) => {
        if (this.#gone || this.#in_flight !== call.attempt) return;
        this.#in_flight = null;
        on_failure(failure);
      },
    );
  }

  check(): void {
    if (this.#gone) return;
    this.#clear_retry();
    this.replace({ at: 'checking' });
    this.#begin(
      local_eval_terms(this.ipc),
      (terms) => this.#terms_arrived(terms),
      () => this.replace({ at: 'failed', said: CHECK_FAILED }),
    );
  }

  /** "Try again" starts a fresh check, with a fresh window for an engine that is not ready. */
  try_again(): void {
    this.#first_not_ready = null;
    this.check();
  }

  #terms_arrived(terms: Terms): void {
    const status = terms?.status;
    if (status === 'engine-not-ready') {
      const now = Date.now();
      this.#first_not_ready ??= now;
      if (now - this.#first_not_ready < ENGINE_RETRY_WINDOW_MS) {
        this.#retry = setTimeout(() => {
          this.#retry = null;
          this.check();
        }, ENGINE_RETRY_MS);
        return;
      }
    }
    this.#first_not_ready = null;
    if (status === 'signed-out') this.replace({ at: 'signed-out' });
    else if (status === 'required' && terms.accepted !== true) this.replace({ at: 'agreement', terms });
    else if (status === 'unavailable') this.replace({ at: 'failed', said: TERMS_UNAVAILABLE });
    else if (status === 'required' || status === 'not-required') this.#connect_apps(null);
    else this.replace({ at: 'failed', said: CHECK_FAILED });
  }

  sign_in(): void {
    if (this.#gone) return;
    const call = sign_in_to_quorvantis(this.ipc);
    this.replace({ at: 'signing-in', attempt: call.attempt });
    this.#begin(
      call,
      (signed_in) => (signed_in ? this.check() : this.replace({ at: 'failed', said: SIGN_IN_UNFINISHED })),
      () => this.replace({ at: 'failed', said: SIGN_IN_UNFINISHED }),
    );
  }

  cancel_sign_in(): void {
    this.#forget_in_flight(true);
    this.replace({ at: 'signed-out' });
  }

  accept(): void {
    const s = this.state;
    if (s.at === 'agreement') this.#connect_apps(s.terms.version);
  }

  connect_apps_again(): void {
    const s = this.state;
    if (s.at === 'apps-failed') this.#connect_apps(s.version);
  }

  continue_without_apps(): void {
    const s = this.state;
    if (s.at === 'apps-failed') this.#end(s.version);
  }

  #connect_apps(version: string | null): void {
    this.replace({ at: 'apps', version });
    this.#begin(
      connect_quorvantis_apps(this.ipc, this.inputs.root()),
      () => this.#end(version),
      (failure) => this.replace({ at: 'apps-failed', version, problem: failure_as_problem(failure) }),
    );
  }

  #end(version: string | null): void {
    if (this.#ended) return;
    this.#ended = true;
    this.inputs.done(version);
  }
}
