// Calls from the real program's window: a program whose microphone plays a known tone, dialing
// from the main button, and the record button as the way to hear what the program receives.
import fs from 'node:fs';
import path from 'node:path';
import { startProgram } from './app.mjs';
import { WAIT_MS, waitFor } from '../../lib/proc.mjs';
import { amplitudeAt, parseWav } from '../../lib/wav.mjs';
import { makeToneWav } from '../../sip-far-end/browser.mjs';

export const text = (page, selector) =>
  page.evaluate(`document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);

// The program on `display` with loopback WebRTC allowed and a microphone that plays `toneHz`.
export function startTonedProgram({ home, display, toneHz }) {
  const wav = makeToneWav(home.home, toneHz);
  return startProgram({
    home,
    display,
    chromiumFlags: [
      '--allow-loopback-in-peer-connection',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      `--use-file-for-fake-audio-capture=${wav}`,
    ].join(' '),
  });
}

// Dials from the number field and the main button; resolves once the call screen runs the call.
export async function dialFromWindow(page, number) {
  await page.evaluate(
    `(() => { const f = document.getElementById('number'); f.value = ${JSON.stringify(number)}; document.getElementById('btn-call').click(); })()`,
  );
  await waitFor(async () => /^0:\d\d$/.test((await text(page, '#call-state')) ?? ''), {
    what: 'the call screen to show a running call',
  });
}

// Counts, in the page, the 16 kHz samples its call recorder takes, and keeps the last second of
// them (taken as the recorder takes them: every ratio-th frame): every block the recorder's audio
// processor is handed is one chunk of the recording, so a test can wait for the amount of audio it
// needs, and for that audio to carry the far end, instead of for a stretch of time that a starved
// machine may not fill.
const COUNT_RECORDED = `(() => {
  if (!window.__recorded) {
    window.__recorded = { samples: 0, last: [] };
    const make = AudioContext.prototype.createScriptProcessor;
    AudioContext.prototype.createScriptProcessor = function (...args) {
      const node = make.apply(this, args);
      const ratio = this.sampleRate / 16000;
      node.addEventListener('audioprocess', (e) => {
        const input = e.inputBuffer.getChannelData(0);
        const count = Math.floor(input.length / ratio);
        const rec = window.__recorded;
        rec.samples += count;
        for (let i = 0; i < count; i++) rec.last.push(Math.trunc(Math.max(-1, Math.min(1, input[Math.floor(i * ratio)])) * 32767));
        if (rec.last.length > 16000) rec.last.splice(0, rec.last.length - 16000);
      });
      return node;
    };
  }
  window.__recorded.samples = 0;
  window.__recorded.last = [];
  return true;
})()`;

// Records the running call with the record button until the recording holds `seconds` of audio,
// the last second of it with `hz` in it, and reads the saved WAV: its header, its samples and the
// amplitude of `hz` against a frequency nothing plays, over the last second.
export async function recordRunningCall(page, { hz, seconds = 3 }) {
  const record = `document.querySelector('#call-controls button[data-act="record"]')`;
  await page.evaluate(COUNT_RECORDED);
  await page.evaluate(`${record}.click()`);
  await waitFor(async () => (await page.evaluate(`!document.getElementById('rec-indicator').hidden`)) === true, {
    what: 'the recording indicator',
  });
  const label = await text(page, '#call-controls button[data-act="record"] span');
  // At least `seconds` of audio, the last second of it with the far end in it: on a starved
  // machine the far end's first packets may come late or be concealed, and the recording runs on
  // until they come.
  let taken = 0;
  let lastTone = 0;
  await waitFor(
    async () => {
      const { samples, last } = await page.evaluate('({ samples: window.__recorded.samples, last: window.__recorded.last })');
      const second = Int16Array.from(last);
      taken = samples;
      lastTone = amplitudeAt(second, hz);
      // Strong, and far above a frequency nothing plays: what the tests then ask of the file.
      return samples >= seconds * 16000 && second.length >= 16000 && lastTone > 1000 && lastTone > 20 * amplitudeAt(second, 1730);
    },
    { timeoutMs: seconds * 1000 + WAIT_MS, what: `${seconds} seconds of recording, the last with the tone at ${hz} Hz` },
  ).catch((error) => {
    throw new Error(`${error.message} (${taken} samples taken, the tone at ${Math.round(lastTone)} in the last second)`);
  });
  await page.evaluate(`${record}.click()`);
  const saved = await waitFor(
    async () => {
      const toast = await text(page, '#toast');
      return toast?.startsWith('Recording saved: ') ? toast.slice('Recording saved: '.length) : null;
    },
    { what: 'the saved recording' },
  );
  const { header, samples } = parseWav(fs.readFileSync(saved));
  const tail = samples.subarray(Math.max(0, samples.length - header.rate));
  return {
    label,
    saved,
    name: path.basename(saved),
    header,
    samples,
    tone: amplitudeAt(tail, hz),
    noise: amplitudeAt(tail, 1730),
  };
}

// Ends whatever call the window still shows (a test that failed half-way leaves one) and waits
// until the window and the far end `far` (from openFarEnd) have no call left.
export async function hangUpLeftCalls(page, far) {
  const inCall = () => page.evaluate(`!document.getElementById('call-view').hidden`);
  if (await inCall()) await page.evaluate(`document.getElementById('btn-call').click()`);
  await waitFor(async () => !(await inCall()), { what: 'the window to have no call' });
  await waitFor(async () => (await far.page.evaluate(() => window.farEnd.sessionState())) === null, {
    what: 'the far end to have no call',
  });
}

// Notes every media element of the page that is given a stream, so that what the program plays
// can be listened to; done before the calls whose audio a test wants to follow.
export const watchPlayed = (page) =>
  page.evaluate(`(() => {
    if (window.__played) return true;
    const elements = new Set();
    const own = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'srcObject');
    Object.defineProperty(HTMLMediaElement.prototype, 'srcObject', {
      configurable: true,
      get() { return own.get.call(this); },
      set(value) { elements.add(this); own.set.call(this, value); },
    });
    window.__played = { elements, samples: [], timer: null, context: null, analysers: new Map() };
    return true;
  })()`);

// From now on notes every 25 ms the pill's text and, for each of `hzs`, the loudest level (dB)
// near it in what the program plays (the streams of its unmuted media elements), in
// window.__played.samples.
export const samplePlayed = (page, hzs) =>
  page.evaluate(`(() => {
    const p = window.__played;
    p.context = p.context ?? new AudioContext();
    p.context.resume().catch(() => {});
    const analyserOf = (stream) => {
      let a = p.analysers.get(stream);
      if (!a) {
        a = p.context.createAnalyser();
        a.fftSize = 4096;
        a.smoothingTimeConstant = 0;
        p.context.createMediaStreamSource(stream).connect(a);
        p.analysers.set(stream, a);
      }
      return a;
    };
    const levelNear = (stream, hz) => {
      if (!stream.getAudioTracks().length) return -Infinity;
      const a = analyserOf(stream);
      const bins = new Float32Array(a.frequencyBinCount);
      a.getFloatFrequencyData(bins);
      const k = Math.round(hz / (p.context.sampleRate / a.fftSize));
      let near = -Infinity;
      for (let i = Math.max(0, k - 2); i <= Math.min(bins.length - 1, k + 2); i++) near = Math.max(near, bins[i]);
      return near;
    };
    clearInterval(p.timer);
    p.samples = [];
    p.timer = setInterval(() => {
      const playing = [...p.elements].filter((e) => e.srcObject && !e.muted);
      const levels = {};
      // -999 dB for nothing played: a level stays a number once read out of the page.
      for (const hz of ${JSON.stringify(hzs)}) levels[hz] = Math.max(-999, ...playing.map((e) => levelNear(e.srcObject, hz)));
      p.samples.push({ pill: document.querySelector('#reg-pill span')?.textContent ?? '', levels });
    }, 25);
    return true;
  })()`);

// Every toast the page shows from now on, however briefly, in window.__toasts.
export const watchToasts = (page) =>
  page.evaluate(`(() => {
    if (!window.__toasts) {
      const toast = document.getElementById('toast');
      new MutationObserver(() => { if (!toast.hidden) window.__toasts.push(toast.textContent); })
        .observe(toast, { attributes: true, childList: true, characterData: true, subtree: true });
    }
    window.__toasts = [];
    return true;
  })()`);

// The dialogs open in the window, by id.
export const openDialogs = (page) =>
  page.evaluate(`[...document.querySelectorAll('dialog[open]')].map((d) => d.id || d.className || 'dialog')`);

// Waits until the phone reads Ready with no dialog open: a test that drives the window starts from
// there. A dialog open meanwhile (the settings dialog opens by itself when the page finds no
// account) fails at once, naming it: every key would go to it.
export async function waitForReadyPhone(page, { timeoutMs = 2 * WAIT_MS } = {}) {
  let pill = '';
  const seen = await waitFor(
    async () => {
      const dialogs = await openDialogs(page);
      if (dialogs.length > 0) return { dialogs };
      pill = await text(page, '#reg-pill span');
      return pill === 'Ready' ? { ready: true } : null;
    },
    { timeoutMs, what: 'the pill to read Ready' },
  ).catch((error) => {
    throw new Error(`${error.message} (it reads ${pill})`);
  });
  if (seen.dialogs) {
    throw new Error(`the dialog ${seen.dialogs.join(', ')} is open over the phone (the pill reads ${await text(page, '#reg-pill span')})`);
  }
}

// A key pressed on the keyboard as the window gets it (not a script's event); Enter carries its
// text, which is what makes the engine activate a focused button.
export const KEY_CODES = {
  Enter: { code: 'Enter', windowsVirtualKeyCode: 13, text: '\r' },
  Escape: { code: 'Escape', windowsVirtualKeyCode: 27 },
};
export async function pressKey(page, key) {
  const codes = KEY_CODES[key];
  await page.send('Input.dispatchKeyEvent', { type: 'keyDown', key, ...codes });
  await page.send('Input.dispatchKeyEvent', { type: 'keyUp', key, code: codes.code, windowsVirtualKeyCode: codes.windowsVirtualKeyCode });
}

// Gives the control `selector` the focus and presses `key` there, once the control has it: a key
// that went to another control (a dialog that opened meanwhile) would act where the test does not
// look. Fails naming what has the focus and any open dialog.
export async function pressKeyOn(page, selector, key) {
  const focused = await page.evaluate(`(() => {
    const el = document.querySelector(${JSON.stringify(selector)});
    el?.focus();
    const now = document.activeElement;
    return el && now === el ? null : (now?.id || now?.tagName || 'nothing');
  })()`);
  if (focused !== null) {
    const dialogs = await openDialogs(page);
    throw new Error(`${key} meant for ${selector}, but the focus is on ${focused}${dialogs.length ? ` (open: ${dialogs.join(', ')})` : ''}`);
  }
  await pressKey(page, key);
}
