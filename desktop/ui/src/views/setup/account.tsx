// The account step: sign in to the maker's account in the browser, accept its license agreement and
// connect the apps. The step's rules live in AccountStep; this screen only shows its state.

import { Card, InlineFailure, OutsideLink, ProblemBox, SectionHeader, StatusLine } from '../../components/pieces';
import { use_ipc } from '../../components/ipc_context';
import { AccountStep } from '../../rules/account';
import { shown_problem } from '../../rules/setup_flow';
import { SignInWaitingPanel, use_model } from './backend';
import type { ScreenProps } from './setup_view';

export function AccountScreen({ flow }: ScreenProps) {
  const ipc = use_ipc();
  const step = use_model(
    () => new AccountStep(ipc, { root: () => flow.state.root.trim(), done: (version) => flow.account_done(version) }),
    (model) => model.start(),
    (model) => model.dispose(),
  );
  const a = step.state;
  const problem = shown_problem(flow.state);
  return (
    <Card>
      <SectionHeader at="Account" />
      <h1>{a.at === 'agreement' ? 'Accept the license agreement' : a.at === 'apps-failed' ? 'Connect your apps' : 'Sign in to Quorvantis'}</h1>
      <p class="lead">
        {a.at === 'agreement'
          ? `To run Zephlin on this computer, accept the Quorvantis license agreement for ${a.terms.organizationName}.`
          : a.at === 'apps-failed'
            ? 'Zephlin uses your Quorvantis account to set up apps like Gmail and Slack.'
            : 'Zephlin runs on this computer with your Quorvantis account. Sign in, then accept the license agreement.'}
      </p>
      {a.at !== 'agreement' && a.at !== 'apps-failed' && (
        <p class="footnote">Your conversations and files are stored on this computer. Signing in does not send them to Quorvantis.</p>
      )}
      {a.at === 'checking' && <StatusLine text="Checking your Quorvantis account…" />}
      {a.at === 'signing-in' && (
        <SignInWaitingPanel
          key={a.attempt}
          attempt={a.attempt}
          waiting="Finish signing in to Quorvantis in your browser…"
          on_cancel={() => step.cancel_sign_in()}
        />
      )}
      {a.at === 'apps' && <StatusLine text="Connecting your apps…" />}
      {a.at === 'apps-failed' && (
        <>
          <InlineFailure problem={a.problem} />
          <p class="footnote">You can continue without them. Zephlin tries again each time it starts.</p>
        </>
      )}
      {a.at === 'agreement' && (
        <p class="footnote">
          <OutsideLink href={a.terms.url}>Read the agreement</OutsideLink>
          {` (${a.terms.version})`}
        </p>
      )}
      {a.at === 'failed' && (
        <p class="footnote error" role="alert">
          {a.said}
        </p>
      )}
      {problem !== null && <ProblemBox problem={problem} />}
      <div class="row">
        {a.at === 'signed-out' && (
          <button type="button" class="primary" onClick={() => step.sign_in()}>
            Sign in to Quorvantis
          </button>
        )}
        {a.at === 'agreement' && (
          <button type="button" class="primary" onClick={() => step.accept()}>
            Accept
          </button>
        )}
        {a.at === 'apps-failed' && (
          <>
            <button type="button" class="primary" onClick={() => step.connect_apps_again()}>
              Connect apps
            </button>
            <button type="button" class="quiet" onClick={() => step.continue_without_apps()}>
              Continue
            </button>
          </>
        )}
        {a.at === 'failed' && (
          <button type="button" class="primary" onClick={() => step.try_again()}>
            Try again
          </button>
        )}
      </div>
    </Card>
  );
}
