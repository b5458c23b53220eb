// The ring and ringback tones: small WAV files made when the script loads, looped through
// audio elements on the output devices the user chose.
const RATE = 16000;
const SCALE = 24575;

// The WAV bytes (16 kHz mono 16-bit PCM, 44-byte header) of `seconds` of `signal(t)`.
export function toneWavBytes(seconds, signal) {
  const n = Math.floor(seconds * RATE);
  const buffer = new ArrayBuffer(44 + 2 * n);
  const view = new DataView(buffer);
  const text = (offset, s) => {
    for (let i = 0; i < s.length; i++) view.setUint8(offset + i, s.charCodeAt(i));
  };
  text(0, 'RIFF');
  view.setUint32(4, 36 + 2 * n, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, RATE, true);
  view.setUint32(28, RATE * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, 2 * n, true);
  for (let k = 0; k < n; k++) {
    const v = Math.max(-1, Math.min(1, signal(k / RATE)));
    view.setInt16(44 + 2 * k, Math.trunc(v * SCALE), true);
  }
  return buffer;
}

export function makeToneWav(seconds, signal) {
  const blob = new Blob([toneWavBytes(seconds, signal)], { type: 'audio/wav' });
  return URL.createObjectURL(blob);
}

export function dualTone(f1, f2) {
  return (t) => 0.5 * (Math.sin(2 * Math.PI * f1 * t) + Math.sin(2 * Math.PI * f2 * t));
}

const ringPair = dualTone(440, 480);

// Two bursts of 0.4 s with 0.2 s between them, then 2 s of silence.
export function ringSignal(t) {
  return t < 0.4 || (t >= 0.6 && t < 1.0) ? 0.8 * ringPair(t) : 0;
}

// Two seconds of tone, four of silence.
export function ringbackSignal(t) {
  return t < 2 ? 0.35 * ringPair(t) : 0;
}

export const RING_SECONDS = 3;
export const RINGBACK_SECONDS = 6;

export class TonePlayer {
  constructor(url, audio = new Audio()) {
    this.audio = audio;
    // Nothing is fetched until the first play: a loading media element holds up the page's load
    // event and starts the engine's audio service for a tone that may never sound.
    this.audio.preload = 'none';
    this.audio.src = url;
    this.audio.loop = true;
  }

  async play(deviceId = '') {
    const audio = this.audio;
    if (typeof audio.setSinkId === 'function') {
      try {
        await audio.setSinkId(deviceId);
      } catch {
        // keeps its device
      }
    }
    audio.currentTime = 0;
    try {
      await audio.play();
    } catch {
      // playback refused; the call goes on without the tone
    }
  }

  stop() {
    this.audio.pause();
  }
}

let ringTone = null;
let ringbackTone = null;

export function createTonePlayers() {
  ringTone = new TonePlayer(makeToneWav(RING_SECONDS, ringSignal));
  ringbackTone = new TonePlayer(makeToneWav(RINGBACK_SECONDS, ringbackSignal));
  return { ringTone, ringbackTone };
}

// Ring while a call rings in; ringback while a call is being placed. Evaluated on every change
// of the call list, so each change during ringing restarts the tone.
export function updateTones(calls, settings, players = { ringTone, ringbackTone }) {
  if (!players.ringTone || !players.ringbackTone) return;
  if (calls.some((c) => c.status === 'ringing-in')) players.ringTone.play(settings.ringerId ?? '');
  else players.ringTone.stop();
  if (calls.some((c) => c.status === 'calling')) players.ringbackTone.play(settings.speakerId ?? '');
  else players.ringbackTone.stop();
}
