// Call recording inside the page: the microphone and the remote audio of the calls in progress are
// mixed in Web Audio, reduced to 16 kHz mono 16-bit PCM, and handed to the native side as a WAV
// file when the recording ends.
import { nativeCommands } from './native.js';
import { page } from './page_state.js';
import { errorText, showToast } from './ui.js';
import { wavBytes } from './wav.js';

export const RECORD_RATE = 16000;
export const BLOCK_FRAMES = 4096;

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

// The recording file: 16 kHz mono 16-bit PCM.
export function encodeWav(chunks) {
  return wavBytes(chunks, RECORD_RATE);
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

// The page's recording: the record button, the end of the last active call and automatic
// recording. engine: the phone engine; currentCall() and renderCallView() come from the call
// screen; makeRecorder(tracks) makes the recorder (a stand-in in tests).
export function createCallRecording({
  engine,
  currentCall,
  renderCallView,
  makeRecorder = (tracks) => new CallRecorder(tracks),
}) {
  // The running recorder, if any, and its label.
  const state = { recorder: null, label: '' };

  function start() {
    const recorder = makeRecorder(engine.recordingTracks());
    const shown = currentCall();
    state.recorder = recorder;
    state.label = shown ? (shown.conference ? 'conference' : shown.number) : 'call';
    renderCallView();
  }

  async function stop() {
    const recorder = state.recorder;
    if (!recorder) return;
    const label = state.label;
    state.recorder = null;
    state.label = '';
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
  async function sync() {
    const calls = engine.list ?? [];
    const active = calls.filter((c) => c.status === 'active');
    if (state.recorder && active.length === 0) {
      await stop();
    } else if (state.recorder) {
      state.recorder.setTracks(engine.recordingTracks());
    } else if (active.length > 0 && page.settings.autoRecord && active.some((c) => !c.held)) {
      start();
    }
  }

  function toggle() {
    if (state.recorder) return stop();
    start();
    return Promise.resolve();
  }

  return { state, active: () => state.recorder !== null, start, stop, sync, toggle };
}
