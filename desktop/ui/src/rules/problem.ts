// Every failure the page shows is a Problem: a record with `said` is taken as it is, anything else
// becomes a Problem whose sentence is the value's text and which has no detail.

import type { Problem } from './records';

/** The text form of a value that is not a Problem: texts as they are, records as their JSON. */
export function text_form(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message || String(value);
  if (value === undefined) return 'undefined';
  try {
    const json = JSON.stringify(value);
    if (typeof json === 'string') return json;
  } catch {
    // Circular values fall through to their plain text form.
  }
  return String(value);
}

export function failure_as_problem(value: unknown): Problem {
  if (value !== null && typeof value === 'object' && 'said' in value) {
    const problem = value as Problem & { said: unknown; detail?: unknown };
    // The record is used unchanged, except that its two shown fields are always texts: a page that
    // renders them must never be handed something it could take for markup or a component.
    if (typeof problem.said === 'string' && (problem.detail == null || typeof problem.detail === 'string')) {
      return problem;
    }
    return {
      ...problem,
      said: text_form(problem.said),
      detail: problem.detail == null ? problem.detail : text_form(problem.detail),
    } as Problem;
  }
  return { said: text_form(value) };
}

/** The detail worth a "Technical details" disclosure: only a non-empty text. */
export function shown_detail(problem: Problem): string | null {
  return typeof problem.detail === 'string' && problem.detail !== '' ? problem.detail : null;
}
