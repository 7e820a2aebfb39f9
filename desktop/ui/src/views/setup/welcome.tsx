// The welcome screen: what will happen, and Install, which starts the installation in the background.

import { Card, Lockup, ProblemBox } from '../../components/pieces';
import { shown_problem } from '../../rules/setup_flow';
import type { ScreenProps } from './setup_view';

export function WelcomeScreen({ flow }: ScreenProps) {
  const problem = shown_problem(flow.state);
  return (
    <Card class="welcome">
      <Lockup />
      <h1>Set up Zephlin</h1>
      <p class="lead large">Installs the Zephlin app and backend on this computer. The first setup takes about 10 minutes.</p>
      <div class="row">
        <button type="button" class="primary" onClick={() => flow.begin_install()}>
          Install
        </button>
      </div>
      {problem !== null && <ProblemBox problem={problem} />}
    </Card>
  );
}
