// The calls that drive the local back end. Each carries an attempt identifier made here, returned with
// the awaited answer so that the caller can cancel the call or recognise a stale answer by it. No
// failure escapes untyped: each call rejects with a LocalEvalError or, where the program can answer
// one, a Problem.

import type { Ipc } from './ipc';
import type { ConnectAnswer, LocalEvalResult, Problem, SignInPage, Terms } from './records';
import { local_eval_error } from './verdict';

export type BackendAction = 'status' | 'start' | 'stop' | 'update';

export interface Attempt<T> {
  attempt: string;
  answer: Promise<T>;
}

function hex(bytes: Uint8Array): string {
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

/** A random UUID; built from random bytes where the platform lacks randomUUID. */
export function new_attempt_id(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = ((bytes[6] as number) & 0x0f) | 0x40;
  bytes[8] = ((bytes[8] as number) & 0x3f) | 0x80;
  const text = hex(bytes);
  return `${text.slice(0, 8)}-${text.slice(8, 12)}-${text.slice(12, 16)}-${text.slice(16, 20)}-${text.slice(20)}`;
}

function has_said(value: unknown): value is Problem {
  return value !== null && typeof value === 'object' && 'said' in value;
}

type FailureRule = 'code' | 'problem-or-code';

function call<T>(ipc: Ipc, name: string, args: Record<string, unknown>, rule: FailureRule, attempt = new_attempt_id()): Attempt<T> {
  const answer = ipc.invoke(name, { attempt, ...args }).then(
    (value) => value as T,
    (failure: unknown) => {
      if (rule === 'problem-or-code' && has_said(failure)) throw failure;
      throw local_eval_error(failure);
    },
  );
  return { attempt, answer };
}

export function run_local_eval(ipc: Ipc, action: BackendAction, stack: string): Attempt<LocalEvalResult> {
  return call(ipc, 'run_local_eval', { action, stack }, 'code');
}

export function set_up_local_eval(ipc: Ipc, root: string, accepted_version: string | null): Attempt<LocalEvalResult> {
  return call(ipc, 'set_up_local_eval', { root, acceptedEulaVersion: accepted_version }, 'problem-or-code');
}

export function sign_in_to_quorvantis(ipc: Ipc): Attempt<boolean> {
  const { attempt, answer } = call<{ signedIn?: unknown }>(ipc, 'sign_in_to_quorvantis', {}, 'code');
  return { attempt, answer: answer.then((value) => value?.signedIn === true) };
}

/** Reuses the attempt of the sign-in it belongs to; null while the tool has not published the page. */
export function quorvantis_sign_in_page(ipc: Ipc, sign_in_attempt: string): Promise<SignInPage | null> {
  return ipc.invoke('quorvantis_sign_in_page', { attempt: sign_in_attempt }).then((value) => (value ?? null) as SignInPage | null);
}

export const CONNECT_APPS_FAILED =
  "Zephlin couldn't connect your apps. Check your connection, then choose Connect apps. If it keeps happening, ask an admin.";

export function connect_quorvantis_apps(ipc: Ipc, root: string): Attempt<void> {
  const attempt = new_attempt_id();
  const answer = ipc.invoke('connect_quorvantis_apps', { attempt, root }).then(
    () => undefined,
    (failure: unknown) => {
      if (has_said(failure)) throw failure;
      throw { said: CONNECT_APPS_FAILED } satisfies Problem;
    },
  );
  return { attempt, answer };
}

export function local_eval_terms(ipc: Ipc): Attempt<Terms> {
  return call(ipc, 'local_eval_terms', {}, 'code');
}

export function connect_local_eval(ipc: Ipc, root: string): Attempt<ConnectAnswer> {
  return call(ipc, 'connect_local_eval', { root }, 'problem-or-code');
}

/** Sent without waiting: the caller has already forgotten the attempt, so its late answer is stale. */
export function cancel_local_eval(ipc: Ipc, attempt: string): void {
  ipc.invoke('cancel_local_eval', { attempt }).catch(() => {});
}
