// Unit tests of the page's code, in a simulated DOM.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
    exclude: ['tests/page/**'],
    testTimeout: 5000,
  },
});
