// The product's identity, applied to the document once while the script module loads.

export const brand = Object.freeze({
  name: 'Corvanta',
  productName: 'Corvanta Phone',
  supportLabel: 'Corvanta Support',
  primaryColor: '#1746D1',
});

function parseHex(hex) {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  if (!m) throw new Error(`not a #rrggbb colour: ${hex}`);
  return m.slice(1).map((h) => parseInt(h, 16));
}

function toHex(rgb) {
  return `#${rgb.map((c) => Math.round(c).toString(16).padStart(2, '0')).join('')}`;
}

// `weight` of the first colour and the rest of the second, channel by channel in sRGB.
function mix(a, b, weight) {
  return a.map((c, i) => c * weight + b[i] * (1 - weight));
}

const WHITE = [255, 255, 255];
const BLACK = [0, 0, 0];

// The brand-dependent colour tokens. The page engine has no color-mix(), so the mixes are made
// here; the style sheet falls back to the stock accent when these are not set.
export function brandTokens(primaryColor) {
  const light = parseHex(primaryColor);
  const dark = mix(light, WHITE, 0.55);
  const rgba = (rgb, alpha) => `rgba(${rgb.map(Math.round).join(', ')}, ${alpha})`;
  return {
    '--brand': primaryColor,
    '--brand-hover': toHex(mix(light, BLACK, 0.85)),
    '--brand-soft': rgba(light, 0.14),
    '--brand-soft-hover': rgba(light, 0.22),
    '--brand-dark': toHex(dark),
    '--brand-dark-hover': toHex(mix(dark, BLACK, 0.88)),
    '--brand-dark-soft': rgba(dark, 0.14),
    '--brand-dark-soft-hover': rgba(dark, 0.22),
  };
}

export function applyBrand(doc = document, win = window) {
  doc.title = brand.productName;
  for (const el of doc.querySelectorAll('[data-brand="product"]')) el.textContent = brand.productName;
  for (const el of doc.querySelectorAll('[data-brand="support"]')) el.textContent = brand.supportLabel;
  const recDir = doc.getElementById('s-recdir');
  if (recDir) recDir.placeholder = `Documents\\${brand.productName}\\Recordings`;
  for (const [name, value] of Object.entries(brandTokens(brand.primaryColor))) {
    doc.documentElement.style.setProperty(name, value);
  }
  if (win.__MICA === true) doc.documentElement.classList.add('mica');
}
