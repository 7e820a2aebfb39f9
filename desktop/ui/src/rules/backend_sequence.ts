// The back-end sequence: set up, connect, wait and start, run in order before Zephlin itself starts.
// Every run takes a new generation; answers and delays of an older generation change nothing. The
// panels that ask the user to sign in or accept the agreement belong to the screens built on this.

import {
  cancel_local_eval,
  connect_local_eval,
  run_local_eval,
  set_up_local_eval,
  type Attempt,
} from './backend_calls';
import type { Ipc } from './ipc';
import { failure_as_problem } from './problem';
import type { LocalEvalResult, Problem, UiStep } from './records';
import { Store } from './store';
import {
  category_sentence,
  connect_failure_text,
  is_local_eval_error,
  is_ready,
  UNRECOGNIZED_ANSWER,
  verdict,
} from './verdict';

export type Stage = 'setup' | 'connect' | 'wait' | 'start';
const STAGES: readonly Stage[] = ['setup', 'connect', 'wait', 'start'];

export const POLL_DELAYS_MS: readonly number[] = [2_000, 4_000, 8_000, ...Array<number>(12).fill(15_000)];

export const STAGE_ROWS: Record<Stage, string> = {
  setup: 'Setting up Zephlin',
  connect: 'Connecting Zephlin',
  wait: 'Waiting for the back end',
  start: 'Starting Zephlin',
};
export const UPDATE_ROW = 'Updating the back end';

export const NOT_READY_IN_TIME = 'The back end did not report ready in time.';
export const DID_NOT_START = 'Zephlin did not start.';
export const STOPPED_AT_REQUEST = 'Stopped at your request before it finished.';

export type StartAnswer = 'started' | 'deferred' | 'failed';

export interface Addresses {
  apiUrl: string;
  gatewayWsUrl: string;
}

/** What the sequence reads from the flow, afresh at each use. */
export interface SequenceInputs {
  root(): string;
  stack(): string | null;
  connected(): boolean;
  start(addresses: Addresses): Promise<StartAnswer>;
  recorded(stack: string, connected: boolean): void;
}

export interface SequenceState {
  at: Stage | null;
  running: boolean;
  since: number | null;
  blocked: { said: string; reason: string | null } | null;
  problem: Problem | null;
  refused: string | null;
  detail: string | null;
  updateFailed: string | null;
}

const INITIAL: SequenceState = {
  at: null,
  running: false,
  since: null,
  blocked: null,
  problem: null,
  refused: null,
  detail: null,
  updateFailed: null,
};

export function sequence_stopped(s: SequenceState): boolean {
  return !s.running && s.at !== null && (s.blocked !== null || s.problem !== null);
}

/** Stopped only until the user signs in or accepts the agreement: a request, not a failure. */
export function waits_for_user(s: SequenceState): boolean {
  const reason = s.blocked?.reason;
  return sequence_stopped(s) && (reason === 'authentication-required' || reason === 'eula-acceptance-required');
}

/**
 * One row per stage reached, and the failed update row after the wait row. A stage that waits for
 * the user is neither failed nor done.
 */
export function sequence_rows(s: SequenceState): UiStep[] {
  if (s.at === null) return [];
  const stopped = sequence_stopped(s);
  const rows: UiStep[] = [];
  for (const stage of STAGES.slice(0, STAGES.indexOf(s.at) + 1)) {
    const label = STAGE_ROWS[stage];
    if (stage !== s.at) rows.push({ step: label, ok: true, running: false, detail: '' });
    else if (s.running) rows.push({ step: label, ok: true, running: true, detail: s.detail ?? '', ...(s.since !== null ? { since: s.since } : {}) });
    else if (waits_for_user(s)) rows.push({ step: label, ok: false, running: false, waiting: true, detail: s.blocked?.said ?? '' });
    else if (stopped) rows.push({ step: label, ok: false, running: false, detail: s.blocked?.said ?? '' });
    else rows.push({ step: label, ok: true, running: false, detail: '' });
    if (stage === 'wait' && s.updateFailed !== null) {
      rows.push({ step: UPDATE_ROW, ok: false, running: false, detail: s.updateFailed });
    }
  }
  return rows;
}

