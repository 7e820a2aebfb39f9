import { describe, expect, test } from 'vitest';
import type { SequenceInputs, SequenceState } from '../../src/rules/backend_sequence';
import type { SavedSetup } from '../../src/rules/records';
import {
  is_installation_complete,
  is_returning,
  leftover_kept,
  leftover_offer,
  release_status,
  SetupFlow,
  shown_problem,
  stop_verdict,
  type SequencePort,
} from '../../src/rules/setup_flow';
import { FakeIpc, flush, type Answer } from './fake_ipc';

/** Stands in for the back-end sequence: records what the flow asks of it and hands out its inputs. */
class SpySequence implements SequencePort {
  asked: string[] = [];
  state: SequenceState = {
    at: null,
    running: false,
    since: null,
    blocked: null,
    problem: null,
    refused: null,
    detail: null,
    updateFailed: null,
  };
  constructor(readonly inputs: SequenceInputs) {}
  subscribe() {
    return () => {};
  }
  prepare() {
    this.asked.push('prepare');
  }
  start() {
    this.asked.push('start');
  }
  retry() {
    this.asked.push('retry');
  }
  accept_terms(version: string) {
    this.asked.push(`accept_terms ${version}`);
  }
  cancel() {
    this.asked.push('cancel');
  }
  reset() {
    this.asked.push('reset');
  }
  dispose() {
    this.asked.push('dispose');
  }
}

const ROOT = 'C:\\Users\\ada\\Zephlin';
const ADDRESSES = { apiUrl: 'http://127.0.0.1:8100', gatewayWsUrl: 'ws://127.0.0.1:8101' };

function saved_setup(over: Partial<SavedSetup> = {}): SavedSetup {
  return {
    values: { BOT_MODEL: 'gemini-x' },
    saved: {
      modelApiKeys: { openai: null, anthropic: null, compatible: null },
      modelSessions: { openai: null, anthropic: true },
      model: 'claude-plan',
    },
    launch: { harness: { id: 'langgraph', agentUrl: null } },
    installation: { harness: { id: 'langgraph', agentUrl: null } },
    autoStart: true,
    localEval: { stack: 'local-1', ownership: 'created', phase: 'provider-validated', connected: true },
    ...over,
  };
}

function start_commands(over: Record<string, Answer | Answer[]> = {}): Record<string, Answer | Answer[]> {
  return {
    windows_restart_pending: { ok: false },
    windows_blocker: { ok: null },
    last_local_eval_stop_failure: { ok: null },
    last_failure: { ok: null },
    selected_root: { ok: null },
    default_root: { ok: ROOT },
    already_configured: { ok: null },
    already_running: { ok: false },
    record_setup_event: { ok: null },
    offer_local_intelligence: { ok: null },
    ...over,
  };
}

async function started(commands: Record<string, Answer | Answer[]> = {}) {
  const ipc = new FakeIpc(start_commands(commands));
  let spy: SpySequence | null = null;
  const flow = new SetupFlow(ipc, (_, inputs) => (spy = new SpySequence(inputs)));
  flow.start();
  await flush();
  return { ipc, flow, sequence: spy as unknown as SpySequence };
}

