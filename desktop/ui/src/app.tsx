// The page: a decorative backdrop, then the one view that the fragment at load chooses.

import { IpcContext } from './components/ipc_context';
import type { Ipc } from './rules/ipc';
import type { ViewName } from './rules/view';
import { SetupView } from './views/setup/setup_view';
import { ShutdownView } from './views/shutdown_view';
import { StatusView } from './views/status_view';
import { UpdateBanner } from './views/update_banner';

export function App({ ipc, view }: { ipc: Ipc; view: ViewName }) {
  return (
    <IpcContext.Provider value={ipc}>
      <div class="backdrop" aria-hidden="true" />
      <main class="page">
        {view === 'shutdown' ? (
          <ShutdownView />
        ) : view === 'status' ? (
          <StatusView />
        ) : (
          <>
            <UpdateBanner />
            <SetupView />
          </>
        )}
      </main>
    </IpcContext.Provider>
  );
}
