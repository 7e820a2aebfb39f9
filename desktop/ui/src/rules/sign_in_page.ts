// The sign-in waiting panel's poll: while a maker-account sign-in runs, ask for its page (the code to
// check and the address to open) at once and again 500 ms after each answer or failure, until stopped.

import { quorvantis_sign_in_page } from './backend_calls';
import type { Ipc } from './ipc';
import type { SignInPage } from './records';
import { Store } from './store';

export const SIGN_IN_PAGE_POLL_MS = 500;

export class SignInPagePoll extends Store<{ page: SignInPage | null }> {
  #timer: ReturnType<typeof setTimeout> | null = null;
  #stopped = false;

  constructor(
    private readonly ipc: Ipc,
    private readonly attempt: string,
  ) {
    super({ page: null });
  }

  start(): void {
    this.#stopped = false;
    this.#ask();
  }

  stop(): void {
    this.#stopped = true;
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }

  #ask(): void {
    if (this.#stopped) return;
    quorvantis_sign_in_page(this.ipc, this.attempt)
      .then(
        (page) => {
          if (this.#stopped) return;
          if (page !== null && typeof page === 'object' && typeof page.url === 'string') this.set({ page });
        },
        () => {},
      )
      .finally(() => {
        if (this.#stopped) return;
        this.#timer = setTimeout(() => {
          this.#timer = null;
          this.#ask();
        }, SIGN_IN_PAGE_POLL_MS);
      });
  }
}
