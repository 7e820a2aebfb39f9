// Progress steps: their labels, how a new payload joins the list, and how running steps are closed.

import type { Problem, SetupStep, UiStep } from './records';

const LABELS: Record<string, string> = {
  engine: 'Container engine',
  'install-engine': 'Container engine',
  'create-machine': 'Engine machine',
  'start-machine': 'Starting the machine',
  'health-gate': 'Engine answering',
  deployment: 'Deployment',
  release: 'Zephlin update',
  'update-images': 'Update software',
  env: 'Settings',
  ports: 'Ports',
  dependencies: 'Dependencies',
  images: 'Local software',
  installation: 'Installation',
  answering: 'Starting Zephlin',
  services: 'Containers',
  migrate: 'Database',
  'stop-zephlin': 'Stopping Zephlin',
  'stop-intelligence': 'Stopping the back end',
};

/** The label of a step id; an id the table does not know is shown as it is. */
export function step_label(id: string): string {
  return Object.prototype.hasOwnProperty.call(LABELS, id) ? (LABELS[id] as string) : id;
}

/** A payload replaces the item with the same `step` in place, or is appended. */
export function upsert_step<T extends SetupStep>(list: readonly T[], step: T): T[] {
  const at = list.findIndex((item) => item.step === step.step);
  if (at < 0) return [...list, step];
  const next = list.slice();
  next[at] = step;
  return next;
}

/**
 * Ends every running item: with a Problem as failed with its sentence, without one as finished.
 * Items that were not running stay as they are.
 */
export function close_running(list: readonly UiStep[], problem?: Problem | null): UiStep[] {
  return list.map((item) => {
    if (!item.running) return item;
    return problem
      ? { ...item, running: false, ok: false, detail: problem.said }
      : { ...item, running: false, ok: true, detail: 'Finished.' };
  });
}

/** A payload from the program is only trusted as a step when it has a text id. */
export function is_setup_step(value: unknown): value is SetupStep {
  return value !== null && typeof value === 'object' && typeof (value as SetupStep).step === 'string';
}
