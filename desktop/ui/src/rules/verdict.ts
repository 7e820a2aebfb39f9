// The back end's failure categories and its verdict: the state and sentence the page derives from a
// back-end answer or a failure category.

import type { ConnectAnswer, LocalEvalResult } from './records';

export const LOCAL_EVAL_CODES = [
  'unavailable',
  'unverified',
  'invalid-stack',
  'spawn',
  'timeout',
  'cancelled',
  'output-limit',
  'invalid-json',
  'unsupported-version',
  'unexpected-command',
  'invalid-status',
  'missing-stack',
  'unsafe-endpoint',
  'contract-mismatch',
  'unexpected-exit',
  'invalid-acceptance',
  'rootless-podman',
] as const;

export type LocalEvalCode = (typeof LOCAL_EVAL_CODES)[number];
export type LocalEvalCategory = LocalEvalCode | 'unrecognized';

/** The page's failure object for a back-end call. */
export interface LocalEvalError {
  kind: 'local-eval-error';
  category: LocalEvalCategory;
}

export function is_local_eval_error(value: unknown): value is LocalEvalError {
  return (
    value !== null && typeof value === 'object' && (value as LocalEvalError).kind === 'local-eval-error'
  );
}

/** A failure is one of the codes only when its text is exactly one; anything else is unrecognized. */
export function local_eval_error(failure: unknown): LocalEvalError {
  const category =
    typeof failure === 'string' && (LOCAL_EVAL_CODES as readonly string[]).includes(failure)
      ? (failure as LocalEvalCode)
      : 'unrecognized';
  return { kind: 'local-eval-error', category };
}

const CATEGORY_SENTENCES: Record<LocalEvalCode, string> = {
  unavailable: 'This version of Zephlin cannot set up its back end on this computer.',
  unverified: "The back end's software failed its integrity check.",
  cancelled: 'Stopped at your request before it finished.',
  spawn: 'The back end could not start.',
  'unexpected-exit': 'The back end could not start.',
  timeout:
    'The back end took too long to start, so Zephlin stopped waiting. What it already downloaded is kept, so trying again picks up from there.',
  'invalid-stack': "Zephlin did not understand its back end's reply.",
  'output-limit': "Zephlin did not understand its back end's reply.",
  'invalid-json': "Zephlin did not understand its back end's reply.",
  'unsupported-version': "Zephlin did not understand its back end's reply.",
  'unexpected-command': "Zephlin did not understand its back end's reply.",
  'invalid-status': "Zephlin did not understand its back end's reply.",
  'missing-stack': "Zephlin did not understand its back end's reply.",
  'unsafe-endpoint': "Zephlin did not understand its back end's reply.",
  'contract-mismatch': "Zephlin did not understand its back end's reply.",
  'invalid-acceptance': 'The evaluation agreement could not be accepted.',
  'rootless-podman':
    'The back end needs Podman in rootful mode. Stop your Podman machine, run podman machine set --rootful, then start it again.',
};

export function category_sentence(category: LocalEvalCode): string {
  return CATEGORY_SENTENCES[category];
}

const REASON_SENTENCES: Record<string, string> = {
  'authentication-required': 'Sign in to Quorvantis.',
  'eula-acceptance-required': '',
  'eula-unavailable': 'The license agreement could not be shown.',
  'eula-declined': 'The license agreement was declined.',
  'release-unavailable': 'The back end is not available on this computer or release.',
  'feature-disabled': 'The back end is not available on this computer or release.',
  'unsupported-platform': 'The back end is not available on this computer or release.',
  'incompatible-release': 'The back end is not available on this computer or release.',
  'update-recovery-required': 'The back end is not available on this computer or release.',
  'unsupported-engine': "The back end cannot run on this computer's current setup.",
  'docker-unavailable': 'The back end cannot start until the software it runs on is running.',
  'port-unavailable': 'A port the back end needs is in use.',
  'local-command-busy': 'The back end is still running another command.',
  'local-command-failed': 'The back end could not start.',
  unrecognized: 'The back end could not start.',
  'confirmation-required': 'The back end asked for a confirmation Zephlin cannot give.',
  'dashboard-unavailable': 'The back end is not responding yet.',
  'browser-open-failed': 'Your browser did not open.',
};

/** A reason outside the table reads as `unrecognized`. */
export function known_reason(reason: string): string {
  return Object.prototype.hasOwnProperty.call(REASON_SENTENCES, reason) ? reason : 'unrecognized';
}

export function reason_sentence(reason: string): string {
  return REASON_SENTENCES[known_reason(reason)] as string;
}

export type VerdictState = 'ready' | 'unknown' | 'blocked';

export interface Verdict {
  state: VerdictState;
  said: string;
  /** Set for a stopped back end, which the page may start. */
  startable?: true;
}

export type VerdictInput = null | { category: LocalEvalCode } | LocalEvalResult;

export const NOT_CHECKED = 'The back end has not been checked yet.';
export const NOT_REPORTED = 'The back end started and has not said yet whether it is ready.';

/** Only rule 3 makes a back end ready: a completed answer whose readiness is `ready`. */
export function is_ready(answer: LocalEvalResult): boolean {
  return answer.outcome === 'completed' && answer.readiness === 'ready';
}

export function verdict(input: VerdictInput): Verdict {
  if (input === null) return { state: 'unknown', said: NOT_CHECKED };
  if ('category' in input) return { state: 'blocked', said: category_sentence(input.category) };
  if (is_ready(input)) return { state: 'ready', said: 'The back end is ready.' };
  if (input.reason !== null && input.reason !== undefined) {
    return { state: 'blocked', said: reason_sentence(input.reason) };
  }
  if (input.outcome !== 'completed') return { state: 'blocked', said: 'The back end could not start.' };
  switch (input.readiness) {
    case 'starting':
      return { state: 'unknown', said: 'The back end is starting.' };
    case 'stopped':
      return { state: 'blocked', said: 'The back end is stopped.', startable: true };
    case 'degraded':
      return { state: 'blocked', said: 'The back end is running but not healthy.' };
    default:
      return { state: 'unknown', said: NOT_REPORTED };
  }
}

export const CONNECT_CONFLICTED =
  'Settings the back end wrote for Zephlin were changed since. Zephlin did not connect.';

/** The sentence of a connect answer that did not connect; null when it connected. */
export function connect_failure_text(answer: ConnectAnswer): string | null {
  if (answer.conflicted) return CONNECT_CONFLICTED;
  if (answer.outcome === 'completed') return null;
  return verdict({
    outcome: answer.outcome,
    reason: answer.reason,
    stack: answer.stack,
    readiness: 'unknown',
    updateTo: null,
  }).said;
}

export const UNRECOGNIZED_ANSWER = "Zephlin did not understand its back end's answer.";
