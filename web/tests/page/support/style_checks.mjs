// The page's computed style, checked in two engines: the page suites run these checks in Debian's
// Chromium against the stand-in native side (layout.test.mjs), the end-to-end suite in the
// program's own window, whose engine (Qt WebEngine, Chromium 102) is the one users get
// (testing/e2e/page_style.test.mjs). A style the older engine does not understand fails there.
//
// A check has a name, the colour scheme it needs, a probe and what the probe must see. A probe
// runs in the page and is sent there as its source text: it uses nothing from this module, takes
// one JSON argument and returns a JSON value. It puts back whatever it changes in the page. The
// window is the program's: 660 by 580 pixels.

export const WINDOW = { width: 660, height: 580 };
// The smallest the window can be made.
export const SMALLEST = { width: 560, height: 480 };

// Reads a computed style property of the first element matching each selector; `setup` names
// classes to add to elements for the reading: [[selector, class], ...].
function styleOf({ reads, setup = [], mica = false }) {
  const root = document.documentElement;
  const hadMica = root.classList.contains('mica');
  root.classList.toggle('mica', mica);
  const added = [];
  for (const [selector, cls] of setup) {
    const el = document.querySelector(selector);
    if (!el.classList.contains(cls)) {
      el.classList.add(cls);
      added.push([el, cls]);
    }
  }
  const seen = reads.map(([selector, property, pseudo]) => {
    const el = document.querySelector(selector);
    return el ? getComputedStyle(el, pseudo ?? null)[property] : `no ${selector}`;
  });
  for (const [el, cls] of added) el.classList.remove(cls);
  root.classList.toggle('mica', hadMica);
  return seen;
}

// The status dot's colour, animation and halo for a class word of the status pill.
function statusDot(word) {
  const pill = document.getElementById('reg-pill');
  const before = pill.className;
  pill.className = `status ${word}`.trim();
  const style = getComputedStyle(pill.querySelector('i'));
  const animation = style.animationName === 'none' ? 'none' : `${style.animationName} ${style.animationDuration}`;
  const seen = [style.backgroundColor, animation, style.boxShadow];
  pill.className = before;
  return seen;
}

// The backdrop behind each modal dialog while it is open.
function backdrops() {
  return [...document.querySelectorAll('dialog.modal')].map((dialog) => {
    const wasOpen = dialog.open;
    if (!wasOpen) dialog.showModal();
    const colour = getComputedStyle(dialog, '::backdrop').backgroundColor;
    if (!wasOpen) dialog.close();
    return [dialog.id, colour];
  });
}

// Sizes of the frame, the keypad in each call state, the dialogs and the toast, in pixels.
function sizes() {
  const box = (el) => el.getBoundingClientRect();
  const pane = document.querySelector('.phone-pane');
  const key = () => Math.round(box(document.querySelector('#keypad .key')).height);
  const before = pane.className;
  const keys = [key()];
  pane.classList.add('in-call');
  pane.classList.add('show-keypad');
  keys.push(key());
  pane.className = before;

  const dialogWidth = (id) => {
    const dialog = document.getElementById(id);
    const wasOpen = dialog.open;
    if (!wasOpen) dialog.showModal();
    const width = Math.round(box(dialog).width);
    if (!wasOpen) dialog.close();
    return width;
  };
  const toast = document.getElementById('toast');
  const hidden = toast.hidden;
  toast.hidden = false;
  const toastGap = Math.round(innerHeight - box(toast).bottom);
  toast.hidden = hidden;
  const bar = document.querySelector('.statusbar');
  return {
    window: [innerWidth, innerHeight],
    phonePane: Math.round(box(pane).width),
    keys,
    statusBar: [Math.round(box(bar).height), getComputedStyle(bar).fontSize],
    dialogs: [dialogWidth('confirm-dialog'), dialogWidth('settings-dialog')],
    toastGap,
  };
}