describe('the start-up decision', () => {
  test('a fresh computer starts at the welcome with the default root', async () => {
    const { flow, ipc, sequence } = await started();
    expect(flow.state).toMatchObject({ loading: false, step: 'welcome', root: ROOT, running: false, auto_start_allowed: false });
    expect(ipc.calls('already_configured')).toEqual([{ root: ROOT }]);
    expect(ipc.calls('show_zephlin')).toEqual([]);
    expect(sequence.asked).toEqual([]);
  });

  test.each<[string, unknown, string]>([
    ['a selected root wins', 'D:\\Zephlin', 'D:\\Zephlin'],
    ['a blank selected root falls back', '   ', ROOT],
    ['a failed selected_root falls back', Symbol.for('fail'), ROOT],
  ])('%s', async (_, selected, root) => {
    const answer: Answer = selected === Symbol.for('fail') ? { fail: 'no' } : { ok: selected };
    const { flow } = await started({ selected_root: answer });
    expect(flow.state.root).toBe(root);
  });

  test('a saved installation without a back end keeps the welcome, already installed', async () => {
    const { flow, ipc } = await started({ already_configured: { ok: saved_setup({ localEval: undefined, launch: undefined }) } });
    expect(flow.state.step).toBe('welcome');
    expect(flow.state.chosen_model).toBeNull();
    expect(is_installation_complete(flow.state)).toBe(true);
    // Install does not download again.
    flow.begin_install();
    await flush();
    expect(flow.state.step).toBe('account');
    expect(ipc.calls('prepare_installation')).toEqual([]);
    expect(ipc.calls('record_setup_event').map((call) => call.event)).toContainEqual({ kind: 'harness_chosen', harness: 'langgraph' });
  });

  test('a complete saved setup returns to connect and starts by itself', async () => {
    const { flow, sequence, ipc } = await started({ already_configured: { ok: saved_setup() } });
    expect(flow.state).toMatchObject({
      step: 'connect',
      chosen_model: { provider: 'anthropic', login: 'plan', saved: true },
      backend_stack: 'local-1',
      backend_connected: true,
      auto_start_allowed: true,
    });
    expect(is_returning(flow.state)).toBe(true);
    expect(sequence.asked).toEqual(['start']);
    expect(ipc.calls('offer_local_intelligence')).toEqual([{ root: ROOT, offered: true }]);
  });

  test.each<[string, Partial<SavedSetup>, Record<string, Answer>]>([
    ['autoStart false', { autoStart: false }, {}],
    ['a back end not connected', { localEval: { stack: 'local-1', ownership: 'created', phase: 'installed', connected: false } }, {}],
    ['a Windows blocker', {}, { windows_blocker: { ok: 'wsl-one' }, windows_blocker_instruction: { ok: 'Run `wsl --set-default-version 2`.' } }],
  ])('a returning user waits on the stopped screen with %s', async (_, over, commands) => {
    const { flow, sequence } = await started({ already_configured: { ok: saved_setup(over) }, ...commands });
    expect(flow.state.step).toBe('connect');
    expect(flow.state.auto_start_allowed).toBe(false);
    expect(sequence.asked).toEqual([]);
  });

  test('a saved back end without a model choice opens the AI step', async () => {
    const saved = saved_setup();
    saved.saved.model = null;
    const { flow } = await started({ already_configured: { ok: saved } });
    expect(flow.state.step).toBe('model');
    expect(flow.state.chosen_model).toBeNull();
  });

  test('a saved choice that cannot be read opens the AI step saying so, until a start saves a new one', async () => {
    const saved = saved_setup();
    saved.saved.model = null;
    const unreadable = { said: 'Zephlin could not read the AI connection it saved.', detail: 'C:\\x: bad' };
    saved.savedProblem = unreadable;
    const { flow } = await started({
      already_configured: { ok: saved },
      upgrade_due: { ok: null },
      start_stack: { ok: null },
      show_zephlin: { ok: null },
    });
    expect(flow.state.step).toBe('model');
    expect(flow.state.saved_problem).toEqual(unreadable);
    expect(await flow.start_zephlin(ADDRESSES)).toBe('started');
    expect(flow.state.saved_problem).toBeNull();
  });

  test('a start that could not remember its installation stays on the running screen with the notice', async () => {
    const notice = { said: 'Zephlin is running, but it could not remember this installation for next time.', detail: 'x' };
    const { flow, ipc } = await started({
      already_configured: { ok: saved_setup({ launch: undefined, autoStart: false }) },
      upgrade_due: { ok: null },
      start_stack: { ok: { notice } },
      show_zephlin: { ok: null },
    });
    expect(await flow.start_zephlin(ADDRESSES)).toBe('started');
    expect(flow.state).toMatchObject({ running: true, notice, step: 'connect' });
    expect(ipc.calls('show_zephlin')).toEqual([]);
  });

  test('a saved launch record with a null harness falls back to langgraph', async () => {
    const { flow } = await started({
      already_configured: { ok: saved_setup({ launch: { harness: null }, installation: { harness: null } }) },
    });
    expect(flow.state.harness).toEqual({ id: 'langgraph' });
    expect(flow.state.step).toBe('connect');
    expect(is_installation_complete(flow.state)).toBe(true);
  });

  test('a last failure for the model opens the AI step with it, and asks nothing about running', async () => {
    const failure = { said: 'Your Claude sign-in expired.', detail: null, connection: 'model' };
    const { flow, ipc } = await started({ already_configured: { ok: saved_setup() }, last_failure: { ok: failure } });
    expect(flow.state.step).toBe('model');
    expect(shown_problem(flow.state)).toEqual(failure);
    expect(ipc.calls('already_running')).toEqual([]);
  });

  test('an installation that already runs is shown at once', async () => {
    const { flow, ipc, sequence } = await started({
      already_configured: { ok: saved_setup() },
      already_running: { ok: true },
      show_zephlin: { ok: null },
    });
    expect(ipc.calls('already_running')).toEqual([{ root: ROOT }]);
    expect(ipc.calls('show_zephlin')).toHaveLength(1);
    expect(flow.state.running).toBe(true);
    expect(sequence.asked).toEqual([]);
  });

  test.each<[string, Record<string, Answer>, object]>([
    ['a restart pending', { windows_restart_pending: { ok: true } }, { restart_pending: true, blocker: null }],
    ['a blocker with its instruction', { windows_blocker: { ok: 'wsl-absent' }, windows_blocker_instruction: { ok: 'Run `wsl --install`.' } }, {
      blocker: 'wsl-absent',
      instruction: 'Run `wsl --install`.',
    }],
    ['a failed blocker check', { windows_blocker: { fail: { said: 'Zephlin could not check Windows setup.', detail: 'wsl.exe' } } }, {
      windows_problem: { said: 'Zephlin could not check Windows setup.', detail: 'wsl.exe' },
    }],
    ['a failed instruction', { windows_blocker: { ok: 'wsl-one' }, windows_blocker_instruction: { fail: 'no text' } }, {
      blocker: 'wsl-one',
      windows_problem: { said: 'no text' },
    }],
    ['a failed restart check counts as none', { windows_restart_pending: { fail: 'no' } }, { restart_pending: false, windows_problem: null }],
  ])('the Windows check: %s', async (_, commands, expected) => {
    const { flow } = await started(commands);
    expect(flow.state).toMatchObject(expected);
    expect(flow.state.loading).toBe(false);
  });

  test('a failure of the decision is routed and loading still ends', async () => {
    const { flow } = await started({ default_root: { fail: 'the default folder could not be found' } });
    expect(flow.state).toMatchObject({ loading: false, step: 'welcome', flow_problem: { said: 'the default folder could not be found' } });
  });

  test('the last back-end stop failure is shown after the others', async () => {
    const stop = { said: 'Zephlin stopped, but could not stop its back end.', detail: 'x' };
    const { flow } = await started({ last_local_eval_stop_failure: { ok: stop } });
    expect(shown_problem(flow.state)).toEqual(stop);
  });

  test('answers that arrive after the view went away change nothing', async () => {
    const ipc = new FakeIpc(start_commands({ default_root: { hold: true } }));
    const flow = new SetupFlow(ipc, (_, inputs) => new SpySequence(inputs));
    flow.start();
    await flush();
    flow.dispose();
    ipc.settle('default_root', { ok: ROOT });
    await flush();
    expect(flow.state.loading).toBe(true);
    expect(ipc.calls('already_configured')).toEqual([]);
  });
});

