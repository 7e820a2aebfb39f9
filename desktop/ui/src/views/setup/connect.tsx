// The connect screens: "Getting ready" while a new setup finishes and starts by itself, the stopped
// screen of an installation started before, and the running screen with Show and Stop; with them the
// leftover-data panel and the desktop update panel.

import { useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Card, InlineFailure, ProblemBox, SectionHeader, StatusLine, StepList } from '../../components/pieces';
import { use_ipc } from '../../components/ipc_context';
import {
  is_returning,
  leftover_kept,
  leftover_offer,
  release_status,
  shown_problem,
  type LeftoverOffer,
} from '../../rules/setup_flow';
import { start_stopped } from '../../rules/backend_panels';
import { installable_version, ShellUpdatePanel } from '../../rules/shell_update';
import { BackendSection, use_model } from './backend';
import type { ScreenProps } from './setup_view';

function ReleaseStatus({ flow }: ScreenProps) {
  const line = release_status(flow.state);
  return line !== null ? <StatusLine text={line} /> : null;
}

function LeftoverPanel({ flow, offer }: ScreenProps & { offer: LeftoverOffer }) {
  const heading = useId();
  const busy = flow.state.busy;
  // Deleting cannot be undone, so Start fresh first asks once more; the question offers Cancel
  // first and takes the focus there, and Cancel gives it back to Start fresh.
  const [confirming, set_confirming] = useState(false);
  const cancel = useRef<HTMLButtonElement>(null);
  const start = useRef<HTMLButtonElement>(null);
  const focus_next = useRef<'cancel' | 'start' | null>(null);
  useLayoutEffect(() => {
    const target = focus_next.current === 'cancel' ? cancel.current : focus_next.current === 'start' ? start.current : null;
    focus_next.current = null;
    target?.focus();
  }, [confirming]);
  const ask = (asking: boolean) => {
    focus_next.current = asking ? 'cancel' : 'start';
    set_confirming(asking);
  };
  const kept = leftover_kept(offer);
  return (
    <section class="leftover" role="alert" aria-labelledby={heading}>
      <h2 id={heading}>A previous Zephlin installation left data here</h2>
      <p>{`It includes ${kept}. A new installation does not reuse it. Start fresh permanently deletes that data, then starts Zephlin.`}</p>
      {confirming ? (
        <div class="confirm" role="group" aria-label="Delete the data">
          <p>
            <strong>{`This permanently deletes ${kept}. It cannot be undone.`}</strong>
          </p>
          <div class="row">
            <button ref={cancel} type="button" class="quiet" disabled={busy} onClick={() => ask(false)}>
              Cancel
            </button>
            <button type="button" class="danger" disabled={busy} onClick={() => void flow.start_fresh(offer)}>
              {busy ? 'Starting fresh…' : 'Delete and start fresh'}
            </button>
          </div>
        </div>
      ) : (
        <div class="row">
          <button ref={start} type="button" disabled={busy} onClick={() => ask(true)}>
            Start fresh
          </button>
        </div>
      )}
      <p class="footnote">
        {`To keep that data instead, do not choose Start fresh. The data stays on this computer, and restoring the previous installation’s folder${offer.database ? ', with its original encryption key,' : ''} lets Zephlin use it again.`}
      </p>
      <details class="leftover-list">
        <summary>What Start fresh deletes</summary>
        <ul>
          {offer.volumes.map((volume) => (
            <li key={volume}>
              <code>{volume}</code>
            </li>
          ))}
        </ul>
        {offer.containers.length > 0 && (
          <>
            <p>It first removes these stopped containers from the previous installation, which still use those volumes:</p>
            <ul>
              {offer.containers.map((container) => (
                <li key={container}>
                  <code>{container}</code>
                </li>
              ))}
            </ul>
          </>
        )}
      </details>
    </section>
  );
}

function DesktopUpdatePanel({ flow }: ScreenProps) {
  const ipc = use_ipc();
  const panel = use_model(
    () => new ShellUpdatePanel(ipc, (version) => flow.apply_shell_update(version)),
    () => {},
    (model) => model.dispose(),
  );
  const { working, status, acknowledged, problem } = panel.state;
  const version = installable_version(status);
  return (
    <details class="desktop-update">
      <summary>Desktop application updates</summary>
      <p>
        Zephlin updates itself with signed updates from its publisher. The next Start after an update brings this installation to the
        same version and keeps your data.
      </p>
      <div class="row">
        <button type="button" class="quiet" disabled={working} onClick={() => void panel.check()}>
          Check desktop shell update
        </button>
      </div>
      {status !== null && status.detail !== '' && <p role="status">{status.detail}</p>}
      {version !== null && (
        <>
          <p>{`Desktop application ${version} is available.`}</p>
          <label class="check">
            <input
              type="checkbox"
              checked={acknowledged}
              disabled={working}
              onChange={(event) => panel.acknowledge((event.target as HTMLInputElement).checked)}
            />
            <span>Stop Zephlin and restart the desktop application after installation.</span>
          </label>
          <div class="row">
            <button type="button" class="primary" disabled={!acknowledged || working} onClick={() => void panel.install()}>
              Install signed desktop update
            </button>
          </div>
        </>
      )}
      {working && <p role="status">Checking or downloading the signed update…</p>}
      {problem !== null && <ProblemBox problem={problem} />}
    </details>
  );
}

