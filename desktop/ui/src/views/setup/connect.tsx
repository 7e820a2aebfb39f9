// The connect screens in their least form: getting ready, stopped and running, each with the back-end
// sequence's rows. Stop, the leftover-data panel and the desktop update panel come with the full screens.

import { Card, InlineFailure, ProblemBox, SectionHeader, StatusLine, StepList } from '../../components/pieces';
import { sequence_rows, sequence_stopped } from '../../rules/backend_sequence';
import { is_returning, shown_problem } from '../../rules/setup_flow';
import type { ScreenProps } from './setup_view';

function BackendSection({ flow, offer_start }: ScreenProps & { offer_start: boolean }) {
  const q = flow.sequence.state;
  const stopped = sequence_stopped(q);
  return (
    <section class="backend" aria-label="Back end on this computer">
      <StepList steps={sequence_rows(q)} label="Back end on this computer" />
      {stopped && q.problem !== null && <ProblemBox problem={q.problem} />}
      <div class="row">
        {q.running && q.at !== 'start' && (
          <button type="button" class="quiet" onClick={() => flow.sequence.cancel()}>
            Cancel
          </button>
        )}
        {stopped && (
          <button type="button" onClick={() => flow.sequence.retry()}>
            Retry
          </button>
        )}
        {offer_start && !q.running && q.at === null && (
          <button type="button" class="primary" disabled={flow.state.busy} onClick={() => flow.sequence.start()}>
            Start Zephlin
          </button>
        )}
      </div>
    </section>
  );
}

export function ConnectScreens({ flow }: ScreenProps) {
  const s = flow.state;
  const returning = is_returning(s);
  const problem = shown_problem(s);
  const sequence_runs = flow.sequence.state.running;

  if (returning && !s.reconnecting && !s.running) {
    return (
      <Card>
        <h1>{sequence_runs ? 'Starting Zephlin' : 'Zephlin is stopped'}</h1>
        <p class="lead">
          {sequence_runs ? 'Starting the back end first, then the rest of Zephlin.' : 'Your installation and saved connections are ready to reopen.'}
        </p>
        <BackendSection flow={flow} offer_start />
        <StepList steps={s.progress} />
        {problem !== null && <ProblemBox problem={problem} />}
        {!sequence_runs && (
          <div class="row">
            <button type="button" class="quiet" disabled={s.busy} onClick={() => flow.go_to('model')}>
              Change AI connection
            </button>
          </div>
        )}
      </Card>
    );
  }

  if (s.running) {
    return (
      <Card>
        <h1>{problem !== null ? 'Zephlin stopped' : 'Zephlin is running'}</h1>
        {problem === null &&
          (s.notice !== null ? (
            <InlineFailure problem={s.notice} />
          ) : (
            <p class="lead">Zephlin is open in this window. You can also show it or stop it from the menu bar.</p>
          ))}
        <StepList steps={s.progress} />
        {problem !== null && <ProblemBox problem={problem} />}
        {s.showing && <StatusLine text="Loading Zephlin…" />}
        <div class="row">
          <button type="button" class="primary" disabled={s.busy || s.showing} onClick={() => void flow.show()}>
            Show Zephlin
          </button>
        </div>
      </Card>
    );
  }

  return (
    <Card>
      {!returning && <SectionHeader at="Start" />}
      <h1>Getting ready</h1>
      <p class="lead">Zephlin is setting up on this computer and starts by itself when it’s ready. This can take a few minutes.</p>
      <BackendSection flow={flow} offer_start />
      <StepList steps={s.progress} />
      {problem !== null && <ProblemBox problem={problem} />}
      {!sequence_runs && !s.busy && (
        <div class="row">
          <button
            type="button"
            class="quiet"
            onClick={() => (returning ? flow.clear_reconnecting() : flow.go_to('model'))}
          >
            Back
          </button>
        </div>
      )}
    </Card>
  );
}
