// The command interface handed down to every piece; the app provides the bridge.

import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import { bridge } from '../bridge';
import type { Ipc } from '../rules/ipc';

export const IpcContext = createContext<Ipc>(bridge);

export function use_ipc(): Ipc {
  return useContext(IpcContext);
}
