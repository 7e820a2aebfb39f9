// The account step in its least form: the flow can move on through it. The sign-in, the agreement and
// the app connection come with the full account screen.

import { Card, ProblemBox, SectionHeader } from '../../components/pieces';
import { shown_problem } from '../../rules/setup_flow';
import type { ScreenProps } from './setup_view';

export function AccountScreen({ flow }: ScreenProps) {
  const problem = shown_problem(flow.state);
  return (
    <Card>
      <SectionHeader at="Account" />
      <h1>Sign in to Quorvantis</h1>
      <p class="lead">Zephlin runs on this computer with your Quorvantis account. Sign in, then accept the license agreement.</p>
      {problem !== null && <ProblemBox problem={problem} />}
      <div class="row">
        <button type="button" class="primary" onClick={() => flow.account_done(null)}>
          Continue
        </button>
      </div>
    </Card>
  );
}