// Display of elements: a hidden element stays hidden whatever its class says; an empty held-calls
// list is not shown; during a call the number row goes, and the keypad unless asked for.
function displays() {
  const shown = (selector) => getComputedStyle(document.querySelector(selector)).display !== 'none';
  const pane = document.querySelector('.phone-pane');
  const before = pane.className;
  const seen = { hiddenWithClass: [shown('#net-badge'), shown('#update-btn')], emptyHeld: shown('#held-calls') };
  const badge = document.getElementById('net-badge');
  const badgeHidden = badge.hidden;
  badge.hidden = false;
  seen.unhidden = shown('#net-badge');
  badge.hidden = badgeHidden;
  seen.idle = [shown('#dial-input'), shown('#keypad')];
  pane.classList.add('in-call');
  seen.inCall = [shown('#dial-input'), shown('#keypad')];
  pane.classList.add('show-keypad');
  seen.inCallKeypad = [shown('#dial-input'), shown('#keypad')];
  pane.className = before;
  return seen;
}

// The status bar, the contacts pane's toolbar and the identity hold what they show at their
// longest: each item whole, inside the window and its pane, none over another; only the status
// pill gives way, cut with an ellipsis. Answers the names of the items that do not fit.
function barsFit() {
  const undo = [];
  const set = (el, key, value) => {
    undo.push([el, key, el[key]]);
    el[key] = value;
  };
  const $ = (id) => document.getElementById(id);
  const box = (el) => el.getBoundingClientRect();
  const whole = (el) => el.scrollWidth <= el.clientWidth;
  const shown = (el) => !el.hidden && box(el).width > 0 && !el.classList.contains('spacer');

  set($('reg-pill'), 'className', 'status connecting');
  set($('reg-pill').querySelector('span'), 'textContent', 'Connecting: Cannot reach the PBX, retrying');
  set($('net-badge'), 'hidden', false);
  set($('net-badge').querySelector('span'), 'textContent', 'Secure connection');
  set($('update-btn'), 'hidden', false);
  set($('update-btn'), 'textContent', 'Update to 10.10.10');
  set($('app-version'), 'textContent', 'Version 0.4.0');
  set($('tab-messages'), 'hidden', false);
  set($('sms-badge'), 'hidden', false);
  set($('sms-badge'), 'textContent', '99+');
  set($('me-name'), 'textContent', document.title);

  const misfits = [];
  const row = (name, parent, items, mayGiveWay = []) => {
    const edge = box(parent);
    let before = null;
    for (const el of items.filter(shown)) {
      const b = box(el);
      const label = `${name}: ${el.id || el.className}`;
      if (b.left < edge.left || b.right > edge.right) misfits.push(`${label} leaves it`);
      if (before && b.left < before.right) misfits.push(`${label} overlaps the item before it`);
      if (!mayGiveWay.includes(el) && !whole(el)) misfits.push(`${label} is cut`);
      before = b;
    }
  };
  const pill = $('reg-pill');
  const bar = document.querySelector('.statusbar');
  row('status bar', bar, [...bar.children], [pill]);
  if (getComputedStyle(pill.querySelector('span')).textOverflow !== 'ellipsis') misfits.push('status bar: the pill is not cut with an ellipsis');
  const toolbar = document.querySelector('.contacts-pane .pane-toolbar');
  const tabs = toolbar.querySelector('.tabs');
  row('contacts toolbar', toolbar, [...tabs.children, ...toolbar.children].filter((el) => el !== tabs));
  set($('btn-add-contact'), 'hidden', true);
  set($('btn-new-sms'), 'hidden', false);
  row('contacts toolbar with New', toolbar, [...tabs.children, ...toolbar.children].filter((el) => el !== tabs));
  if (!whole($('me-name'))) misfits.push('identity: the product name is cut');

  for (const [el, key, value] of undo.reverse()) el[key] = value;
  return misfits;
}

const BACKDROP = 'rgba(0, 0, 0, 0.3)';
const MODALS = ['contact-dialog', 'transfer-dialog', 'confirm-dialog', 'settings-dialog'];

// [scheme, mica, body background, phone pane background, accent, text on accent]
const SCHEMES = [
  ['light', false, 'rgb(243, 243, 243)', 'rgb(251, 251, 251)', 'rgb(23, 70, 209)', 'rgb(255, 255, 255)'],
  ['dark', false, 'rgb(32, 32, 32)', 'rgb(43, 43, 43)', 'rgb(127, 153, 230)', 'rgb(0, 0, 0)'],
  ['light', true, 'rgba(0, 0, 0, 0)', 'rgba(255, 255, 255, 0.5)', 'rgb(23, 70, 209)', 'rgb(255, 255, 255)'],
  ['dark', true, 'rgba(0, 0, 0, 0)', 'rgba(58, 58, 58, 0.3)', 'rgb(127, 153, 230)', 'rgb(0, 0, 0)'],
];