function StoppedScreen({ flow }: ScreenProps) {
  const s = flow.state;
  const problem = shown_problem(s);
  const runs = flow.sequence.state.running;
  // A start that stopped short is no installation ready to reopen: the heading says what failed.
  const stopped = start_stopped(flow.sequence.state);
  return (
    <Card>
      <h1>{runs ? 'Starting Zephlin' : (stopped?.heading ?? 'Zephlin is stopped')}</h1>
      <p class="lead">
        {runs
          ? 'Starting the back end first, then the rest of Zephlin.'
          : (stopped?.lead ?? 'Your installation and saved connections are ready to reopen.')}
      </p>
      <BackendSection flow={flow} offer_start />
      <ReleaseStatus flow={flow} />
      {problem !== null && <ProblemBox problem={problem} />}
      {!runs && (
        <>
          <div class="row">
            <button type="button" class="quiet" disabled={s.busy} onClick={() => flow.go_to('model')}>
              Change AI connection
            </button>
            {problem !== null && (
              <button type="button" class="quiet" disabled={s.busy} onClick={() => void flow.repair()}>
                Repair installation
              </button>
            )}
          </div>
          <DesktopUpdatePanel key={s.root} flow={flow} />
          <details class="installation-options">
            <summary>Installation options</summary>
            <div class="row">
              <button type="button" class="quiet" disabled={s.busy} onClick={() => flow.change_installation()}>
                Change installation
              </button>
            </div>
          </details>
        </>
      )}
    </Card>
  );
}

function RunningScreen({ flow }: ScreenProps) {
  const s = flow.state;
  const problem = shown_problem(s);
  // Zephlin runs while this screen shows, whatever failed: the heading names what did not work.
  const heading =
    s.running_failure === 'stop' ? 'Zephlin did not stop' : s.running_failure === 'show' ? 'Zephlin did not open' : 'Zephlin is running';
  // With what failed named above, the lead says what its button does.
  const retry_lead = s.running_failure === 'stop' ? 'Stop Zephlin tries again.' : s.running_failure === 'show' ? 'Show Zephlin tries again.' : null;
  return (
    <Card>
      <h1>{heading}</h1>
      {retry_lead !== null && <p class="lead">{retry_lead}</p>}
      {problem === null &&
        (s.notice !== null ? (
          <InlineFailure problem={s.notice} />
        ) : (
          <p class="lead">Zephlin is open in this window. You can also show it or stop it from the menu bar.</p>
        ))}
      <StepList steps={s.progress} />
      {problem !== null && <ProblemBox problem={problem} />}
      {s.stopping && <StatusLine text="Stopping Zephlin…" />}
      {s.showing && <StatusLine text="Loading Zephlin…" />}
      <div class="row">
        <button type="button" class="primary" disabled={s.busy || s.showing} onClick={() => void flow.show()}>
          Show Zephlin
        </button>
        <button type="button" class="quiet" disabled={s.busy || s.showing} onClick={() => void flow.stop()}>
          Stop Zephlin
        </button>
      </div>
      {/* Inside the one card, below what the screen is for: a card of its own held only this closed disclosure. */}
      {is_returning(s) && <DesktopUpdatePanel key={s.root} flow={flow} />}
    </Card>
  );
}

function GettingReadyScreen({ flow }: ScreenProps) {
  const s = flow.state;
  const returning = is_returning(s);
  const problem = shown_problem(s);
  const offer = leftover_offer(problem);
  const has_offer = offer.volumes.length > 0;
  const runs = flow.sequence.state.running;
  // "Starts by itself" no longer holds once the start stopped short: the heading says what failed.
  const stopped = start_stopped(flow.sequence.state);
  return (
    <Card>
      {!returning && <SectionHeader at="Start" />}
      <h1>{stopped?.heading ?? 'Getting ready'}</h1>
      <p class="lead">
        {stopped?.lead ?? 'Zephlin is setting up on this computer and starts by itself when it’s ready. This can take a few minutes.'}
      </p>
      {has_offer && (
        <LeftoverPanel key={JSON.stringify([s.root, offer.volumes, offer.containers])} flow={flow} offer={offer} />
      )}
      <BackendSection flow={flow} offer_start />
      <ReleaseStatus flow={flow} />
      {problem !== null && !has_offer && <ProblemBox problem={problem} />}
      {!runs && !s.busy && (
        <div class="row">
          <button type="button" class="quiet" onClick={() => (returning ? flow.clear_reconnecting() : flow.go_to('model'))}>
            Back
          </button>
        </div>
      )}
    </Card>
  );
}

export function ConnectScreens({ flow }: ScreenProps) {
  const s = flow.state;
  if (is_returning(s) && !s.reconnecting && !s.running) return <StoppedScreen flow={flow} />;
  if (s.running) return <RunningScreen flow={flow} />;
  return <GettingReadyScreen flow={flow} />;
}