describe('progress and routing', () => {
  test('a payload replaces its step in place and keeps its first start time', async () => {
    const { flow, ipc } = await started();
    ipc.emit('setup:progress', { step: 'engine', ok: true, detail: 'a', running: true });
    ipc.emit('setup:progress', { step: 'images', ok: true, detail: 'b', running: true });
    const since = flow.state.progress[0]?.since;
    ipc.emit('setup:progress', { step: 'engine', ok: true, detail: 'c', running: true });
    ipc.emit('setup:progress', { step: 'nonsense' });
    ipc.emit('setup:progress', 'not a step');
    expect(flow.state.progress.map((item) => [item.step, item.detail])).toEqual([
      ['engine', 'c'],
      ['images', 'b'],
      ['nonsense', undefined],
    ]);
    expect(flow.state.progress[0]?.since).toBe(since);
  });

  test.each<[string, string | undefined, object]>([
    ['model', 'model', { step: 'model', reconnecting: false, reinstall_requested: false }],
    ['intelligence', 'intelligence', { step: 'connect', reconnecting: true }],
    ['no connection', undefined, { step: 'account', reconnecting: false, reinstall_requested: false }],
  ])('a Problem for %s', async (_, connection, expected) => {
    const { flow, ipc } = await started();
    flow.go_to('account');
    ipc.emit('setup:progress', { step: 'engine', ok: true, detail: 'x', running: true });
    ipc.emit('setup:progress', { step: 'env', ok: true, detail: 'y', running: false });
    flow.route_failure({ said: 'It broke.', detail: null, ...(connection ? { connection } : {}) });
    expect(flow.state).toMatchObject(expected);
    expect(flow.state.flow_problem?.said).toBe('It broke.');
    expect(flow.state.progress.map((item) => [item.running, item.ok, item.detail])).toEqual([
      [false, false, 'It broke.'],
      [false, true, 'y'],
    ]);
  });
});

