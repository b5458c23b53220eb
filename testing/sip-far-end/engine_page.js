// Drives the page's phone engine in a browser without the rest of the page: the engine's
// callbacks are recorded so a test can wait for registration states and call changes.
import { PhoneEngine, describeSipFailure } from '../../web/src/engine/phone_engine.js';

const log = { reg: [], calls: [], incoming: [], ended: [] };
const strip = (c) => ({ ...c, session: undefined, micTrack: c.micTrack ? c.micTrack.enabled : null });
const engine = new PhoneEngine(
  {
    onRegState: (state, detail) => log.reg.push({ state, detail: detail ?? '' }),
    onCallsChanged: (calls) => log.calls.push(calls.map(strip)),
    onIncoming: (call) => log.incoming.push(strip(call)),
    onCallEnded: (call) => log.ended.push(strip(call)),
    onVoicemail: () => {},
    onBlf: () => {},
  },
  { micId: '', speakerId: '' },
);
window.phone = { engine, log, strip, describeSipFailure };

// What the phone hears from its one audio element (the remote audio of the call it plays).
let analyser = null;
let context = null;
let analysedStream = null;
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
