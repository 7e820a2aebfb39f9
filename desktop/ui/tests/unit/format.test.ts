import { describe, expect, test } from 'vitest';
import { format_bytes, format_elapsed, format_memory, items_remaining } from '../../src/rules/format';

describe('byte counts of downloads', () => {
  test.each([
    [0, '0 B'],
    [999, '999 B'],
    [1_000, '1.0 kB'],
    [1_500, '1.5 kB'],
    [999_949, '999.9 kB'],
    [1_000_000, '1.0 MB'],
    [2_500_000, '2.5 MB'],
    [1_000_000_000, '1.0 GB'],
    [1_000_000_000_000, '1.0 TB'],
    [5_000_000_000_000_000, '5000.0 TB'],
  ])('%d bytes read %s', (count, text) => {
    expect(format_bytes(count)).toBe(text);
  });
});

describe('elapsed time', () => {
  test.each([
    [0, '0s'],
    [59, '59s'],
    [59.9, '59s'],
    [60, '1m 0s'],
    [125, '2m 5s'],
    [3_601, '60m 1s'],
  ])('%d seconds read %s', (seconds, text) => {
    expect(format_elapsed(seconds)).toBe(text);
  });
});

describe('items still to download', () => {
  test.each([
    [0, 1, '1 of 1 item remaining'],
    [3, 10, '7 of 10 items remaining'],
    [10, 10, '0 of 10 items remaining'],
    [12, 10, '0 of 10 items remaining'],
  ])('%d done of %d', (done, total, text) => {
    expect(items_remaining(done, total)).toBe(text);
  });
});

describe('memory of the status view', () => {
  test.each([
    [0, '1 KB'],
    [400, '1 KB'],
    [999, '1 KB'],
    [1_500, '2 KB'],
    [999_999, '1000 KB'],
    [1_000_000, '1 MB'],
    [1_500_000, '2 MB'],
    [1_000_000_000, '1.0 GB'],
    [2_340_000_000, '2.3 GB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(format_memory(bytes)).toBe(text);
  });
});
