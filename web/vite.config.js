import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { pngThumbnail } from './tools/png_thumbnail.mjs';
import { sipGrammarTables } from './tools/sip_grammar.mjs';

// The logo beside the user's name is shown at 28 px; the engine would keep the stored 1024-pixel
// logo decoded at full size (4 MiB) for it. The document gets a copy made for that size instead
// (64 px: sharp up to more than twice the display scale), written into it as a data address, so
// no further file is stored and the logo file itself stays as it is.
const LOGO_FILE = fileURLToPath(new URL('./public/logo.png', import.meta.url));
const LOGO_PIXELS = 64;
const LOGO_IMG = /(<img class="logo" src=")\/logo\.png(")/;

export function inlineSmallLogo(html, logoPng) {
  if (!LOGO_IMG.test(html)) throw new Error('index.html has no <img class="logo" src="/logo.png">');
  const url = `data:image/png;base64,${pngThumbnail(logoPng, LOGO_PIXELS).toString('base64')}`;
  return html.replace(LOGO_IMG, `$1${url}$2`);
}

const smallLogo = {
  name: 'small-logo',
  transformIndexHtml: (html) => inlineSmallLogo(html, readFileSync(LOGO_FILE)),
};

// The page runs in Qt WebEngine 6.4, which is Chromium 102.
export default defineConfig({
  root: '.',
  publicDir: 'public',
  plugins: [smallLogo, sipGrammarTables()],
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
