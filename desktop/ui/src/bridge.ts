// The one place the page touches the shell: the injected `window.__ZEPHLIN_IPC__`. Everything else in
// the interface receives the `Ipc` value made here, so nothing else reads a global.

import type { EventHandler, Ipc } from './rules/ipc';

interface InjectedIpc {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (message: unknown) => void): Promise<number | string>;
  unlisten(event: string, id: number | string): unknown;
  channel(on_message: (message: unknown) => void): unknown;
}

function injected(): InjectedIpc | null {
  const ipc = (window as unknown as { __ZEPHLIN_IPC__?: InjectedIpc }).__ZEPHLIN_IPC__;
  return ipc && typeof ipc.invoke === 'function' ? ipc : null;
}

const NO_BRIDGE = 'This page was opened outside Zephlin, so it cannot reach the program.';

// The shell hands a listener the payload itself; a handler built on an event envelope
// ({event, id, payload}) would see the same payload, so both are read the same way.
function payload_of(event: string, message: unknown): unknown {
  if (message !== null && typeof message === 'object' && 'payload' in message && 'event' in message) {
    const envelope = message as { event: unknown; payload: unknown };
    if (envelope.event === event) return envelope.payload;
  }
  return message;
}

export function invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const ipc = injected();
  if (!ipc) return Promise.reject(NO_BRIDGE);
  try {
    return Promise.resolve(ipc.invoke(name, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

export async function listen(event: string, handler: EventHandler): Promise<() => void> {
  const ipc = injected();
  if (!ipc) throw NO_BRIDGE;
  const id = await ipc.listen(event, (message) => handler(payload_of(event, message)));
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    try {
      Promise.resolve(ipc.unlisten(event, id)).catch(() => {});
    } catch {
      // A listener the shell already dropped needs no removal.
    }
  };
}

/** Opens an outside address in the default browser; the shell's scope allows http and https only. */
export function open_url(url: string): Promise<unknown> {
  return invoke('plugin:opener|open_url', { url });
}

export const bridge: Ipc = { invoke, listen };
