// The setup flow's view: one SetupFlow for the life of the page, and the screen its state chooses.
// Each step has its own screen component; the screens read the flow's state and call its operations.

import { useEffect, useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import { Card, ProblemBox, StatusLine, StepList } from '../../components/pieces';
import { use_ipc } from '../../components/ipc_context';
import { use_screen_focus } from '../../components/screen_focus';
import { use_store } from '../../components/use_store';
import { choose_screen } from '../../rules/flow_rules';
import type { Ipc } from '../../rules/ipc';
import { SetupFlow } from '../../rules/setup_flow';
import { ShutdownSheet } from '../shutdown_view';
import { AccountScreen } from './account';
import { ConnectScreens } from './connect';
import { InstallScreen } from './install';
import { ModelScreen } from './model';
import { WelcomeScreen } from './welcome';
import { BlockerScreen, RestartScreen } from './windows';

export interface ScreenProps {
  flow: SetupFlow;
}

/** Grows the window when the content is taller than it; without a size observer nothing is done. */
function use_window_fitting(ipc: Ipc): void {
  useEffect(() => {
    if (typeof ResizeObserver === 'undefined') return;
    let frame: number | null = null;
    const check = () => {
      if (frame !== null) cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        frame = null;
        const height = document.documentElement.scrollHeight;
        if (height > window.innerHeight) {
          ipc.invoke('fit_setup_window', { contentHeight: height }).catch(() => {});
        }
      });
    };
    const observer = new ResizeObserver(check);
    observer.observe(document.body);
    check();
    return () => {
      observer.disconnect();
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, [ipc]);
}

function FlowScreen({ flow }: ScreenProps) {
  const s = flow.state;
  switch (choose_screen(s)) {
    case 'shutdown':
      return <ShutdownSheet progress={s.quit} />;
    case 'windows-problem':
      return (
        <Card>
          <h1>Zephlin could not check Windows setup</h1>
          {s.windows_problem && <ProblemBox problem={s.windows_problem} />}
          {/* As after a fix, a fresh start of the page checks Windows afresh. */}
          <div class="row">
            <button type="button" class="primary" onClick={() => window.location.reload()}>
              Try again
            </button>
          </div>
        </Card>
      );
    case 'restart':
      return <RestartScreen flow={flow} />;
    case 'blocker':
      return <BlockerScreen flow={flow} />;
    case 'loading':
      return (
        <Card>
          <h1>Getting Zephlin ready</h1>
          <StatusLine text="Checking your saved setup…" />
          <StepList steps={s.progress} />
        </Card>
      );
    case 'welcome':
      return <WelcomeScreen flow={flow} />;
    case 'account':
      return <AccountScreen flow={flow} />;
    case 'install':
      return <InstallScreen flow={flow} />;
    case 'model':
      return <ModelScreen flow={flow} />;
    case 'connect':
      return <ConnectScreens flow={flow} />;
  }
}

export function SetupView() {
  const ipc = use_ipc();
  const flow = useMemo(() => new SetupFlow(ipc), [ipc]);
  use_store(flow);
  use_store(flow.sequence);
  // Models start during commit rather than after a paint, so nothing they hear waits on a frame.
  useLayoutEffect(() => {
    flow.start();
    return () => flow.dispose();
  }, [flow]);
  use_window_fitting(ipc);
  const region = useRef<HTMLParagraphElement>(null);
  use_screen_focus(region);
  return (
    <>
      <p ref={region} class="visually-hidden" aria-live="polite" aria-atomic="true" />
      <FlowScreen flow={flow} />
    </>
  );
}
