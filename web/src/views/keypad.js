// The keypad and the keyboard: digits into the number field or DTMF on the shown call, the
// long press of 0 for "+", the page-wide keys, and the browser behaviour an app window blocks.
import './keypad.css';
import { page } from '../page_state.js';

const KEYS = [
  ['1', ''], ['2', 'ABC'], ['3', 'DEF'],
  ['4', 'GHI'], ['5', 'JKL'], ['6', 'MNO'],
  ['7', 'PQRS'], ['8', 'TUV'], ['9', 'WXYZ'],
  ['*', ''], ['0', '+'], ['#', ''],
];
const LONG_PRESS_MS = 600;
const ECHO_MAX = 16;
const DIAL_KEY = /^[0-9*#]$/;

const $ = (id) => document.getElementById(id);

function buildKeypad() {
  const pad = $('keypad');
  pad.innerHTML = '';
  for (const [key, letters] of KEYS) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'key';
    button.dataset.key = key;
    button.tabIndex = -1;
    const b = document.createElement('b');
    b.textContent = key;
    const small = document.createElement('small');
    small.textContent = letters;
    button.append(b, small);
    pad.append(button);
  }
}

function anyDialogOpen() {
  return Array.from(document.querySelectorAll('dialog')).some((d) => d.open);
}

function typingTarget(el) {
  if (!el) return false;
  if (el.tagName === 'TEXTAREA' || el.tagName === 'SELECT') return true;
  if (el.tagName === 'INPUT') return el.type !== 'checkbox' && el.type !== 'radio' && el.type !== 'button';
  return el.isContentEditable === true;
}

function blockedKey(event) {
  if (['F5', 'F3', 'F7'].includes(event.key)) return true;
  return (event.ctrlKey || event.metaKey) && 'rpfgusj'.includes(String(event.key).toLowerCase()) && event.key.length === 1;
}

// engine: the phone engine (DTMF); callScreen: the shown call (currentCall), its screen state
// (the DTMF echo) and dialNumber.
export function installKeypad({ engine, callScreen }) {
  const { currentCall, dialNumber, screen } = callScreen;

  function pressKey(key) {
    const shown = currentCall();
    if (shown && shown.status === 'active' && !shown.held) {
      try {
        engine.sendDtmf(shown.id, key);
      } catch {
        // a digit that cannot be sent is not reported
      }
      const echo = ((screen.dtmfEcho.get(shown.id) ?? '') + key).slice(-ECHO_MAX);
      screen.dtmfEcho.set(shown.id, echo);
      $('call-dtmf').textContent = echo;
    } else if (!shown) {
      const field = $('number');
      field.value += key;
      field.focus();
    }
  }

  buildKeypad();
  const pad = $('keypad');
  let timer = null;
  let fired = false;

  pad.addEventListener('pointerdown', (event) => {
    // The mark of a long press belongs to that press alone: one that ended off the key gets no
    // click to clear it, and must not swallow the next digit.
    fired = false;
    const key = event.target.closest('button.key')?.dataset.key;
    if (key !== '0' || currentCall()) return;
    clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      fired = true;
      $('number').value += '+';
    }, LONG_PRESS_MS);
  });
  const cancel = () => {
    clearTimeout(timer);
    timer = null;
  };
  pad.addEventListener('pointerup', cancel);
  pad.addEventListener('pointerleave', cancel);
  pad.addEventListener('click', (event) => {
    const key = event.target.closest('button.key')?.dataset.key;
    if (!key) return;
    if (fired) {
      fired = false;
      return;
    }
    pressKey(key);
  });

  const field = $('number');
  field.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      $('btn-call').click();
    } else if (event.key === 'Escape') {
      field.value = '';
    }
  });
  $('btn-back').addEventListener('click', () => {
    field.value = field.value.slice(0, -1);
  });
  $('btn-voicemail').addEventListener('click', () => {
    if (currentCall()) return;
    dialNumber(page.settings.voicemailCode || '*97', 'Voicemail');
  });

  document.addEventListener('keydown', (event) => {
    if (blockedKey(event)) {
      event.preventDefault();
      return;
    }
    if (anyDialogOpen() || typingTarget(event.target)) return;
    const key = event.key;
    if (DIAL_KEY.test(key) && currentCall()) {
      event.preventDefault();
      pressKey(key);
    } else if (DIAL_KEY.test(key) || key === '+') {
      field.focus();
    } else if (key === 'Enter') {
      // Only when nothing else has the focus: a focused button or link keeps its own Enter.
      const focused = document.activeElement;
      if (focused && focused !== document.body && focused !== document.documentElement) return;
      event.preventDefault();
      $('btn-call').click();
    }
  });
  document.addEventListener(
    'wheel',
    (event) => {
      if (event.ctrlKey) event.preventDefault();
    },
    { passive: false },
  );
  document.addEventListener('dragstart', (event) => event.preventDefault());
  document.addEventListener('contextmenu', (event) => {
    if (!typingTarget(event.target) || event.target.tagName === 'SELECT') event.preventDefault();
  });
}
