// The install screen folds the program's many installation steps into two plain rows: the engine
// steps become "Preparing this computer", everything else "Installing Zephlin".

import type { UiStep } from './records';

export const ENGINE_STEP_IDS: readonly string[] = ['engine', 'install-engine', 'create-machine', 'start-machine', 'health-gate'];

export const PREPARING_ROW = 'Preparing this computer';
export const INSTALLING_ROW = 'Installing Zephlin';
export const AWAITING_ENGINE_TEXT = "Waiting for the engine's answer.";

function last<T>(items: readonly T[], test: (item: T) => boolean): T | undefined {
  for (let i = items.length - 1; i >= 0; i -= 1) {
    if (test(items[i] as T)) return items[i];
  }
  return undefined;
}

/**
 * The item a group row speaks for: the last running one while the group runs, and once it failed the
 * last failed one, so the failure's sentence shows on the failed row.
 */
function current_of(items: readonly UiStep[], runs: boolean, failed: boolean): UiStep | undefined {
  if (runs) return last(items, (item) => item.running);
  if (failed) return last(items, (item) => !item.ok);
  return undefined;
}

export function grouped_install_rows(progress: readonly UiStep[], busy: boolean): UiStep[] {
  const engine = progress.filter((item) => ENGINE_STEP_IDS.includes(item.step));
  const other = progress.filter((item) => !ENGINE_STEP_IDS.includes(item.step));
  const rows: UiStep[] = [];

  const engine_failed = engine.some((item) => !item.ok);
  const engine_runs = busy && !engine_failed && engine.some((item) => item.running);
  if (engine.length > 0) {
    const current = current_of(engine, engine_runs, engine_failed);
    rows.push({
      step: PREPARING_ROW,
      ok: !engine_failed,
      running: engine_runs,
      detail: current?.detail ?? '',
      ...(current?.downloadBytes !== undefined ? { downloadBytes: current.downloadBytes } : {}),
      ...(current?.downloads !== undefined ? { downloads: current.downloads } : {}),
    });
  }

  if (other.length > 0 || (busy && !engine_runs && !engine_failed)) {
    const other_failed = other.some((item) => !item.ok);
    const runs = busy && !engine_runs && !other_failed;
    const current = current_of(other, runs, other_failed);
    const counted = current !== undefined && (current.downloads !== undefined || (current.step === 'images' && current.downloadBytes !== undefined));
    rows.push({
      step: INSTALLING_ROW,
      ok: !other_failed,
      running: runs,
      detail: counted ? (current.downloads?.pulling.some((image) => image.awaitingEngine === true) ? AWAITING_ENGINE_TEXT : '') : (current?.detail ?? ''),
      ...(!counted && current?.downloadBytes !== undefined ? { downloadBytes: current.downloadBytes } : {}),
      ...(current?.downloads !== undefined ? { downloads: current.downloads } : {}),
    });
  }
  return rows;
}

/** A failed row whose sentence the Problem box below already says shows only that it failed. */
export function told_once(rows: readonly UiStep[], said: string | null): UiStep[] {
  return rows.map((row) => (!row.ok && !row.running && said !== null && row.detail.trim() === said.trim() ? { ...row, detail: '' } : row));
}
