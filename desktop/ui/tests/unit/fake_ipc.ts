// A fake of the program for the models: scripted answers per command (a value, a failure, a function
// of the arguments, or held until the test settles it), a call log, and events the test sends.

import type { EventHandler, Ipc } from '../../src/rules/ipc';

export type Answer =
  | { ok: unknown }
  | { fail: unknown }
  | { hold: true }
  | ((args: Record<string, unknown>) => Promise<unknown> | unknown);

interface Held {
  name: string;
  args: Record<string, unknown>;
  resolve(value: unknown): void;
  reject(value: unknown): void;
}

export class FakeIpc implements Ipc {
  readonly log: Array<{ name: string; args: Record<string, unknown> }> = [];
  readonly held: Held[] = [];
  #answers = new Map<string, Answer[]>();
  #listeners = new Map<string, Set<EventHandler>>();

  constructor(answers: Record<string, Answer | Answer[]> = {}) {
    for (const [name, answer] of Object.entries(answers)) this.answer(name, answer);
  }

  /** Sets the answers of a command; a list is used in turn and its last entry repeats. */
  answer(name: string, answer: Answer | Answer[]): this {
    this.#answers.set(name, Array.isArray(answer) ? [...answer] : [answer]);
    return this;
  }

  invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.log.push({ name, args });
    const list = this.#answers.get(name);
    if (!list) return Promise.reject(`command ${name} not found`);
    const answer = (list.length > 1 ? list.shift() : list[0]) as Answer;
    if (typeof answer === 'function') {
      try {
        return Promise.resolve(answer(args));
      } catch (error) {
        return Promise.reject(error);
      }
    }
    if ('hold' in answer) return new Promise((resolve, reject) => this.held.push({ name, args, resolve, reject }));
    if ('fail' in answer) return Promise.reject(answer.fail);
    return Promise.resolve(structuredClone(answer.ok));
  }

  async listen(event: string, handler: EventHandler): Promise<() => void> {
    const set = this.#listeners.get(event) ?? new Set();
    this.#listeners.set(event, set);
    set.add(handler);
    return () => set.delete(handler);
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.#listeners.get(event) ?? []) handler(payload);
  }

  listening(event: string): number {
    return this.#listeners.get(event)?.size ?? 0;
  }

  calls(name: string): Array<Record<string, unknown>> {
    return this.log.filter((call) => call.name === name).map((call) => call.args);
  }

  names(): string[] {
    return this.log.map((call) => call.name);
  }

  /** Settles the oldest held call of a command. */
  settle(name: string, outcome: { ok: unknown } | { fail: unknown }): Record<string, unknown> {
    const at = this.held.findIndex((entry) => entry.name === name);
    if (at < 0) throw new Error(`no held call of ${name}`);
    const [entry] = this.held.splice(at, 1) as [Held];
    if ('ok' in outcome) entry.resolve(outcome.ok);
    else entry.reject(outcome.fail);
    return entry.args;
  }
}

/** Lets every pending promise callback run (answers are settled through microtasks). */
export async function flush(): Promise<void> {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
}
