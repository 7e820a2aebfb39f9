// The display pieces every view shares. Every text that comes from the program is rendered as a text
// node, never as markup: the page has no content-security policy and can call every setup command.

import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { elapsed_seconds, format_bytes, format_elapsed, items_remaining } from '../rules/format';
import { SECTIONS, type Section } from '../rules/flow_rules';
import { safe_href } from '../rules/links';
import { failure_as_problem, shown_detail } from '../rules/problem';
import type { Problem, UiStep } from '../rules/records';
import { step_label } from '../rules/steps';
import { use_ipc } from './ipc_context';

/** The maker's public page for reporting setup problems. */
export const SETUP_HELP_URL = 'https://quorvantis.ai/zephlin/setup-help';

export function Spinner() {
  return <span class="spinner" aria-hidden="true" />;
}

export function StatusLine({ text, running = true }: { text: string; running?: boolean }) {
  return (
    <p class="status-line" role="status">
      {running && <Spinner />}
      <span>{text}</span>
    </p>
  );
}

export function Card({ children, class: extra }: { children: ComponentChildren; class?: string }) {
  return <section class={extra ? `card ${extra}` : 'card'}>{children}</section>;
}

/**
 * A link that opens the default browser instead of navigating the window. Its address often comes
 * from the program (sign-in pages, the agreement), so it never becomes anything the page could run.
 */
export function OutsideLink({ href, children }: { href: string; children: ComponentChildren }) {
  const ipc = use_ipc();
  const [error, set_error] = useState<string | null>(null);
  const open = (event: Event) => {
    event.preventDefault();
    set_error(null);
    ipc.invoke('plugin:opener|open_url', { url: href }).catch((failure: unknown) => {
      set_error(failure_as_problem(failure).said);
    });
  };
  return (
    <>
      <a href={safe_href(href)} onClick={open} onAuxClick={(event) => event.preventDefault()}>
        {children}
      </a>
      {error !== null && (
        <span class="link-error" role="alert">
          {`Could not open your browser. Try the link again or open ${href} manually. (${error})`}
        </span>
      )}
    </>
  );
}

export function SetupHelpLink() {
  return (
    <p class="help-link">
      <OutsideLink href={SETUP_HELP_URL}>Get setup help</OutsideLink>
    </p>
  );
}

function TechnicalDetails({ problem }: { problem: Problem }) {
  const detail = shown_detail(problem);
  if (detail === null) return null;
  return (
    <details class="technical">
      <summary>Technical details</summary>
      <pre>{detail}</pre>
    </details>
  );
}

export function ProblemBox({ problem }: { problem: Problem }) {
  return (
    <div class="problem-box" role="alert">
      <div class="problem-head">
        <span class="problem-mark" aria-hidden="true">
          !
        </span>
        <h3>That didn’t finish</h3>
      </div>
      <p class="problem-said">{problem.said}</p>
      <TechnicalDetails problem={problem} />
      <SetupHelpLink />
    </div>
  );
}

export function InlineFailure({ problem }: { problem: Problem }) {
  return (
    <div class="inline-failure">
      <p class="failure-said" role="alert">
        {problem.said}
      </p>
      <TechnicalDetails problem={problem} />
      <SetupHelpLink />
    </div>
  );
}

const TICK_MS = 1_000;

interface StepListProps {
  steps: readonly UiStep[];
  label?: string;
  elapsed?: boolean;
}

/** The progress step list: nothing for no steps, else one item per step in the given order. */
export function StepList({ steps, label = 'Setup progress', elapsed = true }: StepListProps) {
  // When an item carries no start time, it counts from when this list first showed it running.
  const first_seen = useRef(new Map<string, number>());
  const [now, set_now] = useState(() => Date.now());
  const any_running = elapsed && steps.some((step) => step.running);

  for (const step of steps) {
    if (step.running) {
      if (!first_seen.current.has(step.step)) first_seen.current.set(step.step, Date.now());
    } else {
      first_seen.current.delete(step.step);
    }
  }

  useLayoutEffect(() => {
    if (!any_running) return;
    set_now(Date.now());
    const timer = setInterval(() => set_now(Date.now()), TICK_MS);
    return () => clearInterval(timer);
  }, [any_running]);

  if (steps.length === 0) return null;
  return (
    <ol class="steps" aria-label={label} aria-live="polite">
      {steps.map((step) => {
        const since = step.since ?? first_seen.current.get(step.step) ?? now;
        return <StepItem key={step.step} step={step} elapsed={elapsed ? elapsed_seconds(since, Math.max(now, since)) : null} />;
      })}
    </ol>
  );
}

function StepItem({ step, elapsed }: { step: UiStep; elapsed: number | null }) {
  const label = step_label(step.step);
  const downloads = step.downloads;
  const bar = step.running && downloads !== undefined && downloads.total > 0 ? downloads : null;
  const state = step.running ? 'In progress' : step.waiting ? 'Waiting for you' : step.ok ? 'Complete' : 'Failed';
  const chip = step.running && elapsed !== null ? `${state} · ${format_elapsed(elapsed)} elapsed` : state;
  const bytes =
    typeof step.downloadBytes === 'number' && bar === null ? ` ${format_bytes(step.downloadBytes)} downloaded.` : '';
  const detail = `${step.detail ?? ''}${bytes}`;
  const state_class = step.running ? 'running' : step.waiting ? 'waiting' : step.ok ? 'ok' : 'failed';
  return (
    <li class={`step ${state_class}`} aria-label={label}>
      <span class="step-mark" aria-hidden="true">
        {step.running ? <Spinner /> : step.waiting ? '•' : step.ok ? '✓' : '✗'}
      </span>
      <div class="step-body">
        <div class="step-head">
          <span class="step-label">{label}</span>
          <span class="chip">{chip}</span>
        </div>
        {detail !== '' && <p class="step-detail">{detail}</p>}
        {bar !== null && (
          <div class="step-bar">
            <progress
              value={bar.done}
              max={bar.total}
              aria-label="Item download progress"
              aria-valuetext={items_remaining(bar.done, bar.total)}
            />
            <span class="step-bar-text">{items_remaining(bar.done, bar.total)}</span>
          </div>
        )}
      </div>
    </li>
  );
}

export function Lockup() {
  return (
    <div class="lockup" aria-hidden="true">
      <span class="lockup-mark" />
      <span class="lockup-word">Zephlin</span>
    </div>
  );
}

/** The section header of the account, install, AI and start screens. */
export function SectionHeader({ at }: { at: Section }) {
  const current = SECTIONS.indexOf(at);
  return (
    <header class="section-header">
      <Lockup />
      <ol class="sections" aria-label="Setup">
        {SECTIONS.map((section, index) => (
          <li
            key={section}
            class={index < current ? 'done' : index === current ? 'current' : undefined}
            aria-current={index === current ? 'step' : undefined}
          >
            {section}
          </li>
        ))}
      </ol>
    </header>
  );
}
