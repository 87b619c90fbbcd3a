// The interface build: one start page and hashed modules under /assets, embedded into the
// executable by the native build (config/embed-assets.mjs).
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

export default defineConfig({
  plugins: [react()],
  clearScreen: false,
  // Scripts in plain ASCII (other characters as escapes): the engine then keeps their source in one
  // byte a character instead of two.
  esbuild: { charset: 'ascii' },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // No inline scripts or data-URL modules: the policy admits our own files and their hashes only.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'node',
    // Bounds many times what a test takes on an idle machine (the longest, which transform and
    // load the Markdown and diff modules, take a few seconds), so that a loaded one passes too;
    // no test waits for a time: timers are fake where a test needs them.
    testTimeout: 120000,
    hookTimeout: 120000,
  },
});
