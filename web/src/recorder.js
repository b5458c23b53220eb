// Call recording inside the page: the microphone and the remote audio of the calls in progress are
// mixed in Web Audio, reduced to 16 kHz mono 16-bit PCM, and handed to the native side as a WAV
// file when the recording ends.
import { nativeCommands } from './native.js';
import { page } from './page_state.js';
import { errorText, showToast } from './ui.js';
import { currentCall, renderCallView } from './views/call_screen.js';

export const RECORD_RATE = 16000;
export const BLOCK_FRAMES = 4096;
const WAV_HEADER_BYTES = 44;

// One processor block reduced to 16 kHz by taking every ratio-th frame (no filter; the fraction of
// a sample left at the block's end is dropped). Values are clamped and scaled so that -1 gives
// -32767, never -32768.
export function downsampleBlock(input, sampleRate) {
  const ratio = sampleRate / RECORD_RATE;
  const count = Math.floor(input.length / ratio);
  const out = new Int16Array(count);
  for (let i = 0; i < count; i++) {
    const x = Math.max(-1, Math.min(1, input[Math.floor(i * ratio)]));
    out[i] = Math.trunc(x * 32767);
  }
  return out;
}

// The recording file: 44-byte RIFF/WAVE header (PCM, mono, 16 kHz, 16 bit) and the samples of all
// chunks in order, little-endian.
export function encodeWav(chunks) {
  const n = chunks.reduce((sum, c) => sum + c.length, 0);
  const buffer = new ArrayBuffer(WAV_HEADER_BYTES + 2 * n);
  const view = new DataView(buffer);
  const text = (offset, s) => {
    for (let i = 0; i < s.length; i++) view.setUint8(offset + i, s.charCodeAt(i));
  };
  text(0, 'RIFF');
  view.setUint32(4, 36 + 2 * n, true);
  text(8, 'WAVEfmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, RECORD_RATE, true);
  view.setUint32(28, RECORD_RATE * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, 2 * n, true);
  let offset = WAV_HEADER_BYTES;
  for (const chunk of chunks) {
    for (let i = 0; i < chunk.length; i++, offset += 2) view.setInt16(offset, chunk[i], true);
  }
  return new Uint8Array(buffer);
}

export class CallRecorder {
  constructor(tracks, AudioContextClass = globalThis.AudioContext) {
    this.ctx = new AudioContextClass();
    this.mix = this.ctx.createGain();
    this.mix.gain.value = 1;
    this.processor = this.ctx.createScriptProcessor(BLOCK_FRAMES, 1, 1);
    // The processor only runs while connected to the destination; a zero gain keeps it unheard.
    this.silent = this.ctx.createGain();
    this.silent.gain.value = 0;
    this.sources = new Map();
    this.chunks = [];
    this.startedAt = Date.now();

    this.processor.onaudioprocess = (event) => {
      this.chunks.push(downsampleBlock(event.inputBuffer.getChannelData(0), this.ctx.sampleRate));
    };
    this.mix.connect(this.processor);
    this.processor.connect(this.silent);
    this.silent.connect(this.ctx.destination);
    // A context made without a user gesture may start suspended.
    Promise.resolve()
      .then(() => this.ctx.resume())
      .catch(() => {});
    this.setTracks(tracks);
  }

  // The recorded set becomes the given live tracks; tracks already recorded stay connected.
  setTracks(tracks) {
    const wanted = new Set((tracks ?? []).filter((t) => t && t.readyState === 'live'));
    for (const [track, source] of this.sources) {
      if (!wanted.has(track)) {
        source.disconnect();
        this.sources.delete(track);
      }
    }
    for (const track of wanted) {
      if (this.sources.has(track)) continue;
      const source = this.ctx.createMediaStreamSource(new MediaStream([track]));
      source.connect(this.mix);
      this.sources.set(track, source);
    }
  }

  async stop() {
    this.processor.onaudioprocess = null;
    this.processor.disconnect();
    for (const source of this.sources.values()) source.disconnect();
    this.sources.clear();
    try {
      await this.ctx.close();
    } catch {
      // the samples are already taken
    }
    return encodeWav(this.chunks);
  }
}

const pad = (n) => String(n).padStart(2, '0');

// "2025-03-05 140709 201.wav" for a recording of 201 started at 14:07:09 local time.
export function recordingFileName(startedAt, label) {
  const d = new Date(startedAt);
  const date = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  const time = `${pad(d.getHours())}${pad(d.getMinutes())}${pad(d.getSeconds())}`;
  return `${date} ${time} ${label}.wav`;
}

// The running recording of the page, if any, and its label.
export const recording = { recorder: null, label: '' };

// Makes a recorder; tests give a stand-in.
export const recorderFactory = { create: (tracks) => new CallRecorder(tracks) };

export function recorderActive() {
  return recording.recorder !== null;
}

export function startRecording() {
  const recorder = recorderFactory.create(page.engine.recordingTracks());
  const shown = currentCall();
  recording.recorder = recorder;
  recording.label = shown ? (shown.conference ? 'conference' : shown.number) : 'call';
  renderCallView();
}

export async function stopRecording() {
  const recorder = recording.recorder;
  if (!recorder) return;
  const label = recording.label;
  recording.recorder = null;
  recording.label = '';
  renderCallView();
  try {
    const bytes = await recorder.stop();
    const path = await nativeCommands.saveRecording(
      recordingFileName(recorder.startedAt, label),
      bytes,
      page.settings.recordDir,
    );
    showToast(`Recording saved: ${path}`);
  } catch (error) {
    showToast(`Recording not saved: ${errorText(error)}`);
  }
}

// Follows every change of the call list: the last active call's end saves the recording, other
// changes retarget it, and with automatic recording a call that is talked to starts one.
export async function syncRecording() {
  const calls = page.engine?.list ?? [];
  const active = calls.filter((c) => c.status === 'active');
  if (recording.recorder && active.length === 0) {
    await stopRecording();
  } else if (recording.recorder) {
    recording.recorder.setTracks(page.engine.recordingTracks());
  } else if (active.length > 0 && page.settings.autoRecord && active.some((c) => !c.held)) {
    startRecording();
  }
}

export function toggleRecording() {
  if (recording.recorder) return stopRecording();
  startRecording();
  return Promise.resolve();
}
