// The setup flow's model: its state, the start-up decision, routing of failures back to the step that
// can fix them, the installation run, the start of Zephlin, and the rules that react to the state
// (reinstall, prepare when ready, auto-start, the back-end offer, clearing the install problem and the
// viewed-step event). The screens read `state` and call the operations; they hold no rules themselves.

import {
  BackendSequence,
  sequence_stopped,
  type Addresses,
  type SequenceInputs,
  type SequenceState,
  type StartAnswer,
} from './backend_sequence';
import {
  auto_start_due,
  default_harness,
  engine_step_finished,
  harness_of,
  install_key,
  installation_complete,
  is_complete_choice,
  model_chosen_event,
  NO_SAVED_VALUES,
  saved_model_choice,
  viewed_step,
  without_saved_keys,
  type InstallRecord,
  type SavedValues,
  type Step,
} from './flow_rules';
import { listen_while, type Ipc } from './ipc';
import { failure_as_problem } from './problem';
import { QuitWatch } from './quit';
import type {
  Blocker,
  ChosenModel,
  HarnessChoice,
  Problem,
  QuitProgress,
  SavedSetup,
  UiStep,
  UpgradeOutcome,
} from './records';
import { close_running, is_setup_step, upsert_step } from './steps';
import { Store } from './store';

export type RunningFailure = 'stop' | 'show' | null;

export interface FlowState {
  step: Step;
  loading: boolean;
  restart_pending: boolean;
  blocker: Blocker | null;
  instruction: string;
  windows_problem: Problem | null;
  root: string;
  harness: HarnessChoice;
  chosen_model: ChosenModel | null;
  saved_values: SavedValues;
  /** Why the saved AI connection of the root could not be read; said on the AI step until a start saves a new one. */
  saved_problem: Problem | null;
  backend_stack: string | null;
  backend_connected: boolean;
  install_record: InstallRecord | null;
  launched_key: string | null;
  progress: UiStep[];
  busy: boolean;
  running: boolean;
  install_problem: Problem | null;
  flow_problem: Problem | null;
  backend_stop_problem: Problem | null;
  notice: Problem | null;
  reconnecting: boolean;
  auto_start_allowed: boolean;
  stopped_by_user: boolean;
  had_last_failure: boolean;
  prepare_when_ready: boolean;
  reinstall_requested: boolean;
  reinstalled_for_start: boolean;
  start_after_reinstall: boolean;
  stopping: boolean;
  showing: boolean;
  /**
   * What failed while Zephlin runs, so the running screen's heading says so: the last Stop (also
   * while it is tried again), or showing the web app. None for anything else.
   */
  running_failure: RunningFailure;
  quit: QuitProgress | null;
}

function initial_state(): FlowState {
  return {
    step: 'welcome',
    loading: true,
    restart_pending: false,
    blocker: null,
    instruction: '',
    windows_problem: null,
    root: '',
    harness: default_harness(),
    chosen_model: null,
    saved_values: NO_SAVED_VALUES,
    saved_problem: null,
    backend_stack: null,
    backend_connected: false,
    install_record: null,
    launched_key: null,
    progress: [],
    busy: false,
    running: false,
    install_problem: null,
    flow_problem: null,
    backend_stop_problem: null,
    notice: null,
    reconnecting: false,
    auto_start_allowed: false,
    stopped_by_user: false,
    had_last_failure: false,
    prepare_when_ready: false,
    reinstall_requested: false,
    reinstalled_for_start: false,
    start_after_reinstall: false,
    stopping: false,
    showing: false,
    running_failure: null,
    quit: null,
  };
}

export const ENGINE_CHECK_DETAIL = 'Checking the software Zephlin needs.';