// [class word, dot colour, animation, halo]
const DOTS = [
  ['', 'rgb(160, 160, 160)', 'none', 'none'],
  ['offline', 'rgb(160, 160, 160)', 'none', 'none'],
  ['registered', 'rgb(19, 161, 14)', 'none', 'none'],
  ['connecting', 'rgb(212, 140, 0)', 'pulse 1.2s', 'none'],
  ['failed', 'rgb(209, 52, 56)', 'none', 'none'],
  ['ringing', 'rgb(212, 140, 0)', 'pulse 0.9s', 'none'],
  ['oncall', 'rgb(19, 161, 14)', 'none', 'rgba(19, 161, 14, 0.3) 0px 0px 0px 2px'],
  ['held', 'rgb(212, 140, 0)', 'none', 'none'],
  ['ended', 'rgb(160, 160, 160)', 'none', 'none'],
];

export const styleChecks = [
  ...SCHEMES.map(([scheme, mica, bg, layer, accent, onAccent]) => ({
    name: `${scheme}${mica ? ' with Mica' : ''}: backgrounds and accent`,
    scheme,
    probe: styleOf,
    arg: {
      mica,
      reads: [
        ['body', 'backgroundColor'],
        ['.phone-pane', 'backgroundColor'],
        ['#settings-form .btn.primary', 'backgroundColor'],
        ['#settings-form .btn.primary', 'color'],
      ],
    },
    expected: [bg, layer, accent, onAccent],
  })),
  ...['light', 'dark'].map((scheme) => ({
    name: `${scheme}: every dialog opens over black at 30 %`,
    scheme,
    probe: backdrops,
    arg: null,
    expected: MODALS.map((id) => [id, BACKDROP]),
  })),
  ...DOTS.map(([word, colour, animation, halo]) => ({
    name: `status dot "${word}"`,
    scheme: 'light',
    probe: statusDot,
    arg: word,
    expected: [colour, animation, halo],
  })),
  {
    name: 'sizes in the program\'s window',
    scheme: 'light',
    probe: sizes,
    arg: null,
    // At most 640 pixels high: keys of 42 pixels, 36 with the keypad shown during a call.
    expected: {
      window: [WINDOW.width, WINDOW.height],
      phonePane: 290,
      keys: [42, 36],
      statusBar: [28, '12px'],
      dialogs: [400, 620],
      toastGap: 40,
    },
  },
  ...[WINDOW, SMALLEST].map((size) => ({
    name: `at ${size.width} by ${size.height}, the bars hold their longest texts`,
    scheme: 'light',
    size,
    probe: barsFit,
    arg: null,
    expected: [],
  })),
  {
    name: 'what is hidden stays hidden, and a call hides the number row and keypad',
    scheme: 'light',
    probe: displays,
    arg: null,
    expected: {
      hiddenWithClass: [false, false],
      emptyHeld: false,
      unhidden: true,
      idle: [true, true],
      inCall: [false, false],
      inCallKeypad: [false, true],
    },
  },
];

// Runs every check through `engine`: {setScheme(scheme), setSize({width, height}),
// evaluate(probe, arg)}; a check runs at its own size, else the program's window size. Resolves
// with {seen, expected}, each an object from check name to value, for one deepEqual.
export async function runStyleChecks(engine) {
  const seen = {};
  const expected = {};
  let current = null;
  for (const scheme of ['light', 'dark']) {
    const checks = styleChecks.filter((c) => c.scheme === scheme);
    if (!checks.length) continue;
    await engine.setScheme(scheme);
    for (const check of checks) {
      const size = check.size ?? WINDOW;
      if (size !== current) await engine.setSize(size);
      current = size;
      seen[check.name] = await engine.evaluate(check.probe, check.arg);
      expected[check.name] = check.expected;
    }
  }
  if (current !== WINDOW) await engine.setSize(WINDOW);
  return { seen, expected };
}