describe('installation', () => {
  test('a failed installation keeps its Problem until the step changes, and is retried afresh', async () => {
    const failure = { said: 'Zephlin could not download its software.', detail: 'HTTP 503' };
    const { flow, ipc } = await started({ prepare_installation: [{ fail: failure }, { ok: null }] });
    await flow.install_and_move_on(false);
    expect(flow.state.step).toBe('install');
    expect(flow.state.install_problem).toEqual(failure);
    expect(flow.state.install_record?.status).toBe('failed');
    expect(flow.state.progress).toEqual([
      expect.objectContaining({ step: 'engine', running: false, ok: false, detail: failure.said }),
    ]);
    expect(ipc.calls('prepare_installation')).toEqual([{ root: ROOT, harness: { id: 'langgraph' } }]);

    flow.go_to('welcome');
    expect(flow.state.install_problem).toBeNull();
    await flow.install_and_move_on(false);
    expect(flow.state.step).toBe('model');
    expect(flow.state.progress).toEqual([]);
    expect(ipc.calls('prepare_installation')).toHaveLength(2);
  });

  test('the account step ends while the welcome\'s installation still runs: one installation, then the AI step', async () => {
    const { flow, ipc, sequence } = await started({ prepare_installation: { hold: true } });
    flow.begin_install();
    await flush();
    expect(flow.state).toMatchObject({ step: 'account', busy: true });
    flow.account_done('2030-01');
    await flush();
    expect(sequence.asked).toEqual(['accept_terms 2030-01']);
    expect(flow.state.step).toBe('install');
    expect(flow.state.prepare_when_ready).toBe(true);

    // The engine step finishing is enough to prepare the back end while the rest installs.
    ipc.emit('setup:progress', { step: 'engine', ok: true, detail: 'Podman answers.', running: false });
    expect(sequence.asked).toEqual(['accept_terms 2030-01', 'prepare']);

    ipc.settle('prepare_installation', { ok: null });
    await flush();
    expect(ipc.calls('prepare_installation')).toHaveLength(1);
    expect(flow.state).toMatchObject({ step: 'model', busy: false, progress: [] });
  });

  test('an installation failing for the installation twice reinstalls, starts again once, then stops at the AI step', async () => {
    const broken = { said: 'Zephlin could not find its installation.', detail: null, connection: 'installation' };
    const { flow, ipc, sequence } = await started({
      already_configured: { ok: saved_setup() },
      upgrade_due: { ok: null },
      start_stack: { fail: broken },
      prepare_installation: { ok: null },
    });
    expect(sequence.asked).toEqual(['start']);

    expect(await sequence.inputs.start(ADDRESSES)).toBe('deferred');
    await flush();
    expect(ipc.calls('prepare_installation')).toHaveLength(1);
    expect(flow.state).toMatchObject({ step: 'connect', reinstalled_for_start: true, start_after_reinstall: true });
    expect(sequence.asked).toEqual(['start', 'start']);

    expect(await sequence.inputs.start(ADDRESSES)).toBe('failed');
    await flush();
    expect(ipc.calls('prepare_installation')).toHaveLength(2);
    expect(flow.state).toMatchObject({ step: 'model', start_after_reinstall: false, busy: false });
    expect(sequence.asked).toEqual(['start', 'start']);
    expect(ipc.calls('start_stack')[0]).toEqual({
      root: ROOT,
      ...ADDRESSES,
      model: { provider: 'anthropic', login: 'plan', saved: true },
      harness: { id: 'langgraph' },
    });
  });
});

