import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { DesktopStatus } from '../../src/rules/records';
import {
  action_failure_message,
  backend_shown_running,
  chip_text,
  diagnostics_text,
  memory_total,
  part_label,
  readiness_label,
  StatusModel,
} from '../../src/rules/status';
import { FakeIpc, flush } from './fake_ipc';

describe('part names', () => {
  test.each<[string, 'app' | 'backend', string]>([
    ['zephlin-server-1', 'app', 'Front end and Bots'],
    ['zephlin-spire-agent-1', 'app', 'Other part'],
    ['spire-server-1', 'app', 'Other part'],
    ['zephlin-worker-2', 'app', 'Background jobs'],
    ['zephlin-postgres-1', 'app', 'Database'],
    ['zephlin-migrate-1', 'app', 'Database setup'],
    ['zephlin-supervisor-1', 'app', 'Bot computer manager'],
    ['zephlin-agent-computer-3f2a', 'app', 'Bot computer'],
    ['computer', 'app', 'Bot computer'],
    ['zephlin-agent-research-bot-1', 'app', 'Bot'],
    ['zephlin-server-x', 'app', 'Other part'],
    ['zephlin-host-broker', 'app', 'Other part'],
    ['k3d-local-server-0', 'backend', 'Conversations, memory and learning'],
    ['k3d-local-agent-0', 'backend', 'Other part'],
    ['zephlin-server-1', 'backend', 'Other part'],
  ])('%s in the %s section is %s', (name, section, label) => {
    expect(part_label(name, section)).toBe(label);
  });
});

describe('totals and chips', () => {
  test('a total sums the parts that have a figure, and is absent when none has', () => {
    expect(memory_total([{ name: 'a', memoryBytes: 1_000_000 }, { name: 'b', memoryBytes: null }, { name: 'c', memoryBytes: 500_000 }])).toBe(1_500_000);
    expect(memory_total([{ name: 'a', memoryBytes: null }])).toBeNull();
    expect(chip_text('Running', true, [{ name: 'a', memoryBytes: null }])).toBe('Running');
    expect(chip_text('Running', true, [{ name: 'a', memoryBytes: 1_500_000 }])).toBe('Running · 2 MB');
    expect(chip_text('Stopped', false, [{ name: 'a', memoryBytes: 1_500_000 }])).toBe('Stopped');
  });

  test.each([
    ['ready', 'Ready'],
    ['starting', 'Starting'],
    ['stopped', 'Stopped'],
    ['degraded', 'Not fully working'],
    ['unknown', 'Running'],
    [null, 'Running'],
  ] as const)('readiness %s reads %s', (readiness, label) => {
    expect(readiness_label(readiness)).toBe(label);
  });

  test('a back end shows running with a container unless it says it is stopped', () => {
    const status = { intelligenceContainers: [{ name: 'k3d-x-server-0', memoryBytes: 1 }] } as DesktopStatus;
    expect(backend_shown_running(status, null)).toBe(true);
    expect(backend_shown_running(status, 'stopped')).toBe(false);
    expect(backend_shown_running({ ...status, intelligenceContainers: [] }, 'ready')).toBe(false);
  });

  test.each([
    ['zephlin-restart', 'Restarting Zephlin did not finish. Try again.'],
    ['intelligence-stop', 'Stopping the back end did not finish. Try again.'],
  ] as const)('a failed %s reads %s', (action, message) => {
    expect(action_failure_message(action)).toBe(message);
  });
});

const STATUS: DesktopStatus = {
  zephlinRunning: true,
  zephlinHeld: true,
  processes: [{ name: 'host-broker', memoryBytes: 2_000_000 }],
  containers: [
    { name: 'zephlin-server-1', memoryBytes: 2_340_000_000 },
    { name: 'zephlin-worker-1', memoryBytes: null },
  ],
  intelligenceStack: 'local-1',
  intelligenceContainers: [{ name: 'k3d-local-server-0', memoryBytes: 400 }],
  engine: 'podman',
  root: 'C:\\Users\\ada\\Zephlin',
  appPort: 43123,
  version: '0.3.2',
  build: 'abc123',
};

