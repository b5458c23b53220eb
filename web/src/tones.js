// The ring and ringback tones: small WAV files made when the script loads, looped through
// audio elements on the output devices the user chose.
import { wavBytes } from './wav.js';

const RATE = 16000;
const SCALE = 24575;

// The WAV bytes (16 kHz mono 16-bit PCM, 44-byte header) of `seconds` of `signal(t)`. A signal
// that is silent for good from `soundSeconds` on is evaluated only before that: the samples after
// it stay zero.
export function toneWavBytes(seconds, signal, soundSeconds = seconds) {
  const n = Math.floor(seconds * RATE);
  const samples = new Int16Array(n);
  const sounding = Math.min(n, Math.ceil(soundSeconds * RATE));
  // Clamped by hand, and truncated by the store into the Int16Array (which drops the fraction
  // towards zero): the loop runs while the page starts, before any of it is compiled, so every
  // call per sample counts.
  for (let k = 0; k < sounding; k++) {
    const s = signal(k / RATE);
    samples[k] = (s > 1 ? 1 : s < -1 ? -1 : s) * SCALE;
  }
  return wavBytes([samples], RATE).buffer;
}

export function makeToneWav(seconds, signal, soundSeconds = seconds) {
  const blob = new Blob([toneWavBytes(seconds, signal, soundSeconds)], { type: 'audio/wav' });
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
// Where each signal above falls silent for the rest of its file.
export const RING_SOUND_SECONDS = 1;
export const RINGBACK_SOUND_SECONDS = 2;

export class TonePlayer {
  // `url` is the tone file's address, or a function that makes it: then the file and its media
  // element are made at the first play, not while the page starts (each is a round trip to the
  // engine's browser process, for a tone that may never sound).
  constructor(url, audio) {
    this.url = url;
    this.element = audio ?? null;
    if (this.element) this.prepare(this.element);
    // Counts plays and stops, so a play still choosing its device knows a stop came after it.
    this.turn = 0;
  }

  prepare(audio) {
    // Nothing is fetched until the first play: a loading media element holds up the page's load
    // event and starts the engine's audio service for a tone that may never sound.
    audio.preload = 'none';
    audio.src = typeof this.url === 'function' ? this.url() : this.url;
    audio.loop = true;
  }

  get audio() {
    if (!this.element) {
      this.element = new Audio();
      this.prepare(this.element);
    }
    return this.element;
  }

  async play(deviceId = '') {
    const turn = ++this.turn;
    const audio = this.audio;
    if (typeof audio.setSinkId === 'function') {
      try {
        await audio.setSinkId(deviceId);
      } catch {
        // keeps its device
      }
    }
    if (turn !== this.turn) return;
    audio.currentTime = 0;
    try {
      await audio.play();
    } catch {
      // playback refused; the call goes on without the tone
    }
  }

  stop() {
    this.turn += 1;
    // A tone never played has nothing to stop.
    this.element?.pause();
  }
}

export function createTonePlayers() {
  return {
    ringTone: new TonePlayer(() => makeToneWav(RING_SECONDS, ringSignal, RING_SOUND_SECONDS)),
    ringbackTone: new TonePlayer(() => makeToneWav(RINGBACK_SECONDS, ringbackSignal, RINGBACK_SOUND_SECONDS)),
  };
}

// Ring while a call rings in; ringback while a call is being placed. Evaluated on every change
// of the call list, so each change during ringing restarts the tone.
export function updateTones(calls, settings, players) {
  if (!players?.ringTone || !players?.ringbackTone) return;
  if (calls.some((c) => c.status === 'ringing-in')) players.ringTone.play(settings.ringerId ?? '');
  else players.ringTone.stop();
  if (calls.some((c) => c.status === 'calling')) players.ringbackTone.play(settings.speakerId ?? '');
  else players.ringbackTone.stop();
}
