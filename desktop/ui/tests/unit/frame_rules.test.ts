import { describe, expect, test } from 'vitest';
import { failure_as_problem, shown_detail } from '../../src/rules/problem';
import type { UiStep } from '../../src/rules/records';
import { close_running, step_label, upsert_step } from '../../src/rules/steps';
import { view_for_fragment } from '../../src/rules/view';

describe('the view is chosen by the fragment, exactly', () => {
  test.each([
    ['#shutting-down', 'shutdown'],
    ['#status', 'status'],
    ['', 'setup'],
    ['#', 'setup'],
    ['#Status', 'setup'],
    ['#status?x=1', 'setup'],
    ['#shutting-down/', 'setup'],
  ] as const)('%j', (hash, view) => {
    expect(view_for_fragment(hash)).toBe(view);
  });
});

describe('a failure becomes a Problem', () => {
  const problem = { said: 'Zephlin could not start.', detail: 'exit 1', connection: 'model' as const };
  test.each<[string, unknown, unknown]>([
    ['a Problem is used unchanged', problem, problem],
    ['a plain text is its sentence', 'the shutdown did not run: gone', { said: 'the shutdown did not run: gone' }],
    ['a record without said is its JSON text', { code: 'timeout' }, { said: '{"code":"timeout"}' }],
    ['null', null, { said: 'null' }],
    ['a number', 42, { said: '42' }],
    ['an Error is its message', new Error('socket closed'), { said: 'socket closed' }],
    ['a said that is not a text is made one', { said: { html: '<b>' }, detail: 7 }, { said: '{"html":"<b>"}', detail: '7' }],
  ])('%s', (_, failure, expected) => {
    expect(failure_as_problem(failure)).toEqual(expected);
  });

  test('the same object comes back, so the flow still reads its connection and leftover keys', () => {
    const with_offer = { said: 'Leftovers.', detail: null, leftover_reset: ['v1'], leftover_containers: ['c1'] };
    expect(failure_as_problem(with_offer)).toBe(with_offer);
  });

  test.each<[unknown, string | null]>([
    [undefined, null],
    [null, null],
    ['', null],
    ['  ', '  '],
    ['line 1\nline 2', 'line 1\nline 2'],
  ])('detail %j is shown as %j', (detail, shown) => {
    expect(shown_detail({ said: 's', detail: detail as string | null | undefined })).toBe(shown);
  });
});

describe('progress steps', () => {
  test.each([
    ['engine', 'Container engine'],
    ['install-engine', 'Container engine'],
    ['health-gate', 'Engine answering'],
    ['stop-intelligence', 'Stopping the back end'],
    ['carry-over', 'carry-over'],
    ['constructor', 'constructor'],
  ])('%s is labelled %s', (id, label) => {
    expect(step_label(id)).toBe(label);
  });

  const item = (step: string, running: boolean, ok = true, detail = ''): UiStep => ({ step, running, ok, detail });

  test('a payload replaces its step in place; a new step is appended', () => {
    let list: UiStep[] = [];
    list = upsert_step(list, item('engine', true));
    list = upsert_step(list, item('images', true));
    list = upsert_step(list, item('engine', false, true, 'done'));
    expect(list.map((s) => [s.step, s.running, s.detail])).toEqual([
      ['engine', false, 'done'],
      ['images', true, ''],
    ]);
  });

  test('closing running items fails them with the sentence, or finishes them; others stay', () => {
    const list = [item('engine', false, false, 'no engine'), item('images', true, true, 'pulling'), item('env', true)];
    expect(close_running(list, { said: 'It stopped.' })).toEqual([
      item('engine', false, false, 'no engine'),
      item('images', false, false, 'It stopped.'),
      item('env', false, false, 'It stopped.'),
    ]);
    expect(close_running(list)).toEqual([
      item('engine', false, false, 'no engine'),
      item('images', false, true, 'Finished.'),
      item('env', false, true, 'Finished.'),
    ]);
  });
});
