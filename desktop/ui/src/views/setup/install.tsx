// The install screen: the installation's progress folded into two plain rows, the back-end alert, and
// the buttons to retry the installation or go on to the AI connection.

import { Card, ProblemBox, SectionHeader, StepList } from '../../components/pieces';
import { grouped_install_rows, told_once } from '../../rules/install_rows';
import { is_installation_complete, shown_problem } from '../../rules/setup_flow';
import { BackendAlert } from './backend';
import type { ScreenProps } from './setup_view';

export function InstallScreen({ flow }: ScreenProps) {
  const s = flow.state;
  const complete = is_installation_complete(s);
  const problem = shown_problem(s);
  // Over a failed run the heading says so, and the lead what the button below does.
  const failed = !complete && !s.busy && s.install_record?.status === 'failed';
  return (
    <Card>
      <SectionHeader at="Install" />
      <h1>{complete ? 'Installation complete' : failed ? 'Zephlin did not install' : 'Installing Zephlin'}</h1>
      <p class="lead">
        {complete
          ? 'Zephlin’s local software is ready. Next, connect your AI.'
          : failed
            ? 'Retry installation runs the installation again.'
            : "This installs Zephlin on this computer: the front end, the back end, the database, your Bots, and the computers they work on. It's a large download the first time, so you might want to grab a coffee or tea."}
      </p>
      <StepList steps={told_once(grouped_install_rows(s.progress, s.busy), problem?.said ?? null)} elapsed={false} />
      <BackendAlert flow={flow} />
      {problem !== null && <ProblemBox problem={problem} />}
      {!s.busy && (
        <div class="row">
          <button type="button" class="quiet" onClick={() => flow.go_to('welcome')}>
            Back
          </button>
          {complete ? (
            <button
              type="button"
              class="primary"
              onClick={() => {
                flow.empty_progress();
                flow.go_to('model');
              }}
            >
              Continue to sign in
            </button>
          ) : (
            <button
              type="button"
              class="primary"
              disabled={s.root.trim() === ''}
              onClick={() => void flow.install_and_move_on(false)}
            >
              {s.install_record?.status === 'failed' ? 'Retry installation' : 'Install Zephlin'}
            </button>
          )}
        </div>
      )}
    </Card>
  );
}