// A run ends with no words (the generation moved on), quietly, or with a sentence and a reason.
class Halt {
  constructor(
    readonly said: string | null,
    readonly reason: string | null = null,
  ) {}
}

export class BackendSequence extends Store<SequenceState> {
  #generation = 0;
  #in_flight: string | null = null;
  #end_delay: (() => void) | null = null;
  #start_timer: ReturnType<typeof setTimeout> | null = null;
  #addresses: Addresses | null = null;
  #start_requested = false;
  #accepted: string | null = null;

  constructor(
    private readonly ipc: Ipc,
    private readonly inputs: SequenceInputs,
  ) {
    super({ ...INITIAL });
  }

  get start_requested(): boolean {
    return this.#start_requested;
  }

  #entry_stage(): Stage {
    return this.inputs.stack() !== null && this.inputs.connected() ? 'wait' : 'setup';
  }

  #abort(): void {
    this.#generation += 1;
    this.#end_delay?.();
    this.#end_delay = null;
    if (this.#start_timer !== null) clearTimeout(this.#start_timer);
    this.#start_timer = null;
    if (this.#in_flight !== null) {
      const attempt = this.#in_flight;
      this.#in_flight = null;
      cancel_local_eval(this.ipc, attempt);
    }
  }

  prepare(): void {
    if (!this.state.running) void this.#run(this.#entry_stage());
  }

  start(): void {
    this.#start_requested = true;
    if (this.state.running || this.state.blocked !== null || this.state.problem !== null) return;
    this.set({ running: true });
    const from = this.state.at === 'wait' ? 'start' : this.#entry_stage();
    this.#start_timer = setTimeout(() => {
      this.#start_timer = null;
      void this.#run(from);
    }, 0);
  }

  retry(): void {
    if (this.state.at !== null) void this.#run(this.state.at);
  }

  accept_terms(version: string): void {
    this.#accepted = version;
    this.retry();
  }

  cancel(): void {
    this.#abort();
    this.set({
      running: false,
      ...(this.state.at !== null ? { blocked: { said: STOPPED_AT_REQUEST, reason: null } } : {}),
    });
  }

  reset(): void {
    this.#abort();
    this.#start_requested = false;
    this.#addresses = null;
    this.set({ ...INITIAL });
  }

  dispose(): void {
    this.#abort();
  }

  /** Awaits a call of generation G; a failure while G is current stops the run with its words. */
  async #await<T>(generation: number, call: Attempt<T>): Promise<T> {
    this.#in_flight = call.attempt;
    try {
      const answer = await call.answer;
      if (generation !== this.#generation) throw new Halt(null);
      return answer;
    } catch (failure) {
      if (failure instanceof Halt) throw failure;
      if (generation !== this.#generation) throw new Halt(null);
      if (is_local_eval_error(failure)) {
        if (failure.category === 'unrecognized') this.set({ problem: { said: UNRECOGNIZED_ANSWER } });
        else throw new Halt(category_sentence(failure.category));
      } else {
        this.set({ problem: failure_as_problem(failure) });
      }
      throw new Halt('');
    } finally {
      if (this.#in_flight === call.attempt) this.#in_flight = null;
    }
  }

  #delay(generation: number, ms: number): Promise<void> {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.#end_delay = null;
        resolve();
      }, ms);
      this.#end_delay = () => {
        clearTimeout(timer);
        reject(new Halt(null));
      };
      if (generation !== this.#generation) this.#end_delay();
    });
  }

  async #run(from: Stage): Promise<void> {
    this.#abort();
    const generation = this.#generation;
    this.set({ blocked: null, problem: null, detail: null, updateFailed: null });
    const root = this.inputs.root();
    let stack = this.inputs.stack();
    let outcome: Halt = new Halt(null);
    try {
      for (const stage of STAGES.slice(STAGES.indexOf(from))) {
        if (generation !== this.#generation) return;
        if (stage === 'start' && !this.#start_requested) break;
        this.set({ at: stage, running: true, since: Date.now() });
        if (stage === 'setup') {
          const accepted = this.#accepted;
          const answer = await this.#await(generation, set_up_local_eval(this.ipc, root, accepted));
          this.set({ refused: answer.reason === 'eula-acceptance-required' ? accepted : null });
          if (answer.outcome !== 'completed') throw new Halt(verdict(answer).said, answer.reason);
          if (!answer.stack) throw new Halt(category_sentence('missing-stack'));
          this.#accepted = null;
          stack = answer.stack.id;
          this.inputs.recorded(stack, false);
        } else if (stage === 'connect') {
          const answer = await this.#await(generation, connect_local_eval(this.ipc, root));
          const failed = connect_failure_text(answer);
          if (failed !== null) throw new Halt(failed, answer.reason);
          stack = answer.stack?.id ?? stack;
          if (!stack) throw new Halt(category_sentence('missing-stack'));
          this.inputs.recorded(stack, true);
        } else if (stage === 'wait') {
          if (!stack) throw new Halt(category_sentence('missing-stack'));
          this.#addresses = await this.#wait_for_ready(generation, stack);
        } else {
          if (this.#addresses === null) {
            void this.#run('wait');
            return;
          }
          const answer = await this.inputs.start(this.#addresses);
          if (generation !== this.#generation) return;
          if (answer === 'failed') throw new Halt(DID_NOT_START);
          this.#start_requested = false;
          if (answer === 'deferred') break;
        }
      }
    } catch (failure) {
      if (!(failure instanceof Halt)) throw failure;
      outcome = failure;
    }
    if (generation !== this.#generation) return;
    // A reason stops the sequence even when its sentence is empty (the agreement has none), so the
    // panel that can clear it appears; an empty sentence without a reason is a stop whose Problem
    // is already kept.
    const blocks = outcome.said !== null && (outcome.said !== '' || outcome.reason !== null);
    this.set({
      running: false,
      ...(blocks ? { blocked: { said: outcome.said as string, reason: outcome.reason } } : {}),
    });
  }

  async #wait_for_ready(generation: number, stack: string): Promise<Addresses> {
    let updated = false;
    let started = false;
    for (let pass = 0; ; pass += 1) {
      const answer: LocalEvalResult = await this.#await(generation, run_local_eval(this.ipc, 'status', stack));
      if (answer.updateTo && answer.stack && answer.readiness === 'ready' && !updated) {
        updated = true;
        await this.#update(generation, stack, answer);
        continue;
      }
      if (is_ready(answer)) {
        if (!answer.stack) throw new Halt(category_sentence('missing-stack'));
        return { apiUrl: answer.stack.urls.api, gatewayWsUrl: answer.stack.urls.gateway };
      }
      const judged = verdict(answer);
      if (judged.startable && !started) {
        started = true;
        const start = await this.#await(generation, run_local_eval(this.ipc, 'start', stack));
        if (start.outcome !== 'completed') throw new Halt(verdict(start).said, start.reason);
        continue;
      }
      if (answer.readiness !== 'starting' || judged.state === 'blocked') throw new Halt(judged.said, answer.reason);
      if (pass >= POLL_DELAYS_MS.length) throw new Halt(NOT_READY_IN_TIME);
      await this.#delay(generation, POLL_DELAYS_MS[pass] as number);
    }
  }

  async #update(generation: number, stack: string, answer: LocalEvalResult): Promise<void> {
    const target = answer.updateTo as string;
    this.set({ detail: `Updating the back end to ${target}. Its data stays.` });
    let completed = false;
    const call = run_local_eval(this.ipc, 'update', stack);
    this.#in_flight = call.attempt;
    try {
      completed = (await call.answer).outcome === 'completed';
    } catch {
      completed = false;
    } finally {
      if (this.#in_flight === call.attempt) this.#in_flight = null;
    }
    if (generation !== this.#generation) throw new Halt(null);
    const current = answer.stack?.installedRelease ?? '';
    this.set({
      detail: null,
      updateFailed: completed
        ? null
        : `The back end could not be updated to ${target}, so it stays on ${current}. Zephlin tries again the next time it starts.`,
    });
  }
}
