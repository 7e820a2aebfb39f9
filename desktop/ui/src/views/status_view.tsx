// The status window's view: what runs on this computer and how much memory it uses, with its actions.

import { useEffect, useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import { Card, StatusLine } from '../components/pieces';
import { use_ipc } from '../components/ipc_context';
import { use_screen_focus } from '../components/screen_focus';
import { use_store } from '../components/use_store';
import { format_memory } from '../rules/format';
import type { ProcessMemory } from '../rules/records';
import {
  ACTION_BUSY_TEXT,
  backend_shown_running,
  chip_text,
  part_label,
  readiness_label,
  StatusModel,
  type Section,
} from '../rules/status';

function Parts({ parts, section }: { parts: readonly ProcessMemory[]; section: Section }) {
  if (parts.length === 0) return null;
  return (
    <ul class="parts">
      {parts.map((part, index) => (
        <li key={`${index}:${part.name}`}>
          <span class="part-name">{part_label(part.name, section)}</span>
          <span class="part-memory">{typeof part.memoryBytes === 'number' ? format_memory(part.memoryBytes) : '—'}</span>
        </li>
      ))}
    </ul>
  );
}

export function StatusView() {
  const ipc = use_ipc();
  const model = useMemo(
    () =>
      new StatusModel(ipc, {
        visible: () => document.visibilityState === 'visible',
        write_clipboard: (text) => navigator.clipboard.writeText(text),
      }),
    [ipc],
  );
  const s = use_store(model);
  useLayoutEffect(() => {
    const on_visibility = () => model.visibility_changed();
    document.addEventListener('visibilitychange', on_visibility);
    model.show();
    return () => {
      document.removeEventListener('visibilitychange', on_visibility);
      model.hide();
    };
  }, [model]);

  // The window opens on its one screen: the heading takes the focus and is announced, and takes it
  // back when an action ends with the focus nowhere.
  const region = useRef<HTMLParagraphElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  use_screen_focus(region, { first_screen_is_new: true });
  const busy = s.action !== null;
  useEffect(() => {
    const active = document.activeElement;
    if (!busy && heading.current !== null && (active === null || active === document.body)) {
      heading.current.tabIndex = -1;
      heading.current.focus();
    }
  }, [busy]);

  const status = s.status;
  // While a stop takes the stack down the app is not yet stopped: still shown running, with the busy line.
  const app_running = status !== null && (status.zephlinRunning || s.stopping);
  const busy_text = s.action !== null ? ACTION_BUSY_TEXT[s.action] : s.stopping ? ACTION_BUSY_TEXT['zephlin-stop'] : null;
  return (
    <>
      <p ref={region} class="visually-hidden" aria-live="polite" aria-atomic="true" />
      <Card class="status">
        <h1 ref={heading}>Status</h1>
        <p class="lead">What Zephlin is running on this computer, and how much memory it uses.</p>
        {status === null && s.message !== null ? (
          // The first read failed: nothing to show yet, so say so and offer the way on.
          <>
            <p class="footnote error" role="alert">
              {s.message}
            </p>
            <div class="row">
              <button type="button" onClick={() => void model.refresh()}>
                Refresh
              </button>
            </div>
          </>
        ) : status === null ? (
          <StatusLine text="Reading Zephlin's status…" />
        ) : (
          <>
            <section class="status-section" aria-labelledby="status-app">
              <div class="section-head">
                <h2 id="status-app">App</h2>
                <span class="chip">
                  {chip_text(app_running ? 'Running' : 'Stopped', app_running, [
                    ...status.processes,
                    ...status.containers,
                  ])}
                </span>
              </div>
              <Parts parts={[...status.processes, ...status.containers]} section="app" />
              {status.zephlinRunning && (
                <div class="row">
                  {status.zephlinHeld && (
                    <button type="button" disabled={busy} onClick={() => void model.run_action('zephlin-restart')}>
                      Restart
                    </button>
                  )}
                  <button type="button" class="quiet" disabled={busy} onClick={() => void model.run_action('zephlin-stop')}>
                    Stop
                  </button>
                </div>
              )}
            </section>

            {status.intelligenceStack !== null && <BackendSection model={model} />}

            <section class="status-section" aria-labelledby="status-engine">
              <div class="section-head">
                <h2 id="status-engine">{status.engine === 'podman' ? 'Podman' : 'Docker'}</h2>
                <span class="chip">{status.engine !== null ? 'Running' : 'Not running'}</span>
              </div>
            </section>

            {busy_text !== null && <StatusLine text={busy_text} />}
            {s.message !== null && (
              <p class="footnote error" role="alert">
                {s.message}
              </p>
            )}

            <dl class="facts">
              <dt>Installed in</dt>
              <dd>{status.root}</dd>
              <dt>Version</dt>
              <dd>{`${status.version} · ${status.build}`}</dd>
              {s.stack !== null && (
                <>
                  <dt>Back end</dt>
                  <dd>{s.stack}</dd>
                </>
              )}
            </dl>

            <div class="row">
              <button type="button" class="quiet" disabled={busy} onClick={() => void model.refresh()}>
                Refresh
              </button>
              <button type="button" class="quiet" onClick={() => void model.copy_diagnostics()}>
                {s.copied ? 'Copied' : 'Copy diagnostics'}
              </button>
            </div>
          </>
        )}
      </Card>
    </>
  );
}

function BackendSection({ model }: { model: StatusModel }) {
  const s = model.state;
  const status = s.status;
  if (status === null) return null;
  const running = backend_shown_running(status, s.readiness);
  const busy = s.action !== null;
  return (
    <section class="status-section" aria-labelledby="status-backend">
      <div class="section-head">
        <h2 id="status-backend">Back end</h2>
        <span class="chip">{chip_text(running ? readiness_label(s.readiness) : 'Stopped', running, status.intelligenceContainers)}</span>
      </div>
      <Parts parts={status.intelligenceContainers} section="backend" />
      <div class="row">
        {running ? (
          <>
            <button type="button" disabled={busy} onClick={() => void model.run_action('intelligence-restart')}>
              Restart
            </button>
            <button type="button" class="quiet" disabled={busy} onClick={() => void model.run_action('intelligence-stop')}>
              Stop
            </button>
          </>
        ) : (
          <button type="button" disabled={busy} onClick={() => void model.run_action('intelligence-start')}>
            Start
          </button>
        )}
      </div>
      {status.zephlinRunning && (
        <p class="footnote">Zephlin uses its back end while it runs. Stopping it frees memory until you start it again here.</p>
      )}
    </section>
  );
}