describe('starting Zephlin', () => {
  test('a start shows the web app and becomes the launched installation', async () => {
    const { flow, ipc } = await started({
      already_configured: { ok: saved_setup({ launch: undefined, autoStart: false }) },
      upgrade_due: { fail: 'no idea' },
      start_stack: { ok: null },
      show_zephlin: { ok: null },
    });
    expect(is_returning(flow.state)).toBe(false);
    expect(await flow.start_zephlin(ADDRESSES)).toBe('started');
    expect(ipc.calls('upgrade_and_start')).toEqual([]);
    expect(ipc.calls('show_zephlin')).toHaveLength(1);
    expect(flow.state).toMatchObject({ running: true, busy: false, step: 'connect' });
    expect(is_returning(flow.state)).toBe(true);
  });

  test('an upgrade with a notice stays on the running screen with it and does not show the web app', async () => {
    const notice = { said: 'Zephlin started, but could not carry over your Bots’ computers.', detail: null };
    const { flow, ipc } = await started({
      already_configured: { ok: saved_setup({ autoStart: false }) },
      upgrade_due: { ok: { from: '0.3.1', to: '0.3.2' } },
      upgrade_and_start: { ok: { from: '0.3.1', to: '0.3.2', moved: true, notice } },
    });
    expect(await flow.start_zephlin(ADDRESSES)).toBe('started');
    expect(ipc.calls('show_zephlin')).toEqual([]);
    expect(flow.state).toMatchObject({ running: true, notice, progress: [] });
  });

  test('a start before the installation is complete goes to the install step', async () => {
    const { flow, ipc } = await started();
    expect(await flow.start_zephlin(ADDRESSES)).toBe('deferred');
    expect(flow.state.step).toBe('install');
    expect(ipc.calls('start_stack')).toEqual([]);
  });

  test('choosing a model goes to connect, records the choice and asks the sequence to start', async () => {
    const { flow, ipc, sequence } = await started();
    flow.choose_model({ provider: 'openai', login: 'api-key', apiKey: 'sk-test' });
    expect(flow.state.step).toBe('connect');
    expect(sequence.asked).toContain('start');
    expect(ipc.calls('record_setup_event').map((call) => call.event)).toContainEqual({
      kind: 'model_chosen',
      provider: 'openai',
      credential_path: 'api_key',
      custom_base_url: false,
    });
  });
});

