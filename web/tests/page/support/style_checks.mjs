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

// Runs every check through `engine`: {setScheme(scheme), evaluate(probe, arg)}. Resolves with
// {seen, expected}, each an object from check name to value, for one deepEqual.
export async function runStyleChecks(engine) {
  const seen = {};
  const expected = {};
  for (const scheme of ['light', 'dark']) {
    const checks = styleChecks.filter((c) => c.scheme === scheme);
    if (!checks.length) continue;
    await engine.setScheme(scheme);
    for (const check of checks) {
      seen[check.name] = await engine.evaluate(check.probe, check.arg);
      expected[check.name] = check.expected;
    }
  }
  return { seen, expected };
}