describe('copy diagnostics', () => {
  test('with a back end and a port', () => {
    expect(diagnostics_text(STATUS, 'ready')).toBe(
      [
        'Zephlin Desktop 0.3.2 (abc123)',
        'Installed in C:\\Users\\ada\\Zephlin, app on port 43123',
        'Container engine: podman',
        'Zephlin: running',
        '  processes: host-broker 2 MB',
        '  containers: zephlin-server-1 2.3 GB, zephlin-worker-1 ?',
        'Back end: local-1, ready',
        '  containers: k3d-local-server-0 1 KB',
      ].join('\n'),
    );
  });

  test('without a back end, an engine or a port', () => {
    const bare = { ...STATUS, zephlinRunning: false, processes: [], containers: [], intelligenceStack: null, engine: null, appPort: null };
    expect(diagnostics_text(bare, null)).toBe(
      [
        'Zephlin Desktop 0.3.2 (abc123)',
        'Installed in C:\\Users\\ada\\Zephlin',
        'Container engine: not answering',
        'Zephlin: stopped',
        '  processes: none',
        '  containers: none',
        'Back end: not on this computer',
      ].join('\n'),
    );
  });

  test('a back end not checked yet', () => {
    expect(diagnostics_text(STATUS, null).split('\n')[6]).toBe('Back end: local-1, not checked');
  });
});

