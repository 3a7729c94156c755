/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

export default defineConfig(({ mode }) => ({
  plugins: mode === 'test' ? [] : [preact()],
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    sourcemap: false,
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    target: 'es2022',
    // Keep oklch() and color-mix() as written; the web view supports both.
    cssTarget: ['chrome111', 'safari16.4'],
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    setupFiles: ['tests/setup.ts'],
  },
}));
