import { defineConfig } from 'vitest/config';

// The rule modules are framework-free, so their tests run in plain node.
export default defineConfig({
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