// Derived values the screens and the rules share.
export function current_install_key(s: FlowState): string {
  return install_key(s.root, s.harness);
}
export function is_installation_complete(s: FlowState): boolean {
  return installation_complete(s.install_record, current_install_key(s));
}
export function is_returning(s: FlowState): boolean {
  return s.launched_key !== null && s.launched_key === current_install_key(s);
}
export function shown_problem(s: FlowState): Problem | null {
  return s.install_problem ?? s.flow_problem ?? s.backend_stop_problem;
}

export const BACKEND_STOP_PREFIX = 'Back end stop failed: ';
export const STOPPED_BUT_NOT_BACKEND = 'Zephlin stopped, but could not stop its back end.';

export type StopVerdict = { stopped: true; backend_problem: Problem | null } | { stopped: false; problem: Problem };

/**
 * How a Stop ended. A text failure is split into lines; when every line is the back end's, Zephlin
 * itself stopped and only the back end's lines are reported. Anything else is a failed stop.
 */
export function stop_verdict(failure: unknown): StopVerdict {
  if (typeof failure === 'string') {
    const lines = failure.split(/\r?\n/u).filter((line) => line !== '');
    if (lines.length > 0 && lines.every((line) => line.startsWith(BACKEND_STOP_PREFIX))) {
      return { stopped: true, backend_problem: { said: STOPPED_BUT_NOT_BACKEND, detail: lines.join('\n') } };
    }
  }
  return { stopped: false, problem: failure_as_problem(failure) };
}

/** The leftover data a failed start offers to delete. */
export interface LeftoverOffer {
  volumes: string[];
  containers: string[];
  database: boolean;
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : [];
}

export function leftover_offer(problem: Problem | null): LeftoverOffer {
  if (problem === null) return { volumes: [], containers: [], database: false };
  const listed = texts(problem.leftover_reset);
  const database = typeof problem.database_reset === 'string' && problem.database_reset !== '';
  const volumes = listed.length > 0 ? listed : database ? [problem.database_reset as string] : [];
  return { volumes, containers: texts(problem.leftover_containers), database };
}

/** Words for what the leftover data holds. */
export function leftover_kept(offer: LeftoverOffer): string {
  if (offer.database && offer.volumes.length > 1) {
    return 'its database of saved chats, Bots, and settings, and its Bot files and browser sign-ins';
  }
  if (offer.database) return 'its database of saved chats, Bots, and settings';
  return 'its Bot files and browser sign-ins';
}

/** While busy, the running release step shown under the back-end section. */
export function release_status(s: FlowState): string | null {
  if (!s.busy) return null;
  for (let i = s.progress.length - 1; i >= 0; i -= 1) {
    const item = s.progress[i] as UiStep;
    if (item.running && (item.step === 'release' || item.step === 'update-images')) return item.detail ?? '';
  }
  return null;
}

function same_harness(a: HarnessChoice, b: HarnessChoice): boolean {
  return a.id === b.id && (a.agentUrl ?? null) === (b.agentUrl ?? null);
}

