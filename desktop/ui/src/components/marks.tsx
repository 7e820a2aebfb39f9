/// <reference types="vite/client" />
// The providers' and harnesses' marks: built-in square images, one SVG file per mark identifier in
// src/marks, carried inside the script so the page needs no file beyond its own. They are shown as
// images, so nothing in them can run.

import type { ProviderOption } from '../rules/records';

const FILES = import.meta.glob('../marks/*.svg', { query: '?raw', import: 'default', eager: true }) as Record<string, string>;

const MARKS: ReadonlyMap<string, string> = new Map(
  Object.entries(FILES).map(([path, svg]) => [
    path.replace(/^.*\//u, '').replace(/\.svg$/u, ''),
    `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`,
  ]),
);

export function mark_names(): string[] {
  return [...MARKS.keys()].sort();
}

const WORD_TILE_LIMIT = 12;

/**
 * The row's mark image, else the built-in mark named like the row (the program sends none for some
 * providers it has one for); without either a word tile with a short name, else a plain endpoint
 * mark, so every tile has a mark and every name starts at the same place.
 */
export function ProviderMark({ row }: { row: ProviderOption }) {
  const image = (row.mark !== null ? MARKS.get(row.mark) : undefined) ?? MARKS.get(row.id);
  if (image !== undefined) return <img class="mark" src={image} alt="" width={32} height={32} />;
  if (row.name.length <= WORD_TILE_LIMIT) {
    return (
      <span class="mark word-tile" aria-hidden="true">
        {row.name}
      </span>
    );
  }
  return (
    <svg class="mark plain-mark" viewBox="0 0 32 32" width={32} height={32} aria-hidden="true">
      <circle cx="10" cy="16" r="3.5" />
      <circle cx="22" cy="16" r="3.5" />
      <path d="M13.5 16h5" />
    </svg>
  );
}
