// Calls whose media must go through a TURN server: the phone engine in headless Chromium,
// given coturn as its only ICE server and relay-only media, calls and is called by a far end
// through Kamailio. Proven by the candidate pair the browser selected, by the tone heard on
// each side, and by the allocation coturn logged.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { startTurn } from '../coturn/turn.mjs';
import { startPbx } from '../kamailio/pbx.mjs';
import { waitFor } from '../lib/proc.mjs';
import { hears, openFarEnd, openPhone } from '../sip-far-end/browser.mjs';

const PHONE_HZ = 600;
const FAR_HZ = 1000;
const USERS = { 201: 'secret201', 202: 'secret202' };

let pbx;
let turn;
let far;
let phone;

const ph = (fn, arg) => phone.page.evaluate(fn, arg);
const fe = (fn, arg) => far.page.evaluate(fn, arg);
const calls = () => ph(() => window.phone.engine.calls.map(window.phone.strip));


// The phone's side of the ICE pair its call's peer connection selected, and the candidates
// it offered in its own session description.
function mediaPath(callId) {
  return ph(async (id) => {
    const call = window.phone.engine.calls.find((c) => c.id === id);
    const pc = call?.session?.sessionDescriptionHandler?.peerConnection;
    if (!pc) return null;
    const stats = [...(await pc.getStats()).values()];
    const transport = stats.find((s) => s.type === 'transport' && s.selectedCandidatePairId);
    const pair = transport && stats.find((s) => s.id === transport.selectedCandidatePairId);
    if (!pair || pair.state !== 'succeeded') return null;
    const local = stats.find((s) => s.id === pair.localCandidateId);
    const remote = stats.find((s) => s.id === pair.remoteCandidateId);
    const offered = (pc.localDescription?.sdp ?? '').split('\r\n').filter((l) => l.startsWith('a=candidate:'));
    return {
      localType: local?.candidateType,
      relayProtocol: local?.relayProtocol,
      localAddress: `${local?.address}:${local?.port}`,
      remoteType: remote?.candidateType,
      offeredTypes: offered.map((l) => / typ (\S+)/.exec(l)?.[1]),
    };
  }, callId);
}

describe('calls through the TURN server with relay-only media', { timeout: 400_000 }, () => {
  before(async () => {
    [pbx, turn] = await Promise.all([startPbx({ users: USERS }), startTurn()]);
    far = await openFarEnd({
      toneHz: FAR_HZ,
      register: { pbx, extension: '202', password: USERS[202], autoAnswer: true },
    });
    phone = await openPhone({ toneHz: PHONE_HZ });
  });

  // Each case starts with no call, even when the one before it failed half-way.
  afterEach(async () => {
    if (!phone || !far) return;
    await ph(() => window.phone.engine.hangupAll());
    await fe(() => window.farEnd.hangup());
    await waitFor(async () => (await calls()).length === 0, { what: 'no calls left' });
    await waitFor(async () => (await fe(() => window.farEnd.sessionState())) === null, { what: 'far end idle' });
  });

  after(async () => {
    await phone?.close().catch(() => {});
    await far?.close().catch(() => {});
    await pbx?.close().catch(() => {});
    await turn?.close();
  });

  const cases = [
    { transport: 'udp', direction: 'out' },
    { transport: 'tcp', direction: 'in' },
  ];
  for (const c of cases) {
    test(`TURN over ${c.transport}, ${c.direction === 'out' ? 'outgoing' : 'incoming'} call: media is relayed and heard both ways`, async () => {
      const logFrom = turn.log.length;
      await ph((a) => window.phone.engine.start(a.account, a.net), {
        account: { extension: '201', authUser: '', displayName: 'Zov Vod', password: USERS[201] },
        net: {
          mode: 'direct',
          sip_domain: pbx.domain,
          wss_url: pbx.wsUrl,
          ice_servers: [turn.iceServer([c.transport])],
          relay_only: true,
        },
      });
      await waitFor(async () => (await ph(() => window.phone.log.reg.at(-1)))?.state === 'registered', {
        what: 'registration',
      });

      if (c.direction === 'out') {
        await ph(() => window.phone.engine.dial('202'));
      } else {
        await fe((target) => window.farEnd.call(target), `sip:201@${pbx.domain}`);
        await waitFor(async () => (await calls()).find((x) => x.status === 'ringing-in'), { what: 'the call to ring' });
        await ph(() => window.phone.engine.answer());
      }
      const call = await waitFor(async () => (await calls()).find((x) => x.status === 'active'), {
        what: 'the call to be answered',
      });

      const media = await waitFor(() => mediaPath(call.id), { what: 'a selected candidate pair' });
      assert.equal(media.localType, 'relay', JSON.stringify(media));
      assert.equal(media.relayProtocol, c.transport, JSON.stringify(media));
      const [, relayPort] = media.localAddress.split(':').map(Number);
      assert.ok(relayPort >= turn.relayPorts.min && relayPort <= turn.relayPorts.max, media.localAddress);
      // Relay-only: the phone never offered its own addresses.
      assert.ok(media.offeredTypes.length > 0);
      assert.deepEqual([...new Set(media.offeredTypes)], ['relay']);

      await waitFor(() => hears(phone, FAR_HZ), { what: 'the phone to hear the far end' });
      await waitFor(() => hears(far, PHONE_HZ), { what: 'the far end to hear the phone' });

      // coturn allocated a relay for the phone's credential and let the far end in as a peer
      // (its log lines may reach this process a little after the media flows).
      const byPhone = `realm <${turn.realm}> user <${turn.username}>: incoming packet`;
      const logged = (l) =>
        l.includes(`${byPhone} ALLOCATE processed, success`) &&
        /peer 127\.0\.0\.1 lifetime updated/.test(l) &&
        l.includes(`${byPhone} CREATE_PERMISSION processed, success`);
      const log = await waitFor(() => {
        const l = turn.log.slice(logFrom).join('\n');
        return logged(l) ? l : null;
      }, { what: "coturn's log of the allocation and the permission" }).catch(() => turn.log.slice(logFrom).join('\n'));
      assert.ok(log.includes(`${byPhone} ALLOCATE processed, success`), log);
      assert.match(log, /peer 127\.0\.0\.1 lifetime updated/);
      assert.ok(log.includes(`${byPhone} CREATE_PERMISSION processed, success`), log);

      await ph(() => window.phone.engine.hangupAll());
      await waitFor(async () => (await calls()).length === 0, { what: 'the call to end' });
      await waitFor(async () => (await fe(() => window.farEnd.sessionState())) === null, { what: 'far end idle' });
    });
  }
});
