// The status view's model: what the status window reads, how it names and totals the parts, its
// actions and their messages, the 5-second read while the page is visible, and the diagnostics text.

import { run_local_eval } from './backend_calls';
import { format_memory } from './format';
import type { Ipc } from './ipc';
import type { DesktopStatus, ProcessMemory, StackReadiness } from './records';
import { Store } from './store';

export const STATUS_POLL_MS = 5_000;
export const RESTART_PAUSE_MS = 3_000;
export const COPIED_MS = 2_000;
// After its command returns, a stop from here waits (reading every second) until the stack's
// containers are gone; the limit keeps a container that outlives its stop from holding the view.
export const STOP_SETTLE_POLL_MS = 1_000;
export const STOP_SETTLE_LIMIT_MS = 120_000;

const APP_PARTS: ReadonlyArray<readonly [RegExp, string]> = [
  [/(^|-)spire-/, 'Other part'],
  [/(^|-)server-\d+$/, 'Front end and Bots'],
  [/(^|-)worker-\d+$/, 'Background jobs'],
  [/(^|-)postgres-\d+$/, 'Database'],
  [/(^|-)migrate-\d+$/, 'Database setup'],
  [/(^|-)supervisor-\d+$/, 'Bot computer manager'],
  [/(^|-)(agent-)?computer(-|$)/, 'Bot computer'],
  [/(^|-)agent-[a-z0-9-]+-\d+$/, 'Bot'],
];

const BACKEND_PARTS: ReadonlyArray<readonly [RegExp, string]> = [
  [/^k3d-.+-server-\d+$/, 'Conversations, memory and learning'],
];

export type Section = 'app' | 'backend';

/** The first pattern that matches names the part; none gives "Other part". */
export function part_label(name: string, section: Section): string {
  const rules = section === 'app' ? APP_PARTS : BACKEND_PARTS;
  for (const [pattern, label] of rules) if (pattern.test(name)) return label;
  return 'Other part';
}

/** The sum of the parts that have a figure; null when none has one. */
export function memory_total(parts: readonly ProcessMemory[]): number | null {
  let total: number | null = null;
  for (const part of parts) {
    if (typeof part.memoryBytes === 'number') total = (total ?? 0) + part.memoryBytes;
  }
  return total;
}

const READINESS_LABELS: Record<StackReadiness, string> = {
  ready: 'Ready',
  starting: 'Starting',
  stopped: 'Stopped',
  degraded: 'Not fully working',
  unknown: 'Running',
};

export function readiness_label(readiness: StackReadiness | null): string {
  return (readiness !== null && READINESS_LABELS[readiness]) || 'Running';
}

/** The back end is shown running when it has a container and has not said it is stopped. */
export function backend_shown_running(status: DesktopStatus, readiness: StackReadiness | null): boolean {
  return status.intelligenceContainers.length > 0 && readiness !== 'stopped';
}

/** A chip with the total memory appended when the section runs and has a total. */
export function chip_text(label: string, running: boolean, parts: readonly ProcessMemory[]): string {
  const total = running ? memory_total(parts) : null;
  return total === null ? label : `${label} · ${format_memory(total)}`;
}

export type ActionKey =
  | 'zephlin-restart'
  | 'zephlin-stop'
  | 'intelligence-restart'
  | 'intelligence-stop'
  | 'intelligence-start';

export const ACTION_BUSY_TEXT: Record<ActionKey, string> = {
  'zephlin-restart': 'Restarting Zephlin…',
  'zephlin-stop': 'Stopping Zephlin…',
  'intelligence-restart': 'Restarting the back end…',
  'intelligence-stop': 'Stopping the back end…',
  'intelligence-start': 'Starting the back end…',
};

/** "Stopping the back end did not finish. Try again." */
export function action_failure_message(action: ActionKey): string {
  return `${ACTION_BUSY_TEXT[action].replace(/…$/, '')} did not finish. Try again.`;
}

/** The server no longer answers but the stack's containers are still listed: a stop is under way. */
export function app_going_down(status: DesktopStatus): boolean {
  return !status.zephlinRunning && status.containers.length > 0;
}

export const STATUS_READ_FAILED = 'Zephlin could not read its status. Try Refresh.';

function parts_text(parts: readonly ProcessMemory[]): string {
  if (parts.length === 0) return 'none';
  return parts
    .map((part) => `${part.name} ${typeof part.memoryBytes === 'number' ? format_memory(part.memoryBytes) : '?'}`)
    .join(', ');
}

/** The plain-text facts that "Copy diagnostics" puts on the clipboard. */
export function diagnostics_text(status: DesktopStatus, readiness: StackReadiness | null): string {
  const lines = [
    `Zephlin Desktop ${status.version} (${status.build})`,
    `Installed in ${status.root}${status.appPort !== null && status.appPort !== undefined ? `, app on port ${status.appPort}` : ''}`,
    `Container engine: ${status.engine ?? 'not answering'}`,
    `Zephlin: ${status.zephlinRunning ? 'running' : 'stopped'}`,
    `  processes: ${parts_text(status.processes)}`,
    `  containers: ${parts_text(status.containers)}`,
  ];
  if (status.intelligenceStack !== null && status.intelligenceStack !== undefined) {
    lines.push(`Back end: ${status.intelligenceStack}, ${readiness ?? 'not checked'}`);
    lines.push(`  containers: ${parts_text(status.intelligenceContainers)}`);
  } else {
    lines.push('Back end: not on this computer');
  }
  return lines.join('\n');
}