describe('the status model', () => {
  let visible = true;
  const clipboard: string[] = [];
  const host = {
    visible: () => visible,
    write_clipboard: async (text: string) => {
      clipboard.push(text);
    },
  };
  const ready = { outcome: 'completed', stack: null, reason: null, readiness: 'ready', updateTo: null };

  beforeEach(() => {
    vi.useFakeTimers();
    visible = true;
    clipboard.length = 0;
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  test('a failed read keeps the last record and its message; only a refresh clears it', async () => {
    const ipc = new FakeIpc({
      desktop_status: [{ ok: STATUS }, { fail: 'the status could not be read: gone' }, { ok: STATUS }, { ok: STATUS }],
      run_local_eval: { ok: ready },
    });
    const model = new StatusModel(ipc, host);
    model.show();
    await flush();
    expect(model.state.readiness).toBe('ready');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(model.state.message).toBe('Zephlin could not read its status. Try Refresh.');
    expect(model.state.status).toEqual(STATUS);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(model.state.message).toBe('Zephlin could not read its status. Try Refresh.');
    await model.refresh();
    expect(model.state.message).toBeNull();
    model.hide();
  });

  test('the back end is read with a fresh attempt each time, and a failed read shows no readiness', async () => {
    const ipc = new FakeIpc({ desktop_status: { ok: STATUS }, run_local_eval: [{ ok: ready }, { fail: 'timeout' }] });
    const model = new StatusModel(ipc, host);
    model.show();
    await flush();
    await model.refresh();
    expect(model.state.readiness).toBeNull();
    const [first, second] = ipc.calls('run_local_eval');
    expect(first).toMatchObject({ action: 'status', stack: 'local-1' });
    expect(first?.attempt).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(second?.attempt).not.toBe(first?.attempt);
    model.hide();
  });

  test('a restart waits 3 s before its refresh, and the restart of the back end stops then starts', async () => {
    const ipc = new FakeIpc({
      desktop_status: { ok: STATUS },
      restart_zephlin: { ok: null },
      run_local_eval: { ok: ready },
    });
    const model = new StatusModel(ipc, host);
    model.show();
    await flush();
    const restart = model.run_action('zephlin-restart');
    await flush();
    expect(model.state.action).toBe('zephlin-restart');
    await vi.advanceTimersByTimeAsync(2_999);
    expect(ipc.calls('desktop_status')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await restart;
    expect(model.state.action).toBeNull();
    expect(ipc.calls('desktop_status')).toHaveLength(2);

    await model.run_action('intelligence-restart');
    expect(ipc.calls('run_local_eval').map((call) => call.action)).toEqual(['status', 'status', 'stop', 'start', 'status']);
    model.hide();
  });

  test('a back-end action whose answer is not completed has failed', async () => {
    const ipc = new FakeIpc({
      desktop_status: { ok: STATUS },
      run_local_eval: [{ ok: ready }, { ok: { ...ready, outcome: 'blocked', reason: 'port-unavailable' } }, { ok: ready }],
    });
    const model = new StatusModel(ipc, host);
    model.show();
    await flush();
    await model.run_action('intelligence-start');
    expect(model.state.message).toBe('Starting the back end did not finish. Try again.');
    model.hide();
  });

  // The server stops answering before the containers are down; then they go.
  const GOING_DOWN: DesktopStatus = { ...STATUS, zephlinRunning: false, zephlinHeld: false, processes: [] };
  const STOPPED: DesktopStatus = { ...GOING_DOWN, containers: [] };

  test('a stop from here keeps its busy line until a read finds none of the containers', async () => {
    const ipc = new FakeIpc({
      desktop_status: [{ ok: STATUS }, { ok: GOING_DOWN }, { ok: GOING_DOWN }, { ok: STOPPED }],
      stop_zephlin_from_status: { ok: null },
      run_local_eval: { ok: ready },
    });
    const model = new StatusModel(ipc, host);
    model.show();
    await flush();
    const stop = model.run_action('zephlin-stop');
    await flush();
    expect(model.state).toMatchObject({ action: 'zephlin-stop', status: GOING_DOWN, stopping: true });
    await vi.advanceTimersByTimeAsync(1_000);
    expect(model.state).toMatchObject({ action: 'zephlin-stop', stopping: true });
    expect(ipc.calls('desktop_status')).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1_000);
    await stop;
    expect(model.state).toMatchObject({ action: null, status: STOPPED, stopping: false, message: null });
    model.hide();
  });

  test('a stop started elsewhere shows as stopping while its containers are listed, within a limit', async () => {
    const ipc = new FakeIpc({ desktop_status: [{ ok: STATUS }, { ok: GOING_DOWN }, { ok: STOPPED }], run_local_eval: { ok: ready } });
    const model = new StatusModel(ipc, host);
    model.show();
    await flush();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(model.state).toMatchObject({ status: GOING_DOWN, stopping: true, action: null });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(model.state).toMatchObject({ status: STOPPED, stopping: false });
    model.hide();

    // Containers that outlive their stop are shown as they are once the limit has passed.
    const lingering = new FakeIpc({ desktop_status: [{ ok: STATUS }, { ok: GOING_DOWN }], run_local_eval: { ok: ready } });
    const slow = new StatusModel(lingering, host);
    slow.show();
    await flush();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(slow.state.stopping).toBe(true);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(slow.state.stopping).toBe(false);
    slow.hide();

    // Never seen running: containers without an answering server are no stop of ours to announce.
    const first = new StatusModel(new FakeIpc({ desktop_status: { ok: GOING_DOWN }, run_local_eval: { ok: ready } }), host);
    first.show();
    await flush();
    expect(first.state).toMatchObject({ status: GOING_DOWN, stopping: false });
    first.hide();
  });

  test('copy writes the diagnostics and reads Copied for 2 s; a failed write changes nothing', async () => {
    const ipc = new FakeIpc({ desktop_status: { ok: STATUS }, run_local_eval: { ok: ready } });
    const model = new StatusModel(ipc, host);
    model.show();
    await flush();
    await model.copy_diagnostics();
    expect(clipboard).toEqual([diagnostics_text(STATUS, 'ready')]);
    expect(model.state.copied).toBe(true);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(model.state.copied).toBe(false);

    const refusing = new StatusModel(ipc, { ...host, write_clipboard: () => Promise.reject(new Error('denied')) });
    refusing.show();
    await flush();
    await refusing.copy_diagnostics();
    expect(refusing.state.copied).toBe(false);
    expect(refusing.state.message).toBeNull();
    model.hide();
    refusing.hide();
  });
});
