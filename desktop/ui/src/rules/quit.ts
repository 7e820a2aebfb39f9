// The quit-progress watch: the latest QuitProgress seen, from `quit:progress` events and, when asked,
// one `quit_status` read. Values are ordered by `seq` alone, so a late answer or a repeated event
// never moves the shown state backwards.

import { listen_while, type Ipc } from './ipc';
import type { QuitProgress } from './records';
import { Store } from './store';

/** Whether an offered value replaces the held one. */
export function takes_quit_progress(held: QuitProgress | null, offered: unknown): offered is QuitProgress {
  if (!is_quit_progress(offered)) return false;
  return held === null || held.seq < offered.seq;
}

function is_quit_progress(value: unknown): value is QuitProgress {
  if (value === null || typeof value !== 'object') return false;
  const progress = value as QuitProgress;
  return typeof progress.seq === 'number' && Array.isArray(progress.steps);
}

export class QuitWatch extends Store<{ progress: QuitProgress | null }> {
  #stopped = true;
  #unlisten: (() => void) | null = null;

  constructor(private readonly ipc: Ipc) {
    super({ progress: null });
  }

  start(fetch: boolean): void {
    if (!this.#stopped) return;
    this.#stopped = false;
    this.#unlisten = listen_while(
      this.ipc,
      'quit:progress',
      (payload) => this.offer(payload),
      fetch
        ? () => {
            this.ipc.invoke('quit_status').then(
              (answer) => this.offer(answer),
              () => {},
            );
          }
        : undefined,
    );
  }

  offer(value: unknown): void {
    if (this.#stopped) return;
    if (takes_quit_progress(this.state.progress, value)) this.set({ progress: value });
  }

  stop(): void {
    this.#stopped = true;
    this.#unlisten?.();
    this.#unlisten = null;
  }
}

/** The shutdown sheet's lead text. */
export function shutdown_lead(progress: QuitProgress | null): string {
  const failed = (progress?.steps ?? []).some((step) => step.ok === false);
  return failed
    ? 'Part of it could not be stopped. Zephlin says what happened the next time it opens.'
    : 'Zephlin is stopping what it started on this computer, then it closes.';
}
