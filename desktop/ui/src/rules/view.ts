// Which view the page shows, read once from the fragment of the address it was loaded with.

export type ViewName = 'shutdown' | 'status' | 'setup';

export function view_for_fragment(hash: string): ViewName {
  if (hash === '#shutting-down') return 'shutdown';
  if (hash === '#status') return 'status';
  return 'setup';
}
