// Subscribes a component to a framework-free model so it re-renders on each change.

import { useLayoutEffect, useReducer } from 'preact/hooks';

export function use_store<S>(store: { readonly state: S; subscribe(listener: () => void): () => void }): S {
  const [, bump] = useReducer((n: number, _: void) => n + 1, 0);
  // Subscribed during commit, so no change between render and a later paint is missed.
  useLayoutEffect(() => store.subscribe(() => bump()), [store]);
  return store.state;
}
