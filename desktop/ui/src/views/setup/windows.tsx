// The Windows readiness screens: the blocker screen, which explains what stands in the way, offers the
// program's fix where there is one and always shows the manual steps, and the restart screen.

import { useEffect, useRef, useState } from 'preact/hooks';
import { Card, ProblemBox, StatusLine } from '../../components/pieces';
import { use_ipc } from '../../components/ipc_context';
import type { Blocker } from '../../rules/records';
import {
  BLOCKERS,
  FIX_RUNNING,
  FOOTNOTES,
  manual_steps,
  WindowsScreens,
  type ManualStep,
  type Segment,
} from '../../rules/windows';
import { use_model } from './backend';
import type { ScreenProps } from './setup_view';

const COPIED_MS = 2_000;

function CommandBlock({ commands }: { commands: string[] }) {
  const text = commands.join('\n');
  const [copied, set_copied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  const copy = () => {
    navigator.clipboard?.writeText(text).then(
      () => {
        set_copied(true);
        if (timer.current !== null) clearTimeout(timer.current);
        timer.current = setTimeout(() => set_copied(false), COPIED_MS);
      },
      () => {},
    );
  };
  return (
    <div class="command-block">
      {/* One line per command; a long one wraps with its continuation indented, so nothing is cut. */}
      <pre>
        <code>
          {commands.map((command, index) => (
            <span key={index} class="command">
              {command}
            </span>
          ))}
        </code>
      </pre>
      <button type="button" class="quiet" onClick={copy}>
        {copied ? 'Copied' : 'Copy'}
      </button>
    </div>
  );
}

function SegmentText({ segment }: { segment: Segment }) {
  if (segment.kind === 'bold') return <strong>{segment.text}</strong>;
  if (segment.kind === 'code') return <code>{segment.text}</code>;
  return <>{segment.text}</>;
}

function ManualSteps({ steps }: { steps: ManualStep[] }) {
  return (
    <ol class="manual-steps">
      {steps.map((step, index) => (
        <li key={index}>
          {step.segments.map((segment, at) => (
            <SegmentText key={at} segment={segment} />
          ))}
          {step.commands !== undefined && <CommandBlock commands={step.commands} />}
        </li>
      ))}
    </ol>
  );
}

function use_windows_screens(flow: ScreenProps['flow']): WindowsScreens {
  const ipc = use_ipc();
  return use_model(
    () => new WindowsScreens(ipc, () => flow.restart_needed(), () => window.location.reload()),
    () => {},
    () => {},
  );
}

export function BlockerScreen({ flow }: ScreenProps) {
  const screens = use_windows_screens(flow);
  const { fixing, problem } = screens.state;
  const blocker = flow.state.blocker as Blocker;
  const description = Object.prototype.hasOwnProperty.call(BLOCKERS, blocker) ? BLOCKERS[blocker] : undefined;
  if (description === undefined) {
    // A blocker this page has no words for still gets the program's own instruction.
    return (
      <Card>
        <p class="eyebrow">Before Zephlin can start</p>
        <p class="lead preformatted">{flow.state.instruction}</p>
      </Card>
    );
  }
  const steps = <ManualSteps steps={manual_steps(blocker, flow.state.instruction)} />;
  const footnote = FOOTNOTES[blocker];
  return (
    <Card>
      <p class="eyebrow">Before Zephlin can start</p>
      <h1>{description.title}</h1>
      <p class="lead">{description.reason}</p>
      {description.fix !== null ? (
        <>
          <p>{description.fix.asks}</p>
          {fixing && <StatusLine text={FIX_RUNNING} />}
          {problem !== null && <ProblemBox problem={problem} />}
          <div class="row">
            <button type="button" class="primary" disabled={fixing} onClick={() => void screens.fix(blocker)}>
              {description.fix.button}
            </button>
          </div>
          <details class="manual">
            <summary>Or run the commands yourself</summary>
            {steps}
          </details>
        </>
      ) : (
        <>
          {steps}
          {footnote !== undefined && <p class="footnote">{footnote}</p>}
        </>
      )}
    </Card>
  );
}

export function RestartScreen({ flow }: ScreenProps) {
  const screens = use_windows_screens(flow);
  const { restarting, problem } = screens.state;
  return (
    <Card>
      <p class="eyebrow">Before Zephlin can start</p>
      <h1>Restart Windows to finish</h1>
      <p class="lead">
        Windows Subsystem for Linux is set up. Windows needs to restart before Zephlin can use it. Zephlin opens again after you sign
        back in.
      </p>
      {restarting && <StatusLine text="Restarting Windows…" />}
      {problem !== null && <ProblemBox problem={problem} />}
      <div class="row">
        <button type="button" class="primary" disabled={restarting} onClick={() => void screens.restart()}>
          Restart now
        </button>
      </div>
      <p class="footnote">Save your work in other apps first. To restart later, use the Start menu, then open Zephlin.</p>
    </Card>
  );
}
