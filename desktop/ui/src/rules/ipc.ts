// What the page needs of the program: call a command, listen to an event. The rule modules take this
// as a value, so tests hand them a fake and only the bridge module reaches the shell's global.

export type EventHandler = (payload: unknown) => void;

export interface Ipc {
  /** Resolves with the command's JSON answer; rejects with its failure value (a Problem or a text). */
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Registers a listener; resolves to a function that removes it. */
  listen(event: string, handler: EventHandler): Promise<() => void>;
}

/**
 * Listens for as long as the returned stop function is not called. A registration that finishes after
 * the stop is removed at once, so a view that went away never keeps a listener.
 */
export function listen_while(
  ipc: Ipc,
  event: string,
  handler: EventHandler,
  on_registered?: () => void,
): () => void {
  let stopped = false;
  let remove: (() => void) | null = null;
  ipc.listen(event, (payload) => {
    if (!stopped) handler(payload);
  }).then(
    (unlisten) => {
      if (stopped) {
        unlisten();
        return;
      }
      remove = unlisten;
      on_registered?.();
    },
    () => {},
  );
  return () => {
    stopped = true;
    remove?.();
    remove = null;
  };
}
