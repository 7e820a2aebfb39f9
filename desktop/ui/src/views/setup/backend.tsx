// The pieces that show the back-end sequence: its section on the connect screens, the alert above the
// install and AI screens, the needs-you panels (maker-account sign-in, license agreement) and the
// sign-in waiting panel that the account step shares.

import { useLayoutEffect, useMemo } from 'preact/hooks';
import { OutsideLink, ProblemBox, StatusLine, StepList } from '../../components/pieces';
import { use_ipc } from '../../components/ipc_context';
import { use_store } from '../../components/use_store';
import { AgreementPanel, agreement_view, backend_alert, BackendSignIn, needs_you, START_STOPPED } from '../../rules/backend_panels';
import { sequence_rows, sequence_stopped } from '../../rules/backend_sequence';
import { SignInPagePoll } from '../../rules/sign_in_page';
import type { ScreenProps } from './setup_view';

/** A model made once per mounted panel, started on mount and disposed when the panel goes away. */
export function use_model<M extends { readonly state: unknown; subscribe(listener: () => void): () => void }>(
  make: () => M,
  start: (model: M) => void,
  dispose: (model: M) => void,
): M {
  const model = useMemo(make, []);
  use_store(model);
  useLayoutEffect(() => {
    start(model);
    return () => dispose(model);
  }, [model]);
  return model;
}

export function SignInWaitingPanel({ attempt, waiting, on_cancel }: { attempt: string; waiting: string; on_cancel: () => void }) {
  const ipc = use_ipc();
  const poll = use_model(
    () => new SignInPagePoll(ipc, attempt),
    (model) => model.start(),
    (model) => model.stop(),
  );
  const page = poll.state.page;
  return (
    <div class="sign-in-waiting">
      <StatusLine text={waiting} />
      {page !== null && (
        <>
          <p class="footnote">
            Check that the page shows this code: <strong>{page.userCode}</strong>
          </p>
          <p>
            Didn't open? <OutsideLink href={page.url}>Open the sign-in page</OutsideLink>
          </p>
          <p class="footnote">
            If your browser shows the Quorvantis dashboard after you choose an organization, open the sign-in page again.
          </p>
        </>
      )}
      <div class="row">
        <button type="button" class="quiet" onClick={on_cancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}

function BackendSignInPanel({ flow }: ScreenProps) {
  const ipc = use_ipc();
  const panel = use_model(
    () => new BackendSignIn(ipc, () => flow.sequence.retry()),
    () => {},
    (model) => model.dispose(),
  );
  const { attempt, said } = panel.state;
  return (
    <div class="needs-you">
      <p>Zephlin's back end needs your Quorvantis account.</p>
      {attempt !== null ? (
        <SignInWaitingPanel
          key={attempt}
          attempt={attempt}
          waiting="Finish signing in in your browser…"
          on_cancel={() => panel.cancel()}
        />
      ) : (
        <div class="row">
          <button type="button" class="primary" onClick={() => panel.sign_in()}>
            Sign in to Quorvantis
          </button>
        </div>
      )}
      {said !== null && (
        <p class="footnote error" role="alert">
          {said}
        </p>
      )}
    </div>
  );
}

function AgreementNeeded({ flow }: ScreenProps) {
  const ipc = use_ipc();
  const panel = use_model(
    () => new AgreementPanel(ipc),
    (model) => model.start(),
    (model) => model.dispose(),
  );
  const view = agreement_view(panel.state.terms, panel.state.failed, flow.sequence.state.refused);
  const try_again = (
    <div class="row">
      <button type="button" onClick={() => flow.sequence.retry()}>
        Try again
      </button>
    </div>
  );
  switch (view.show) {
    case 'unavailable':
      return (
        <div class="needs-you">
          <p class="footnote error" role="alert">
            The license agreement could not be shown. Try again.
          </p>
          {try_again}
        </div>
      );
    case 'loading':
      return (
        <div class="needs-you">
          <StatusLine text="Getting the license agreement…" />
        </div>
      );
    case 'refused':
      return (
        <div class="needs-you">
          <p class="footnote error" role="alert">
            The back end did not take the acceptance from Zephlin. If a coding agent or a script opened Zephlin, quit it, open it
            yourself, and accept again.
          </p>
          {try_again}
        </div>
      );
    case 'terms':
      return (
        <div class="needs-you">
          <p>{`To run Zephlin on this computer, accept the Quorvantis license agreement for ${view.terms.organizationName}.`}</p>
          <p class="footnote">
            <OutsideLink href={view.terms.url}>Read the agreement</OutsideLink>
            {` (${view.terms.version})`}
          </p>
          <div class="row">
            <button type="button" class="primary" onClick={() => flow.sequence.accept_terms(view.terms.version)}>
              Accept
            </button>
          </div>
        </div>
      );
  }
}

/** Nothing unless the sequence stopped for a sign-in or the agreement. */
export function NeedsYouPanel({ flow }: ScreenProps) {
  switch (needs_you(flow.sequence.state)) {
    case 'sign-in':
      return <BackendSignInPanel flow={flow} />;
    case 'agreement':
      return <AgreementNeeded flow={flow} />;
    default:
      return null;
  }
}

export function BackendSection({ flow, offer_start }: ScreenProps & { offer_start: boolean }) {
  const q = flow.sequence.state;
  const stopped = sequence_stopped(q);
  return (
    <section class="backend" aria-label="Back end on this computer">
      <StepList steps={sequence_rows(q)} label="Back end on this computer" />
      <NeedsYouPanel flow={flow} />
      {stopped && q.problem !== null && <ProblemBox problem={q.problem} />}
      <div class="row">
        {q.running && q.at !== 'start' && (
          <button type="button" class="quiet" onClick={() => flow.sequence.cancel()}>
            Cancel
          </button>
        )}
        {stopped && (
          // The one way on after a failed start; a request for the user keeps its own button first.
          <button type="button" class={needs_you(q) === null ? 'primary' : undefined} onClick={() => flow.sequence.retry()}>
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

/** Shown above the install and AI screens only while the sequence is stopped. */
export function BackendAlert({ flow }: ScreenProps) {
  const q = flow.sequence.state;
  const alert = backend_alert(q);
  if (alert === null) return null;
  const retry = (
    <div class="row">
      <button type="button" onClick={() => flow.sequence.retry()}>
        Retry
      </button>
    </div>
  );
  if (alert === 'needs-you') {
    return (
      // A request for the user, not a failure: styled as a notice.
      <section class="backend-alert notice" role="alert" aria-label="Back end">
        <h2>Setup needs you</h2>
        <NeedsYouPanel flow={flow} />
      </section>
    );
  }
  if (alert === 'start-failed') {
    return (
      <section class="backend-alert" role="alert" aria-label="Zephlin">
        <h2>{START_STOPPED['start-failed'].heading}</h2>
        <p>{START_STOPPED['start-failed'].lead}</p>
        {retry}
      </section>
    );
  }
  return (
    <section class="backend-alert" role="alert" aria-label="Back end">
      <h2>{START_STOPPED['setup-stopped'].heading}</h2>
      <p>{q.blocked?.said || q.problem?.said || ''}</p>
      {retry}
    </section>
  );
}
