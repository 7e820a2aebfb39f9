import { defineConfig } from 'vitest/config';

// Page tests drive the built dist/ in Debian's Chromium; one browser per file, files in sequence
// so a two-core machine is not asked to run several browsers at once. The limits are safety nets
// sized for a machine busy with the Podman suites, where a one-second test takes ten or twenty.
export default defineConfig({
  test: {
    include: ['tests/pages/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 90_000,
    hookTimeout: 90_000,
  },
});
