// Page tests: the built page (web/dist) in headless Chromium, served over
// loopback with the shell's content security policy and a fake shell bridge.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/page/**/*.test.ts'],
    testTimeout: 30000,
    hookTimeout: 30000,
    fileParallelism: false,
    // Polls wait for the browser, which is slow on a busy machine.
    expect: { poll: { timeout: 10000 } },
  },
});
