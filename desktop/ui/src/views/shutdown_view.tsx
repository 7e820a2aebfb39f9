// The shutdown view: the quit clean-up's progress, ordered by `seq`, until the program closes.

import { useLayoutEffect, useMemo } from 'preact/hooks';
import { Card, StepList } from '../components/pieces';
import { use_ipc } from '../components/ipc_context';
import { use_store } from '../components/use_store';
import { QuitWatch, shutdown_lead } from '../rules/quit';
import type { QuitProgress } from '../rules/records';

export function ShutdownSheet({ progress }: { progress: QuitProgress | null }) {
  return (
    <Card class="shutdown">
      <h1>Shutting down Zephlin</h1>
      <p class="lead" role="status">
        {shutdown_lead(progress)}
      </p>
      <StepList steps={progress?.steps ?? []} label="Shutdown progress" />
    </Card>
  );
}

export function ShutdownView() {
  const ipc = use_ipc();
  const watch = useMemo(() => new QuitWatch(ipc), [ipc]);
  const { progress } = use_store(watch);
  useLayoutEffect(() => {
    watch.start(true);
    return () => watch.stop();
  }, [watch]);
  return <ShutdownSheet progress={progress} />;
}
