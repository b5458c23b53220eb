import { defineConfig } from 'vite';

// The page runs in Qt WebEngine 6.4, which is Chromium 102.
export default defineConfig({
  root: '.',
  publicDir: 'public',
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    target: 'chrome102',
    cssTarget: 'chrome102',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  esbuild: { target: 'chrome102' },
  server: { port: 1420, strictPort: true },
  test: {
    include: ['tests/unit/**/*.test.js'],
    environment: 'node',
  },
});
