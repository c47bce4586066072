// Benchmarks of the built page in headless Chromium: figures are printed,
// never asserted, so a busy machine cannot fail them.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'node',
    include: ['bench/**/*.bench.ts'],
    testTimeout: 300000,
    hookTimeout: 30000,
    fileParallelism: false,
  },
});