describe('what the flow tells the program', () => {
  test('a step is recorded as viewed each time the view changes to it, not again while it stays', async () => {
    const { flow, ipc } = await started();
    flow.go_to('account');
    flow.go_to('account');
    flow.go_to('welcome');
    flow.go_to('model');
    const steps = ipc.calls('record_setup_event').map((call) => (call.event as { step?: string }).step);
    expect(steps).toEqual(['welcome', 'account', 'welcome', 'model']);
  });

  test('the back end is offered once a stack is present, once per change of root or presence', async () => {
    const { flow, ipc, sequence } = await started();
    expect(ipc.calls('offer_local_intelligence')).toEqual([]);
    sequence.inputs.recorded('local-9', false);
    sequence.inputs.recorded('local-9', true);
    expect(flow.state.backend_stack).toBe('local-9');
    expect(ipc.calls('offer_local_intelligence')).toEqual([{ root: ROOT, offered: true }]);
  });
});

describe('the connect screens\' operations', () => {
  async function running_flow(commands: Record<string, Answer | Answer[]> = {}) {
    const setup = await started({
      already_configured: { ok: saved_setup({ autoStart: false }) },
      already_running: { ok: true },
      show_zephlin: { ok: null },
      ...commands,
    });
    expect(setup.flow.state.running).toBe(true);
    return setup;
  }

  test.each<[string, unknown, object]>([
    ['only the back end failed', 'Back end stop failed: the tool timed out\nBack end stop failed: exit 3', {
      stopped: true,
      backend_problem: {
        said: 'Zephlin stopped, but could not stop its back end.',
        detail: 'Back end stop failed: the tool timed out\nBack end stop failed: exit 3',
      },
    }],
    ['Zephlin and the back end failed', 'Compose down failed: busy\nBack end stop failed: exit 3', {
      stopped: false,
      problem: { said: 'Compose down failed: busy\nBack end stop failed: exit 3' },
    }],
    ['a Problem', { said: 'Zephlin could not stop.', detail: 'x' }, { stopped: false, problem: { said: 'Zephlin could not stop.', detail: 'x' } }],
  ])('stop verdict: %s', (_, failure, expected) => {
    expect(stop_verdict(failure)).toEqual(expected);
  });

  test('a successful stop resets the back end and shows the stopped screen, which does not start by itself', async () => {
    // The root is passed as held, untrimmed.
    const { flow, ipc, sequence } = await running_flow({ stop_stack: { ok: null }, selected_root: { ok: `  ${ROOT} ` } });
    await flow.stop();
    expect(ipc.calls('stop_stack')).toEqual([{ root: `  ${ROOT} ` }]);
    expect(sequence.asked).toEqual(['reset']);
    expect(flow.state).toMatchObject({ running: false, busy: false, stopping: false, stopped_by_user: true, step: 'connect' });
  });

  test('a stop that failed only for the back end counts as stopped and says so', async () => {
    const { flow } = await running_flow({ stop_stack: { fail: 'Back end stop failed: exit 3' } });
    await flow.stop();
    expect(flow.state.running).toBe(false);
    expect(shown_problem(flow.state)).toEqual({ said: 'Zephlin stopped, but could not stop its back end.', detail: 'Back end stop failed: exit 3' });
  });

  test('a failed stop keeps the running screen, marks the stop as failed and shows why', async () => {
    const text = 'Compose down failed: the engine is not answering\nBack end stop failed: exit 3';
    const { flow, sequence } = await running_flow({ stop_stack: [{ fail: text }, { ok: null }] });
    await flow.stop();
    expect(flow.state).toMatchObject({ running: true, running_failure: 'stop', busy: false, install_problem: { said: text } });
    expect(sequence.asked).toEqual([]);
    await flow.stop();
    expect(flow.state).toMatchObject({ running: false, running_failure: null, install_problem: null });
  });

  test('a failure for the back end clears its connected state and resets the sequence, so it connects again', async () => {
    const { flow, sequence } = await started({ already_configured: { ok: saved_setup() } });
    expect(flow.state.backend_connected).toBe(true);
    flow.route_failure({ said: 'Zephlin lost its back end.', detail: null, connection: 'intelligence' });
    expect(flow.state).toMatchObject({ step: 'connect', reconnecting: true, backend_connected: false, backend_stack: 'local-1' });
    expect(sequence.asked).toEqual(['start', 'reset']);
    expect(sequence.inputs.connected()).toBe(false);
  });

  test('Start fresh deletes exactly the offered data, then retries the start; a failure stays shown', async () => {
    const refused = { said: 'Zephlin could not delete the data.', detail: null };
    const { flow, ipc, sequence } = await started({ reset_leftover_database: [{ fail: refused }, { ok: null }] });
    const offer = { volumes: ['old_db', 'old_files'], containers: ['old-server'], database: true };
    await flow.start_fresh(offer);
    expect(flow.state.install_problem).toEqual(refused);
    expect(sequence.asked).toEqual([]);
    await flow.start_fresh(offer);
    expect(ipc.calls('reset_leftover_database')[1]).toEqual({
      root: ROOT,
      volumes: ['old_db', 'old_files'],
      containers: ['old-server'],
      confirmed: true,
    });
    expect(flow.state).toMatchObject({ install_problem: null, flow_problem: null, busy: false, progress: [] });
    expect(sequence.asked).toEqual(['retry']);
  });

  test.each<[string, object, object, string]>([
    ['volumes and containers', { leftover_reset: ['db', 'files'], leftover_containers: ['c1'], database_reset: 'db' },
      { volumes: ['db', 'files'], containers: ['c1'], database: true },
      'its database of saved chats, Bots, and settings, and its Bot files and browser sign-ins'],
    ['a database only', { database_reset: 'zephlin_db' }, { volumes: ['zephlin_db'], containers: [], database: true },
      'its database of saved chats, Bots, and settings'],
    ['files only', { leftover_reset: ['files'] }, { volumes: ['files'], containers: [], database: false },
      'its Bot files and browser sign-ins'],
    ['nothing', {}, { volumes: [], containers: [], database: false }, 'its Bot files and browser sign-ins'],
  ])('the leftover offer of %s', (_, keys, offer, kept) => {
    const read = leftover_offer({ said: 'Old data found.', ...keys });
    expect(read).toEqual(offer);
    expect(leftover_kept(read)).toBe(kept);
  });

  test('Change installation forgets the finished installation, so Install runs it again', async () => {
    const { flow, ipc } = await started({ prepare_installation: { ok: null } });
    await flow.install_and_move_on(false);
    expect(ipc.calls('prepare_installation')).toHaveLength(1);
    flow.change_installation();
    expect(flow.state).toMatchObject({ step: 'install', install_record: null });
    await flow.install_and_move_on(false);
    expect(ipc.calls('prepare_installation')).toHaveLength(2);
  });

  test('a failed desktop update is routed and handed back for its panel', async () => {
    const refused = { said: 'Signed desktop shell updates are not configured in this build.', detail: null };
    const { flow, ipc } = await started({ apply_shell_update: { fail: refused } });
    expect(await flow.apply_shell_update('0.4.0')).toEqual(refused);
    expect(ipc.calls('apply_shell_update')).toEqual([{ root: ROOT, version: '0.4.0', restartAcknowledged: true }]);
    expect(flow.state).toMatchObject({ busy: false, flow_problem: refused });
  });

  test('the release status line shows the running release step only while busy', async () => {
    const { flow, ipc } = await started({ prepare_installation: { hold: true } });
    void flow.install_and_move_on(false);
    ipc.emit('setup:progress', { step: 'release', ok: true, detail: 'Updating Zephlin to v0.3.2.', running: true });
    ipc.emit('setup:progress', { step: 'images', ok: true, detail: 'Downloading.', running: true });
    expect(release_status(flow.state)).toBe('Updating Zephlin to v0.3.2.');
    ipc.settle('prepare_installation', { ok: null });
    await flush();
    expect(release_status(flow.state)).toBeNull();
  });
});
