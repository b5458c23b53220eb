// Draws public/logo.png (1024 x 1024, transparent corners) with the page's own browser engine:
// the brand-coloured rounded square, a white "C" monogram and a mint dot at its upper right.
// Usage: node tools/draw_logo.mjs
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const out = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../public/logo.png');

// The "C" is an open ring: 270 degrees of a circle, open towards the right.
const r = 250;
const cx = 512;
const cy = 512;
const at = (deg) => [cx + r * Math.cos((deg * Math.PI) / 180), cy - r * Math.sin((deg * Math.PI) / 180)];
const [x1, y1] = at(45);
const [x2, y2] = at(-45);
const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024">
  <rect x="32" y="32" width="960" height="960" rx="220" fill="#1746D1"/>
  <path d="M${x1.toFixed(1)} ${y1.toFixed(1)} A${r} ${r} 0 1 0 ${x2.toFixed(1)} ${y2.toFixed(1)}"
        fill="none" stroke="#fff" stroke-width="128" stroke-linecap="round"/>
  <circle cx="${(x1 + 110).toFixed(1)}" cy="${(y1 - 150).toFixed(1)}" r="62" fill="#63E6D4"/>
</svg>`;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--headless', '--disable-gpu', '--no-first-run'],
});
try {
  const page = await browser.newPage({ viewport: { width: 1024, height: 1024 } });
  await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
  await page.screenshot({ path: out, omitBackground: true, clip: { x: 0, y: 0, width: 1024, height: 1024 } });
} finally {
  await browser.close();
}
console.log(`wrote ${out}`);
