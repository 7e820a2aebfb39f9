import { defineConfig } from 'vitest/config';

// Page tests drive the built dist/ in Debian's Chromium; one browser per file, files in sequence
// so a two-core machine is not asked to run several browsers at once.
export default defineConfig({
  test: {
    include: ['tests/pages/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
