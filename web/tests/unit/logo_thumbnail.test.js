// The small copy of the logo that the document shows beside the user's name: made from the stored
// logo at build time and written into the document.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { decodeRgbaPng, encodeRgbaPng, pngThumbnail } from '../../tools/png_thumbnail.mjs';
import { inlineSmallLogo } from '../../vite.config.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const logo = readFileSync(path.resolve(here, '../../public/logo.png'));
const layout = readFileSync(path.resolve(here, '../../index.html'), 'utf8');

const pixel = ({ width, rgba }, x, y) => Array.from(rgba.subarray((y * width + x) * 4, (y * width + x) * 4 + 4));

describe('logo thumbnail', () => {
  const small = decodeRgbaPng(pngThumbnail(logo, 64));

  it('is 64 pixels square and keeps the drawing: transparent corners, brand square, white ring, mint dot', () => {
    expect([small.width, small.height]).toEqual([64, 64]);
    // Points inside each flat area of the 1024-pixel drawing, in thumbnail pixels.
    const cases = [
      { what: 'corner', at: [0, 0], rgba: [0, 0, 0, 0] },
      { what: 'opposite corner', at: [63, 63], rgba: [0, 0, 0, 0] },
      { what: 'brand square', at: [5, 32], rgba: [0x17, 0x46, 0xd1, 255] },
      { what: 'ring', at: [16, 32], rgba: [255, 255, 255, 255] },
      { what: 'mint dot', at: [49, 11], rgba: [0x63, 0xe6, 0xd4, 255] },
    ];
    for (const { what, at, rgba } of cases) {
      const got = pixel(small, ...at);
      got.forEach((v, i) => expect(Math.abs(v - rgba[i]), `${what}: ${got} against ${rgba}`).toBeLessThanOrEqual(2));
    }
    // Where the rounded corner crosses a pixel, the pixel is part transparent and keeps the
    // brand colour (no dark fringe from the transparent black around it).
    const edge = pixel(small, 3, 9);
    expect(edge[3]).toBeGreaterThan(0);
    expect(edge[3]).toBeLessThan(255);
    expect(edge.slice(0, 3)).toEqual([0x17, 0x46, 0xd1]);
  });

  it('decodes back to the same pixels it was encoded from', () => {
    const again = decodeRgbaPng(encodeRgbaPng(small));
    expect([again.width, again.height]).toEqual([64, 64]);
    expect(Buffer.from(again.rgba).equals(Buffer.from(small.rgba))).toBe(true);
  });

  it('refuses what it cannot read, with a reason', () => {
    const grey = Buffer.from(logo);
    grey[25] = 0; // IHDR colour type: greyscale
    const cases = [
      [Buffer.from('not a png at all'), /not a PNG/],
      [grey, /only non-interlaced 8-bit RGBA/],
      [logo.subarray(0, 100), /runs past the end/],
    ];
    for (const [bytes, reason] of cases) expect(() => pngThumbnail(bytes, 64)).toThrow(reason);
    expect(() => pngThumbnail(logo, 100)).toThrow(/does not divide/);
  });
});

describe('document with the small logo', () => {
  it('shows the small copy beside the name and leaves every other reference to the logo file', () => {
    const html = inlineSmallLogo(layout, logo);
    const src = /<img class="logo" src="([^"]*)"/.exec(html)[1];
    expect(src.startsWith('data:image/png;base64,')).toBe(true);
    const shown = decodeRgbaPng(Buffer.from(src.slice(src.indexOf(',') + 1), 'base64'));
    expect([shown.width, shown.height]).toEqual([64, 64]);
    expect(html.replace(src, '/logo.png')).toBe(layout);
    expect(html).toContain('<link rel="icon" href="/logo.png" />');
  });

  it('fails the build when the document no longer has the logo image', () => {
    expect(() => inlineSmallLogo(layout.replace('class="logo"', 'class="mark"'), logo)).toThrow(/no <img class="logo"/);
  });
});
