// Drives the page's phone engine in a browser without the rest of the page: the engine's
// callbacks are recorded so a test can wait for registration states and call changes.
import { PhoneEngine } from '../../web/src/engine/phone_engine.js';
import { describeSipFailure, parseDialogInfo } from '../../web/src/engine/sip_texts.js';
import { gradeOf, windowRates } from '../../web/src/views/quality.js';
import { CallRecorder } from '../../web/src/recorder.js';

const log = { reg: [], calls: [], incoming: [], ended: [], voicemail: [], blf: [], refused: [] };
const strip = (c) => ({ ...c, session: undefined, micTrack: c.micTrack ? c.micTrack.enabled : null });
const engine = new PhoneEngine(
  {
    onRegState: (state, detail) => log.reg.push({ state, detail: detail ?? '' }),
    onCallsChanged: (calls) => log.calls.push(calls.map(strip)),
    onIncoming: (call) => log.incoming.push(strip(call)),
    onCallEnded: (call) => log.ended.push(strip(call)),
    onVoicemail: (newCount, oldCount) => log.voicemail.push([newCount, oldCount]),
    onBlf: (number, state) => log.blf.push(`${number}:${state}`),
    onHoldRefused: (call, text) => log.refused.push([call.number, text]),
  },
  { micId: '', speakerId: '' },
  // The program's app_info version, which the real page passes on.
  { version: '0.4.0' },
);
window.phone = { engine, log, strip, describeSipFailure, parseDialogInfo, gradeOf, windowRates };

// Every microphone capture opened for the calls, so a test can count those still live (the
// desktop shows the microphone in use while any is).
const captures = [];
const getUserMedia = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
navigator.mediaDevices.getUserMedia = async (constraints) => {
  const stream = await getUserMedia(constraints);
  captures.push(...stream.getAudioTracks());
  return stream;
};
window.phone.liveCaptures = () => captures.filter((t) => t.readyState === 'live').length;

// A recording of the calls in progress, as the page's record button makes it; `stop` gives the
// WAV file in base64.
let recorder = null;
window.phone.record = {
  start() {
    recorder = new CallRecorder(engine.recordingTracks());
  },
  retarget() {
    recorder.setTracks(engine.recordingTracks());
  },
  samples() {
    return recorder ? recorder.chunks.reduce((n, c) => n + c.length, 0) : 0;
  },
  async stop() {
    const bytes = await recorder.stop();
    recorder = null;
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  },
};

// What the phone hears from its one audio element (the remote audio of the call it plays).
let analyser = null;
let context = null;
let analysedStream = null;
// From now on only audio that arrives after this call is heard: an analyser keeps the last samples
// it was given when its stream stops being played.
window.phone.listenAfresh = () => {
  analysedStream = null;
};
window.phone.hearing = (frequency) => {
  const stream = engine.audio.srcObject;
  if (!stream) return null;
  if (stream !== analysedStream) {
    context = context ?? new AudioContext();
    context.resume().catch(() => {});
    analyser = context.createAnalyser();
    analyser.fftSize = 4096;
    analyser.smoothingTimeConstant = 0;
    context.createMediaStreamSource(stream).connect(analyser);
    analysedStream = stream;
  }
  const bins = new Float32Array(analyser.frequencyBinCount);
  analyser.getFloatFrequencyData(bins);
  const hz = context.sampleRate / analyser.fftSize;
  let peak = 0;
  for (let i = 1; i < bins.length; i++) if (bins[i] > bins[peak]) peak = i;
  let near = -Infinity;
  const k = Math.round(frequency / hz);
  for (let i = Math.max(0, k - 2); i <= Math.min(bins.length - 1, k + 2); i++) near = Math.max(near, bins[i]);
  return { peakHz: peak * hz, peakDb: bins[peak], nearDb: near };
};
