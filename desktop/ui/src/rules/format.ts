// The number formats of the interface: byte counts of downloads, elapsed times of running steps,
// items still to download, and memory figures of the status view.

const BYTE_UNITS = ['B', 'kB', 'MB', 'GB', 'TB'] as const;

/** 999 -> "999 B", 1,500 -> "1.5 kB", 2,500,000 -> "2.5 MB"; units stop at TB. */
export function format_bytes(count: number): string {
  if (count < 1000) return `${count} B`;
  // The power is the whole part of a third of the decimal logarithm, found by comparison so that
  // exact powers of 1000 never fall a unit short through rounding.
  let power = 0;
  while (power < 4 && count >= 1000 ** (power + 1)) power += 1;
  return `${(count / 1000 ** power).toFixed(1)} ${BYTE_UNITS[power]}`;
}

/** Whole seconds: "59s" under a minute, then "1m 0s", "2m 5s". */
export function format_elapsed(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  if (whole < 60) return `${whole}s`;
  return `${Math.floor(whole / 60)}m ${whole % 60}s`;
}

/** The elapsed seconds between a start and now, both in milliseconds. */
export function elapsed_seconds(since: number, now: number): number {
  return Math.max(0, Math.floor((now - since) / 1000));
}

/** "7 of 10 items remaining"; a count beyond the total never reads as a negative number. */
export function items_remaining(done: number, total: number): string {
  const left = Math.max(0, total - done);
  return `${left} of ${total} ${total === 1 ? 'item' : 'items'} remaining`;
}

/** Memory as the status view writes it: "2.3 GB", "2 MB", and at least "1 KB". */
export function format_memory(bytes: number): string {
  if (bytes >= 1_000_000_000) return `${(bytes / 1_000_000_000).toFixed(1)} GB`;
  if (bytes >= 1_000_000) return `${Math.round(bytes / 1_000_000)} MB`;
  return `${Math.max(1, Math.round(bytes / 1000))} KB`;
}
