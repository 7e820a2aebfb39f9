// The app-update banner: when it shows, what its main button reads, and the poll of
// `app_update_offer` (every 5 s, every 0.5 s while an installation started here is under way).

import type { Ipc } from './ipc';
import { failure_as_problem } from './problem';
import type { UpdateOffer } from './records';
import { Store } from './store';

export const OFFER_POLL_MS = 5_000;
export const OFFER_POLL_INSTALLING_MS = 500;

export function offer_poll_interval(installing_here: boolean): number {
  return installing_here ? OFFER_POLL_INSTALLING_MS : OFFER_POLL_MS;
}

/** The version the banner offers, or null when it shows nothing. */
export function offered_version(offer: UpdateOffer | null, dismissed: string | null): string | null {
  const version = offer?.version;
  if (typeof version !== 'string' || version === '') return null;
  return version === dismissed ? null : version;
}

export function installation_runs(offer: UpdateOffer | null, installing_here: boolean): boolean {
  return installing_here || (offer?.installing ?? null) !== null;
}

export function update_button_label(offer: UpdateOffer | null, installing_here: boolean): string {
  if (!installation_runs(offer, installing_here)) return 'Update and restart';
  const progress = offer?.installing ?? null;
  if (progress?.restarting === true) return 'Restarting…';
  if (progress && typeof progress.total === 'number' && progress.total !== 0) {
    const percent = Math.min(100, Math.round((progress.downloaded / progress.total) * 100));
    return `Downloading… ${percent}%`;
  }
  return 'Downloading…';
}

interface BannerState {
  offer: UpdateOffer | null;
  dismissed: string | null;
  installing: boolean;
  error: string | null;
}

export class UpdateBanner extends Store<BannerState> {
  #timer: ReturnType<typeof setTimeout> | null = null;
  #running = false;
  // Each poll carries a turn number: an answer of a poll that a reschedule has replaced still
  // updates the offer, but only the current poll schedules the next one.
  #turn = 0;

  constructor(private readonly ipc: Ipc) {
    super({ offer: null, dismissed: null, installing: false, error: null });
  }

  start(): void {
    if (this.#running) return;
    this.#running = true;
    this.#poll();
  }

  stop(): void {
    this.#running = false;
    this.#turn += 1;
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }

  #poll(): void {
    if (!this.#running) return;
    const turn = ++this.#turn;
    this.ipc.invoke('app_update_offer').then(
      (answer) => {
        if (!this.#running) return;
        if (answer !== null && typeof answer === 'object') this.set({ offer: answer as UpdateOffer });
        if (turn === this.#turn) this.#schedule();
      },
      () => {
        if (this.#running && turn === this.#turn) this.#schedule();
      },
    );
  }

  #schedule(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.#poll();
    }, offer_poll_interval(this.state.installing));
  }

  /** The installation mark changed: drop the pending wait and ask again at once. */
  #mark_installing(installing: boolean): void {
    if (this.state.installing === installing) return;
    this.set({ installing });
    if (!this.#running) return;
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    this.#poll();
  }

  dismiss(): void {
    const version = offered_version(this.state.offer, this.state.dismissed);
    if (version === null) return;
    this.set({ dismissed: version });
    this.ipc.invoke('dismiss_app_update', { version }).catch(() => {});
  }

  install(): void {
    this.set({ error: null });
    this.#mark_installing(true);
    this.ipc.invoke('install_app_update').catch((failure: unknown) => {
      this.#mark_installing(false);
      this.set({ error: `Zephlin could not install the update: ${failure_as_problem(failure).said}` });
    });
  }
}
