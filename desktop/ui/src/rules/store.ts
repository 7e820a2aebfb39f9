// A small observable value: the framework-free models keep their state here and the components
// subscribe to it.

export type Listener = () => void;

export class Store<S extends object> {
  #state: S;
  #listeners = new Set<Listener>();

  constructor(initial: S) {
    this.#state = initial;
  }

  get state(): S {
    return this.#state;
  }

  protected set(patch: Partial<S>): void {
    this.#state = { ...this.#state, ...patch };
    this.changed();
  }

  /** For states that are one of several shapes: the new state replaces the old one whole. */
  protected replace(next: S): void {
    this.#state = next;
    this.changed();
  }

  /** Called after every change; models that react to their own state override it. */
  protected changed(): void {
    for (const listener of [...this.#listeners]) listener();
  }

  subscribe(listener: Listener): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }
}
