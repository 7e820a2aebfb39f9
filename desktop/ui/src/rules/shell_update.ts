// The desktop update panel of the connect screens: check for a signed desktop shell update and, once
// the user acknowledged that Zephlin stops and restarts, install it.

import type { Ipc } from './ipc';
import { failure_as_problem } from './problem';
import type { Problem } from './records';
import { Store } from './store';

export interface ShellUpdateStatus {
  configured: boolean;
  available: boolean;
  version: string | null;
  detail: string;
}

export interface ShellUpdateState {
  working: boolean;
  status: ShellUpdateStatus | null;
  acknowledged: boolean;
  problem: Problem | null;
}

/** The version the panel may install: only a configured, available update with a version. */
export function installable_version(status: ShellUpdateStatus | null): string | null {
  if (status === null || status.configured !== true || status.available !== true) return null;
  return typeof status.version === 'string' && status.version !== '' ? status.version : null;
}

export class ShellUpdatePanel extends Store<ShellUpdateState> {
  #gone = false;

  constructor(
    private readonly ipc: Ipc,
    /** The flow's apply: routes a failure and hands it back. */
    private readonly apply: (version: string) => Promise<Problem | null>,
  ) {
    super({ working: false, status: null, acknowledged: false, problem: null });
  }

  dispose(): void {
    this.#gone = true;
  }

  acknowledge(acknowledged: boolean): void {
    this.set({ acknowledged });
  }

  async check(): Promise<void> {
    if (this.state.working) return;
    this.set({ acknowledged: false, working: true, problem: null });
    try {
      const status = (await this.ipc.invoke('check_shell_update')) as ShellUpdateStatus | null;
      if (!this.#gone) this.set({ status: status !== null && typeof status === 'object' ? status : null });
    } catch (failure) {
      if (!this.#gone) this.set({ problem: failure_as_problem(failure) });
    } finally {
      if (!this.#gone) this.set({ working: false });
    }
  }

  async install(): Promise<void> {
    const version = installable_version(this.state.status);
    if (this.state.working || !this.state.acknowledged || version === null) return;
    this.set({ working: true, problem: null });
    const problem = await this.apply(version);
    if (!this.#gone) this.set({ working: false, problem });
  }
}
