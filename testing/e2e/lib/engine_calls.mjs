// The page's phone engine alone in a browser (`window.phone`, testing/sip-far-end) and a far end
// that is another browser, both registered at a test PBX that lies behind a network path of the
// test's own, which the test can cut or reset for the phone alone; and the steps the engine's
// end-to-end files drive them with.
import { startPbx } from '../../kamailio/pbx.mjs';
import { WAIT_MS, waitFor } from '../../lib/proc.mjs';
import { openSilentPath } from '../../lib/silent_path.mjs';
import { openFarEnd, openPhone } from '../../sip-far-end/browser.mjs';

export const PHONE_HZ = 600;
export const FAR_HZ = 1000;
export const USERS = { 201: 'secret201', 202: 'secret202', 203: 'secret203', 204: 'secret204', 205: 'secret205' };

// The path, the PBX (started with `pbxOptions` besides the users and the path), the far end 202
// (auto-answering, on the path's address that is never cut) and the phone (not started).
export async function openPeers(pbxOptions = {}) {
  const peers = { path: openSilentPath() };
  peers.close = async () => {
    await peers.phone?.close().catch(() => {});
    await peers.far?.close().catch(() => {});
    await peers.pbx?.close();
    peers.path.close();
  };
  try {
    const { path } = peers;
    peers.pbx = await startPbx({ users: USERS, netns: path.serverNs, addresses: [path.cutAddress, path.keptAddress], ...pbxOptions });
    peers.far = await openFarEnd({
      toneHz: FAR_HZ,
      register: { pbx: { ...peers.pbx, wsUrl: peers.pbx.wsUrlAt(path.keptAddress) }, extension: '202', password: USERS[202], autoAnswer: true },
    });
    peers.phone = await openPhone({ toneHz: PHONE_HZ });
  } catch (error) {
    await peers.close();
    throw error;
  }
  return peers;
}

// Steps on `peers` ({ pbx, far, phone }, read at each use, so they may be made later).
export function engineSteps(peers) {
  const ph = (fn, arg) => peers.phone.page.evaluate(fn, arg);
  const fe = (fn, arg) => peers.far.page.evaluate(fn, arg);
  const lastReg = () => ph(() => window.phone.log.reg.at(-1));
  const calls = () => ph(() => window.phone.engine.calls.map(window.phone.strip));
  const steps = {
    ph,
    fe,
    lastReg,
    calls,
    regLog: () => ph(() => window.phone.log.reg),
    net: () => ({
      mode: 'direct',
      sip_domain: peers.pbx.domain,
      wss_url: peers.pbx.wsUrl,
      ice_servers: [],
      relay_only: false,
    }),
    account: (password) => ({ extension: '201', authUser: '', displayName: 'Zov Vod', password }),
    waitReg(state, detail, timeoutMs = WAIT_MS) {
      return waitFor(
        async () => {
          const r = await lastReg();
          return r && r.state === state && (detail === undefined || r.detail === detail) ? r : null;
        },
        { timeoutMs, what: `registration ${state} ${detail ?? ''}` },
      );
    },
    async endAllCalls() {
      await ph(() => window.phone.engine.hangupAll());
      await fe(() => window.farEnd.hangup());
      await waitFor(async () => (await calls()).length === 0, { what: 'no calls left' });
      await waitFor(async () => (await fe(() => window.farEnd.sessionState())) === null, { what: 'far end idle' });
    },
    async callFarEnd() {
      await ph(() => window.phone.engine.dial('202'));
      return waitFor(async () => (await calls()).find((c) => c.status === 'active'), {
        what: 'the call to be answered',
      });
    },
    // Every tone the call's DTMF sender plays for `tones` until its buffer runs empty (the event
    // with no tone), within a generous limit.
    playedDtmf: (id, tones) =>
      ph(
        async (a) => {
          const c = window.phone.engine.calls.find((x) => x.id === a.id);
          const sender = c.session.sessionDescriptionHandler.peerConnection.getSenders()[0];
          const played = [];
          const done = new Promise((resolve) => {
            sender.dtmf.addEventListener('tonechange', (e) => {
              played.push(e.tone);
              if (e.tone === '') resolve();
            });
            setTimeout(resolve, a.limitMs);
          });
          window.phone.engine.sendDtmf(a.id, a.tones);
          await done;
          return played;
        },
        { id, tones, limitMs: WAIT_MS },
      ),
    // The OPTIONS the phone has sent to `pbx` so far.
    optionsFromPhone: (pbx = peers.pbx) => pbx.requests('OPTIONS').filter((m) => /sip:201@/.test(m.header('from') ?? '')).length,
    // The first request of `method` after the first `from` of them that passes `predicate`.
    requestAfter: (method, from, predicate, what) =>
      peers.pbx.waitForRequest((m) => m.method === method && peers.pbx.requests(method).indexOf(m) >= from && predicate(m), what),
  };
  return steps;
}
