// The Windows readiness screens, in their least form: what blocks the engine and what to do by hand.
// The fixes, the restart button and the per-blocker descriptions come with the full screens.

import { Card } from '../../components/pieces';
import type { ScreenProps } from './setup_view';

export function RestartScreen(_: ScreenProps) {
  return (
    <Card>
      <p class="eyebrow">Before Zephlin can start</p>
      <h1>Restart Windows to finish</h1>
      <p class="lead">
        Windows Subsystem for Linux is set up. Windows needs to restart before Zephlin can use it. Zephlin opens again
        after you sign back in.
      </p>
    </Card>
  );
}

export function BlockerScreen({ flow }: ScreenProps) {
  const { instruction } = flow.state;
  return (
    <Card>
      <p class="eyebrow">Before Zephlin can start</p>
      {instruction !== '' && <p class="lead preformatted">{instruction}</p>}
    </Card>
  );
}
