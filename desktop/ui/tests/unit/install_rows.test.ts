import { expect, test } from 'vitest';
import { grouped_install_rows, told_once } from '../../src/rules/install_rows';
import type { UiStep } from '../../src/rules/records';

const step = (id: string, over: Partial<UiStep> = {}): UiStep => ({ step: id, ok: true, running: false, detail: `${id} detail`, ...over });
const downloads = { done: 3, total: 10, bytes: 3_000_000, pulling: [] };
const awaiting = {
  done: 0,
  total: 2,
  bytes: 0,
  pulling: [{ name: 'postgres', bytes: 0 }, { name: 'Zephlin server', bytes: 0, awaitingEngine: true }],
};

type Row = [string, boolean, boolean, string, Partial<UiStep>?];
const rows_of = (list: UiStep[]): Row[] =>
  list.map((row) => {
    const extra: Partial<UiStep> = {};
    if (row.downloadBytes !== undefined) extra.downloadBytes = row.downloadBytes;
    if (row.downloads !== undefined) extra.downloads = row.downloads;
    return Object.keys(extra).length > 0 ? [row.step, row.ok, row.running, row.detail, extra] : [row.step, row.ok, row.running, row.detail];
  });

test.each<[string, UiStep[], boolean, Row[]]>([
  ['only the engine check runs', [step('engine', { running: true, detail: 'Checking the software Zephlin needs.' })], true, [
    ['Preparing this computer', true, true, 'Checking the software Zephlin needs.'],
  ]],
  ['the engine steps finished and the deployment runs', [
    step('engine'),
    step('start-machine'),
    step('deployment', { running: true, detail: 'Unpacking the release.' }),
  ], true, [
    ['Preparing this computer', true, false, ''],
    ['Installing Zephlin', true, true, 'Unpacking the release.'],
  ]],
  ['images with item counters show no detail and pass the counters', [
    step('engine'),
    step('images', { running: true, detail: 'Downloading.', downloadBytes: 3_000_000, downloads }),
  ], true, [
    ['Preparing this computer', true, false, ''],
    ['Installing Zephlin', true, true, '', { downloads }],
  ]],
  ['an image pulled without the stall limit says that the engine must answer', [
    step('engine'),
    step('images', { running: true, detail: 'Downloading.', downloads: awaiting }),
  ], true, [
    ['Preparing this computer', true, false, ''],
    ['Installing Zephlin', true, true, "Waiting for the engine's answer.", { downloads: awaiting }],
  ]],
  ['images with bytes only show neither detail nor bytes', [
    step('engine'),
    step('images', { running: true, detail: 'Downloading.', downloadBytes: 1_500 }),
  ], true, [
    ['Preparing this computer', true, false, ''],
    ['Installing Zephlin', true, true, ''],
  ]],
  ['another step with bytes keeps its detail and bytes', [
    step('engine'),
    step('deployment', { running: true, detail: 'Downloading the release.', downloadBytes: 2_000 }),
  ], true, [
    ['Preparing this computer', true, false, ''],
    ['Installing Zephlin', true, true, 'Downloading the release.', { downloadBytes: 2_000 }],
  ]],
  ['busy after the engine finished, before any other item arrived', [step('engine')], true, [
    ['Preparing this computer', true, false, ''],
    ['Installing Zephlin', true, true, ''],
  ]],
  ['a failed engine step fails the first row and runs nothing else', [
    step('engine'),
    step('create-machine', { ok: false, detail: 'The machine could not be created.' }),
  ], false, [['Preparing this computer', false, false, 'The machine could not be created.']]],
  ['a failed engine step while still busy adds no running row', [step('engine', { ok: false, detail: 'No engine.' })], true, [
    ['Preparing this computer', false, false, 'No engine.'],
  ]],
  ['a failed installation step shows its sentence on the second row', [
    step('engine'),
    step('deployment'),
    step('images', { ok: false, detail: 'Zephlin could not download its software.' }),
  ], false, [
    ['Preparing this computer', true, false, ''],
    ['Installing Zephlin', false, false, 'Zephlin could not download its software.'],
  ]],
  ['the row speaks for the last running item', [
    step('engine'),
    step('deployment', { running: true, detail: 'first' }),
    step('env', { running: true, detail: 'second' }),
  ], true, [
    ['Preparing this computer', true, false, ''],
    ['Installing Zephlin', true, true, 'second'],
  ]],
  ['nothing yet and idle', [], false, []],
])('%s', (_, progress, busy, expected) => {
  expect(rows_of(grouped_install_rows(progress, busy))).toEqual(expected);
});

test('a failed row leaves the sentence the Problem box says to the box, and keeps any other', () => {
  const said = 'Zephlin could not download its software.';
  const progress = [step('engine', { ok: false, detail: said })];
  expect(rows_of(told_once(grouped_install_rows(progress, false), said))).toEqual([['Preparing this computer', false, false, '']]);
  expect(rows_of(told_once(grouped_install_rows(progress, false), 'Another failure.'))).toEqual([['Preparing this computer', false, false, said]]);
  expect(rows_of(told_once(grouped_install_rows(progress, false), null))).toEqual([['Preparing this computer', false, false, said]]);
  const running = [step('engine', { running: true, detail: said })];
  expect(rows_of(told_once(grouped_install_rows(running, true), said))).toEqual([['Preparing this computer', true, true, said]]);
});
