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