export interface StatusState {
  status: DesktopStatus | null;
  readiness: StackReadiness | null;
  action: ActionKey | null;
  message: string | null;
  copied: boolean;
  stack: string | null;
  /** The app is being taken down (by a stop from here or elsewhere): shown running, with the busy line. */
  stopping: boolean;
}

export interface StatusHost {
  /** Whether the page is shown now; a hidden page skips the periodic read. */
  visible(): boolean;
  write_clipboard(text: string): Promise<void>;
}

export class StatusModel extends Store<StatusState> {
  #poll: ReturnType<typeof setInterval> | null = null;
  #copied_timer: ReturnType<typeof setTimeout> | null = null;
  #shown = false;
  // When the app was first read going down after it ran (or while a stop from here ran).
  #down_since: number | null = null;

  constructor(
    private readonly ipc: Ipc,
    private readonly host: StatusHost,
  ) {
    super({ status: null, readiness: null, action: null, message: null, copied: false, stack: null, stopping: false });
  }

  /** The view appeared: one refresh, then a status read every 5 s while the page is visible. */
  show(): void {
    if (this.#shown) return;
    this.#shown = true;
    void this.refresh();
    this.#poll = setInterval(() => {
      if (this.host.visible()) void this.read_status();
    }, STATUS_POLL_MS);
  }

  hide(): void {
    this.#shown = false;
    if (this.#poll !== null) clearInterval(this.#poll);
    if (this.#copied_timer !== null) clearTimeout(this.#copied_timer);
    this.#poll = null;
    this.#copied_timer = null;
  }

  /** The page became visible again: a full refresh. */
  visibility_changed(): void {
    if (this.#shown && this.host.visible()) void this.refresh();
  }

  async read_status(): Promise<void> {
    try {
      const status = (await this.ipc.invoke('desktop_status')) as DesktopStatus;
      if (!this.#shown) return;
      this.set({ status, stack: status.intelligenceStack ?? null, stopping: this.#stopping(status) });
    } catch {
      if (this.#shown) this.set({ message: STATUS_READ_FAILED });
    }
  }

  // A stop started anywhere first shows as the server going quiet while its containers still run.
  #stopping(status: DesktopStatus): boolean {
    if (!app_going_down(status)) {
      this.#down_since = null;
      return false;
    }
    const now = Date.now();
    if (this.#down_since === null) {
      const was_running = this.state.status?.zephlinRunning === true || this.state.action === 'zephlin-stop';
      if (!was_running) return false;
      this.#down_since = now;
    }
    return now - this.#down_since < STOP_SETTLE_LIMIT_MS;
  }

  /** Reads until the stack's containers are gone, within the limit. */
  async #until_taken_down(): Promise<void> {
    const started = Date.now();
    for (;;) {
      await this.read_status();
      const status = this.state.status;
      if (!this.#shown || (status !== null && status.containers.length === 0)) return;
      if (Date.now() - started >= STOP_SETTLE_LIMIT_MS) return;
      await new Promise((resolve) => setTimeout(resolve, STOP_SETTLE_POLL_MS));
    }
  }

  async read_backend(): Promise<void> {
    const stack = this.state.stack;
    if (stack === null) {
      this.set({ readiness: null });
      return;
    }
    try {
      const answer = await run_local_eval(this.ipc, 'status', stack).answer;
      if (this.#shown) this.set({ readiness: answer.readiness ?? null });
    } catch {
      if (this.#shown) this.set({ readiness: null });
    }
  }

  /** Clears the message (unless an action just set one), reads the status, then the back end. */
  async refresh(clear_message = true): Promise<void> {
    if (clear_message) this.set({ message: null });
    await this.read_status();
    await this.read_backend();
  }

  async #backend_action(action: 'start' | 'stop'): Promise<void> {
    const stack = this.state.stack;
    if (stack === null) return;
    const answer = await run_local_eval(this.ipc, action, stack).answer;
    if (answer.outcome !== 'completed') throw new Error(`the back end answered ${answer.outcome}`);
  }

  async #perform(action: ActionKey): Promise<void> {
    switch (action) {
      case 'zephlin-restart':
        await this.ipc.invoke('restart_zephlin');
        await new Promise((resolve) => setTimeout(resolve, RESTART_PAUSE_MS));
        return;
      case 'zephlin-stop':
        await this.ipc.invoke('stop_zephlin_from_status');
        await this.#until_taken_down();
        return;
      case 'intelligence-restart':
        await this.#backend_action('stop');
        await this.#backend_action('start');
        return;
      case 'intelligence-stop':
        await this.#backend_action('stop');
        return;
      case 'intelligence-start':
        await this.#backend_action('start');
        return;
    }
  }

  async run_action(action: ActionKey): Promise<void> {
    if (this.state.action !== null) return;
    this.set({ action, message: null });
    try {
      await this.#perform(action);
    } catch {
      this.set({ message: action_failure_message(action) });
    }
    this.set({ action: null });
    // The message was cleared when the action began, so whatever is there now is the action's own.
    await this.refresh(false);
  }

  async copy_diagnostics(): Promise<void> {
    const status = this.state.status;
    if (status === null) return;
    try {
      await this.host.write_clipboard(diagnostics_text(status, this.state.readiness));
    } catch {
      return;
    }
    this.set({ copied: true });
    if (this.#copied_timer !== null) clearTimeout(this.#copied_timer);
    this.#copied_timer = setTimeout(() => {
      this.#copied_timer = null;
      this.set({ copied: false });
    }, COPIED_MS);
  }
}
