import { afterEach, describe, expect, test, vi } from 'vitest';
import { invoke, listen, open_url } from '../../src/bridge';

type Handler = (message: unknown) => void;

function injected() {
  const handlers = new Map<number, Handler>();
  const ipc = {
    invoke: vi.fn((name: string, args: Record<string, unknown>) => Promise.resolve({ name, args })),
    listen: vi.fn((_event: string, handler: Handler) => {
      handlers.set(7, handler);
      return Promise.resolve(7);
    }),
    unlisten: vi.fn(() => Promise.reject(new Error('already gone'))),
    channel: vi.fn(),
  };
  vi.stubGlobal('window', { __ZEPHLIN_IPC__: ipc });
  return { ipc, handlers };
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('the bridge over the injected global', () => {
  test('a page opened outside the program gets a failure, not a crash', async () => {
    vi.stubGlobal('window', {});
    await expect(invoke('default_root')).rejects.toBe('This page was opened outside Zephlin, so it cannot reach the program.');
    await expect(listen('setup:progress', () => {})).rejects.toBeTypeOf('string');
  });

  test('commands go through with an empty object when they take no arguments; links through the opener', async () => {
    const { ipc } = injected();
    await expect(invoke('default_root')).resolves.toEqual({ name: 'default_root', args: {} });
    await open_url('https://example.test/help');
    expect(ipc.invoke).toHaveBeenLastCalledWith('plugin:opener|open_url', { url: 'https://example.test/help' });
  });

  test('a shell whose invoke throws still gives a rejected call', async () => {
    const { ipc } = injected();
    ipc.invoke.mockImplementation(() => {
      throw 'bad call';
    });
    await expect(invoke('providers')).rejects.toBe('bad call');
  });

  test('a listener gets the payload, bare or in an event envelope, and is removed once', async () => {
    const { ipc, handlers } = injected();
    const seen: unknown[] = [];
    const remove = await listen('quit:progress', (payload) => seen.push(payload));
    const step = { seq: 1, steps: [] };
    handlers.get(7)?.(step);
    handlers.get(7)?.({ event: 'quit:progress', id: 7, payload: step });
    handlers.get(7)?.({ event: 'another', payload: 1 });
    expect(seen).toEqual([step, step, { event: 'another', payload: 1 }]);
    remove();
    remove();
    expect(ipc.unlisten).toHaveBeenCalledTimes(1);
    expect(ipc.unlisten).toHaveBeenCalledWith('quit:progress', 7);
  });
});
