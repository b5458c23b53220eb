// Calls from the real program's window: a program whose microphone plays a known tone, dialing
// from the main button, and the record button as the way to hear what the program receives.
import fs from 'node:fs';
import path from 'node:path';
import { startProgram } from './app.mjs';
import { waitFor } from '../../lib/proc.mjs';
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
    timeoutMs: 20_000,
    what: 'the call screen to show a running call',
  });
}

// Records the running call for `seconds` of call time with the record button and reads the saved
// WAV: its header, its samples and the amplitude of `hz` against a frequency nothing plays, over
// the last second.
export async function recordRunningCall(page, { hz, seconds = 3 }) {
  const record = `document.querySelector('#call-controls button[data-act="record"]')`;
  await page.evaluate(`${record}.click()`);
  await waitFor(async () => (await page.evaluate(`!document.getElementById('rec-indicator').hidden`)) === true, {
    what: 'the recording indicator',
  });
  const label = await text(page, '#call-controls button[data-act="record"] span');
  const elapsed = async () => Number(/:(\d\d)$/.exec((await text(page, '#call-state')) ?? '')?.[1] ?? 0);
  const from = await elapsed();
  await waitFor(async () => (await elapsed()) >= from + seconds, {
    timeoutMs: seconds * 1000 + 7_000,
    what: `${seconds} seconds of call`,
  });
  await page.evaluate(`${record}.click()`);
  const saved = await waitFor(
    async () => {
      const toast = await text(page, '#toast');
      return toast?.startsWith('Recording saved: ') ? toast.slice('Recording saved: '.length) : null;
    },
    { timeoutMs: 15_000, what: 'the saved recording' },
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
