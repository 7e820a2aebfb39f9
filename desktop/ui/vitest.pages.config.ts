import { defineConfig } from 'vitest/config';

// Page tests drive the built dist/ in Debian's Chromium; one browser per file, files in sequence
// so a two-core machine is not asked to run several browsers at once. The limits are safety nets
// sized for a machine busy with both trees' Podman suites, where a one-second test takes ten or
// twenty and a page once took over a minute to show its first sheet; a poll's own 1 s would be a
// measure of speed.
export default defineConfig({
  test: {
    include: ['tests/pages/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 300_000,
    hookTimeout: 300_000,
    expect: { poll: { timeout: 120_000 } },
  },
});