function is_saved_setup(value: unknown): value is SavedSetup {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** What the flow uses of the back-end sequence. */
export interface SequencePort {
  readonly state: SequenceState;
  subscribe(listener: () => void): () => void;
  prepare(): void;
  start(): void;
  retry(): void;
  accept_terms(version: string): void;
  cancel(): void;
  reset(): void;
  dispose(): void;
}

export type SequenceFactory = (ipc: Ipc, inputs: SequenceInputs) => SequencePort;

export class SetupFlow extends Store<FlowState> {
  readonly sequence: SequencePort;
  readonly quit_watch: QuitWatch;
  #gone = false;
  #started = false;
  #stop_progress: (() => void) | null = null;
  #stop_quit: (() => void) | null = null;
  #install_run: Promise<boolean> | null = null;

  // What the reactive rules saw last.
  #watching = false;
  #watch_again = false;
  #seen: { root: string; chosen: ChosenModel | null; harness: HarnessChoice; step: Step } | null = null;
  #auto_start_was_due = false;
  #seen_start_after_reinstall = false;
  #offer_sent = { root: '', offered: false };
  #last_viewed: Step | null = null;

  constructor(
    private readonly ipc: Ipc,
    make_sequence: SequenceFactory = (i, inputs) => new BackendSequence(i, inputs),
  ) {
    super(initial_state());
    this.quit_watch = new QuitWatch(ipc);
    this.sequence = make_sequence(ipc, {
      root: () => this.state.root.trim(),
      stack: () => this.state.backend_stack,
      connected: () => this.state.backend_connected,
      start: (addresses) => this.start_zephlin(addresses),
      recorded: (stack, connected) => this.set({ backend_stack: stack, backend_connected: connected }),
    });
  }

  // ---- life of the view ------------------------------------------------------------------------

  start(): void {
    if (this.#started) return;
    this.#started = true;
    this.#stop_progress = listen_while(this.ipc, 'setup:progress', (payload) => this.#progress_arrived(payload));
    this.#stop_quit = this.quit_watch.subscribe(() => this.set({ quit: this.quit_watch.state.progress }));
    this.quit_watch.start(false);
    this.#watch();
    void this.#decide_start();
  }

  dispose(): void {
    this.#gone = true;
    this.#stop_progress?.();
    this.#stop_quit?.();
    this.quit_watch.stop();
    this.sequence.dispose();
  }

  #progress_arrived(payload: unknown): void {
    if (this.#gone || !is_setup_step(payload)) return;
    const previous = this.state.progress.find((item) => item.step === payload.step);
    const item: UiStep = { ...payload };
    // The program sends no start time; a step keeps the time it was first seen running.
    if (payload.running) item.since = previous?.running && previous.since !== undefined ? previous.since : Date.now();
    else delete item.since;
    this.set({ progress: upsert_step(this.state.progress, item) });
  }

  // ---- start-up decision -------------------------------------------------------------------------

  async #windows_check(): Promise<boolean> {
    const pending = await this.ipc.invoke('windows_restart_pending').catch(() => false);
    if (this.#gone) return false;
    if (pending === true) {
      this.set({ restart_pending: true });
      return false;
    }
    try {
      const blocker = (await this.ipc.invoke('windows_blocker')) as Blocker | null;
      if (this.#gone) return false;
      if (blocker === null || blocker === undefined) return true;
      this.set({ blocker });
      const instruction = await this.ipc.invoke('windows_blocker_instruction', { blocker });
      if (!this.#gone) this.set({ instruction: typeof instruction === 'string' ? instruction : '' });
      return false;
    } catch (failure) {
      if (!this.#gone) this.set({ windows_problem: failure_as_problem(failure) });
      return false;
    }
  }

  async #decide_start(): Promise<void> {
    const windows = this.#windows_check();
    this.ipc.invoke('last_local_eval_stop_failure').then(
      (answer) => {
        if (!this.#gone && answer !== null && answer !== undefined) {
          this.set({ backend_stop_problem: failure_as_problem(answer) });
        }
      },
      () => {},
    );
    const last = this.ipc.invoke('last_failure').then(
      (answer) => {
        if (this.#gone || answer === null || answer === undefined) return null;
        const problem = failure_as_problem(answer);
        this.set({ had_last_failure: true, flow_problem: problem });
        return problem;
      },
      () => null,
    );
    const selected = this.ipc.invoke('selected_root').catch(() => null);
    const fallback = this.ipc.invoke('default_root').then(
      (root) => ({ root }),
      (failure: unknown) => ({ failure }),
    );

    const [windows_clear, last_failure, selected_root, default_root] = await Promise.all([windows, last, selected, fallback]);
    if (this.#gone) return;
    try {
      if ('failure' in default_root) throw default_root.failure;
      await this.#decide(windows_clear, last_failure, selected_root, default_root.root);
    } catch (failure) {
      if (!this.#gone) this.route_failure(failure);
    } finally {
      if (!this.#gone) this.set({ loading: false });
    }
  }

  async #decide(windows_clear: boolean, last_failure: Problem | null, selected: unknown, fallback: unknown): Promise<void> {
    const root =
      typeof selected === 'string' && selected.trim() !== '' ? selected : typeof fallback === 'string' ? fallback : '';
    this.set({ root });

    const answer = await this.ipc.invoke('already_configured', { root: root.trim() }).catch(() => null);
    if (this.#gone) return;
    const saved = is_saved_setup(answer) ? answer : null;
    const local_eval = saved?.localEval ?? null;
    let saved_choice: ChosenModel | null = null;

    if (saved !== null) {
      const saved_values: SavedValues = without_saved_keys({
        values: saved.values && typeof saved.values === 'object' ? saved.values : {},
        saved: saved.saved ?? null,
      });
      this.set({
        saved_values,
        saved_problem: saved.savedProblem != null ? failure_as_problem(saved.savedProblem) : null,
      });
      if (local_eval !== null) {
        this.set({ backend_stack: local_eval.stack ?? null, backend_connected: local_eval.connected === true });
      }
      const record = local_eval !== null ? (saved.launch ?? saved.installation ?? null) : (saved.installation ?? null);
      if (local_eval !== null && record !== null) saved_choice = saved_model_choice(saved_values);
      if (record !== null) {
        const harness = harness_of(record);
        const key = install_key(root, harness);
        this.set({ harness, install_record: { key, status: 'complete' } });
        if (local_eval !== null) {
          this.set({
            chosen_model: saved_choice,
            launched_key: saved.launch ? key : this.state.launched_key,
            step: saved_choice !== null ? 'connect' : 'model',
          });
        }
      }
    }

    if (last_failure?.connection) {
      this.route_failure(last_failure);
      return;
    }

    const running = await this.ipc.invoke('already_running', { root }).catch(() => false);
    if (this.#gone) return;
    if (running === true) {
      this.set({ running: true });
      await this.#show_zephlin();
      return;
    }

    this.set({
      auto_start_allowed:
        windows_clear &&
        saved?.launch !== undefined &&
        local_eval !== null &&
        saved_choice !== null &&
        last_failure === null &&
        saved?.autoStart !== false &&
        local_eval.connected === true,
    });
  }

  // ---- operations the screens use ----------------------------------------------------------------

  /** Closes the running items as failed, keeps the Problem and sends the user where it can be fixed. */
  route_failure(failure: unknown): void {
    const problem = failure_as_problem(failure);
    const patch: Partial<FlowState> = { progress: close_running(this.state.progress, problem), flow_problem: problem };
    if (problem.connection === 'model') patch.step = 'model';
    else if (problem.connection === 'intelligence') {
      // The back end has to be set up and connected afresh; keeping it as connected would send the
      // next run straight to the wait and into the same failure again.
      Object.assign(patch, { reconnecting: true, step: 'connect', backend_connected: false });
    } else if (problem.connection === 'installation') patch.reinstall_requested = true;
    this.set(patch);
    if (problem.connection === 'intelligence') this.sequence.reset();
  }

  close_running_items(problem?: Problem | null): void {
    this.set({ progress: close_running(this.state.progress, problem) });
  }

  go_to(step: Step): void {
    this.set({ step });
  }

  empty_progress(): void {
    this.set({ progress: [] });
  }

  clear_reconnecting(): void {
    this.set({ reconnecting: false });
  }

  clear_problems(): void {
    this.set({ install_problem: null, flow_problem: null });
  }

  /** Shares one installation: a remembered run answers every caller until it fails. */
  ensure_installed(forced: boolean): Promise<boolean> {
    if (this.#install_run !== null) return this.#install_run;
    this.set({ harness: default_harness() });
    if (!forced && is_installation_complete(this.state)) return Promise.resolve(true);
    const run = this.#run_installation(this.state.harness);
    this.#install_run = run;
    void run.then((ok) => {
      if (!ok && this.#install_run === run) this.#install_run = null;
    });
    return run;
  }

  async #run_installation(harness: HarnessChoice): Promise<boolean> {
    const s = this.state;
    if (s.busy || s.root.trim() === '') return false;
    const key = install_key(s.root, harness);
    this.set({
      busy: true,
      install_problem: null,
      flow_problem: null,
      progress: [{ step: 'engine', ok: true, running: true, detail: ENGINE_CHECK_DETAIL, since: Date.now() }],
      install_record: { key, status: 'preparing' },
    });
    try {
      await this.ipc.invoke('prepare_installation', { root: s.root.trim(), harness });
      if (this.#gone) return false;
      this.set({ progress: close_running(this.state.progress), install_record: { key, status: 'complete' } });
      return true;
    } catch (failure) {
      if (this.#gone) return false;
      const problem = failure_as_problem(failure);
      this.set({
        progress: close_running(this.state.progress, problem),
        install_record: { key, status: 'failed' },
        install_problem: problem,
      });
      return false;
    } finally {
      if (!this.#gone) this.set({ busy: false });
    }
  }

  async install_and_move_on(forced: boolean): Promise<void> {
    this.set({ step: 'install' });
    const installed = await this.ensure_installed(forced);
    if (this.#gone || !installed) return;
    const s = this.state;
    if (forced && !s.reinstalled_for_start && is_complete_choice(s.chosen_model)) {
      this.set({ progress: [], reinstalled_for_start: true, start_after_reinstall: true, step: 'connect' });
    } else {
      this.set({ progress: [], step: 'model' });
    }
  }

  /** The welcome's Install: the installation runs in the background while the user signs in. */
  begin_install(): void {
    this.ipc.invoke('record_setup_event', { event: { kind: 'harness_chosen', harness: 'langgraph' } }).catch(() => {});
    this.set({ step: 'account' });
    void this.ensure_installed(false);
  }

  account_done(accepted_version: string | null): void {
    if (accepted_version !== null) this.sequence.accept_terms(accepted_version);
    const complete = is_installation_complete(this.state);
    if (engine_step_finished(this.state.progress) || complete) this.sequence.prepare();
    else this.set({ prepare_when_ready: true });
    if (complete) this.set({ progress: [], step: 'model' });
    else void this.install_and_move_on(false);
  }

  choose_model(choice: ChosenModel): void {
    const event = model_chosen_event(choice);
    if (event !== null) this.ipc.invoke('record_setup_event', { event }).catch(() => {});
    this.set({ chosen_model: choice, progress: [], step: 'connect' });
    this.sequence.start();
    if (this.sequence.state.at === 'start' && sequence_stopped(this.sequence.state)) this.sequence.retry();
  }

  /** A Windows fix that needs a restart hands over to the restart screen. */
  restart_needed(): void {
    this.set({ restart_pending: true });
  }

  install_required(problem: Problem, choice: ChosenModel): void {
    this.#install_run = null;
    this.set({ install_record: null, progress: [], chosen_model: choice, flow_problem: problem, step: 'install' });
  }

  back_to_connect(): void {
    this.set({ progress: [], step: 'connect' });
  }

  provider_changed(): void {
    this.clear_problems();
  }

  /** The back-end sequence's start callback: upgrade or start the stack, then show the web app. */
  async start_zephlin(addresses: Addresses): Promise<StartAnswer> {
    if (!is_installation_complete(this.state)) {
      this.set({ step: 'install' });
      return 'deferred';
    }
    this.set({ busy: true, install_problem: null, notice: null, progress: [] });
    const root = this.state.root.trim();
    try {
      const due = await this.ipc.invoke('upgrade_due', { root }).catch(() => null);
      const args = {
        root,
        apiUrl: addresses.apiUrl,
        gatewayWsUrl: addresses.gatewayWsUrl,
        model: this.state.chosen_model,
        harness: this.state.harness,
      };
      const outcome =
        due !== null && due !== undefined
          ? ((await this.ipc.invoke('upgrade_and_start', args)) as UpgradeOutcome | null)
          : await this.ipc.invoke('start_stack', args);
      if (this.#gone) return 'failed';
      this.set({
        progress: close_running(this.state.progress),
        running: true,
        running_failure: null,
        flow_problem: null,
        saved_problem: null,
        reinstalled_for_start: false,
        launched_key: current_install_key(this.state),
        step: 'connect',
        reconnecting: false,
      });
      const notice = (outcome as UpgradeOutcome | null)?.notice ?? null;
      if (notice !== null && typeof notice === 'object') {
        this.set({ progress: [], notice: failure_as_problem(notice) });
        return 'started';
      }
      const shown = await this.#show_zephlin();
      return shown === null ? 'started' : this.#failed_start_answer(shown);
    } catch (failure) {
      if (this.#gone) return 'failed';
      this.route_failure(failure);
      return this.#failed_start_answer(failure_as_problem(failure));
    } finally {
      if (!this.#gone) this.set({ busy: false, start_after_reinstall: false });
    }
  }

  #failed_start_answer(problem: Problem): StartAnswer {
    return problem.connection === 'installation' && !this.state.reinstalled_for_start ? 'deferred' : 'failed';
  }

  /**
   * Moves the window to the web app. A failure is routed and marks the running screen, since
   * Zephlin itself still runs; it answers the Problem, or null when the window moved.
   */
  async #show_zephlin(): Promise<Problem | null> {
    try {
      await this.ipc.invoke('show_zephlin');
      return null;
    } catch (failure) {
      if (this.#gone) return null;
      this.route_failure(failure);
      this.set({ running_failure: 'show' });
      return failure_as_problem(failure);
    }
  }

  /** "Show Zephlin" on the running screen; once it works, an earlier failure to show is over. */
  async show(): Promise<void> {
    this.set({ showing: true });
    try {
      const problem = await this.#show_zephlin();
      if (problem === null && !this.#gone && this.state.running_failure === 'show') {
        this.set({ running_failure: null, flow_problem: null });
      }
    } finally {
      if (!this.#gone) this.set({ showing: false });
    }
  }

  /** "Stop Zephlin": the back end's own failures alone still count as stopped. */
  async stop(): Promise<void> {
    if (this.state.busy) return;
    // A failed Stop keeps its mark while it is tried again: Zephlin still runs until one works.
    this.set({ busy: true, stopping: true, auto_start_allowed: false, stopped_by_user: true });
    let stopped = false;
    try {
      await this.ipc.invoke('stop_stack', { root: this.state.root });
      if (this.#gone) return;
      this.set({ backend_stop_problem: null });
      stopped = true;
    } catch (failure) {
      if (this.#gone) return;
      const verdict = stop_verdict(failure);
      if (verdict.stopped) {
        this.set({ backend_stop_problem: verdict.backend_problem });
        stopped = true;
      } else {
        this.set({ install_problem: verdict.problem, running_failure: 'stop' });
      }
    } finally {
      if (!this.#gone) this.set({ busy: false, stopping: false });
    }
    if (stopped && !this.#gone) {
      this.sequence.reset();
      // An earlier failed Stop is over now; its Problem would only mislead on the stopped screen.
      const install_problem = this.state.running_failure === 'stop' ? null : this.state.install_problem;
      this.set({ running: false, running_failure: null, install_problem, flow_problem: null, step: 'connect', reconnecting: false });
    }
  }

  /** The leftover panel's "Start fresh": deletes exactly what was offered, then starts again. */
  async start_fresh(offer: LeftoverOffer): Promise<void> {
    if (this.state.busy) return;
    this.set({ busy: true });
    let reset = false;
    try {
      await this.ipc.invoke('reset_leftover_database', {
        root: this.state.root.trim(),
        volumes: offer.volumes,
        containers: offer.containers,
        confirmed: true,
      });
      reset = true;
    } catch (failure) {
      if (!this.#gone) this.set({ install_problem: failure_as_problem(failure) });
    } finally {
      if (!this.#gone) this.set({ busy: false });
    }
    if (reset && !this.#gone) {
      this.set({ install_problem: null, flow_problem: null, progress: [] });
      this.sequence.retry();
    }
  }

  /** Runs the installation again for the current harness, on the same screen. */
  async repair(): Promise<void> {
    await this.#run_installation(this.state.harness);
  }

  /** Forgets the installation so that "Install Zephlin" runs it again. */
  change_installation(): void {
    this.#install_run = null;
    this.set({ install_record: null, progress: [], step: 'install' });
  }

  /** The update panel's install button; the failure is routed and handed back for the panel. */
  async apply_shell_update(version: string): Promise<Problem | null> {
    this.set({ busy: true, install_problem: null });
    try {
      await this.ipc.invoke('apply_shell_update', { root: this.state.root.trim(), version, restartAcknowledged: true });
      return null;
    } catch (failure) {
      if (this.#gone) return null;
      this.route_failure(failure);
      return failure_as_problem(failure);
    } finally {
      if (!this.#gone) this.set({ busy: false });
    }
  }

  // ---- rules that react to the state ------------------------------------------------------------

  protected override changed(): void {
    super.changed();
    if (this.#started && !this.#gone) this.#watch();
  }

  #watch(): void {
    if (this.#watching) {
      this.#watch_again = true;
      return;
    }
    this.#watching = true;
    try {
      do {
        this.#watch_again = false;
        this.#react();
      } while (this.#watch_again);
    } finally {
      this.#watching = false;
    }
  }

  #react(): void {
    const s = this.state;

    const seen = this.#seen;
    if (
      seen !== null &&
      (seen.root !== s.root || seen.chosen !== s.chosen_model || !same_harness(seen.harness, s.harness) || seen.step !== s.step) &&
      s.install_problem !== null
    ) {
      this.#seen = { root: s.root, chosen: s.chosen_model, harness: s.harness, step: s.step };
      this.set({ install_problem: null });
      return;
    }
    this.#seen = { root: s.root, chosen: s.chosen_model, harness: s.harness, step: s.step };

    if (s.reinstall_requested && !s.busy) {
      this.#install_run = null;
      this.set({ reinstall_requested: false, install_record: null });
      void this.install_and_move_on(true);
      return;
    }

    if (s.prepare_when_ready && (engine_step_finished(s.progress) || is_installation_complete(s))) {
      this.set({ prepare_when_ready: false });
      this.sequence.prepare();
      return;
    }

    const due = auto_start_due({ ...s, returning: is_returning(s) });
    const restart = due && (!this.#auto_start_was_due || s.start_after_reinstall !== this.#seen_start_after_reinstall);
    this.#auto_start_was_due = due;
    this.#seen_start_after_reinstall = s.start_after_reinstall;
    if (restart) this.sequence.start();

    const offered = s.backend_stack !== null && s.backend_stack !== '';
    const sent = this.#offer_sent;
    if ((sent.root !== s.root || sent.offered !== offered) && (sent.offered || offered)) {
      this.#offer_sent = { root: s.root, offered };
      this.ipc.invoke('offer_local_intelligence', { root: s.root, offered }).catch(() => {});
    }

    // A step seen again after none was viewed (running, a blocker) counts as viewed again.
    const viewed = viewed_step(s);
    if (viewed === null) this.#last_viewed = null;
    else if (viewed !== this.#last_viewed) {
      this.#last_viewed = viewed;
      this.ipc.invoke('record_setup_event', { event: { kind: 'step_viewed', step: viewed } }).catch(() => {});
    }
  }
}
