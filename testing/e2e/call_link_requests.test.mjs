// Calls of the page's phone engine (in headless Chromium) that are in the middle of a request when
// the network resets its link to a real PBX (Kamailio over WebSocket): the answer to that request
// goes to the connection that is gone. Each call is kept 45 s after the reset, past SIP's 32 s
// limits, before it is judged: both sides must have it, or neither.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { waitFor } from '../lib/proc.mjs';
import { hears, openFarEnd, startRegistered } from '../sip-far-end/browser.mjs';
import { FAR_HZ, PHONE_HZ, USERS, engineSteps, openPeers } from './lib/engine_calls.mjs';

let peers;
const { ph, fe, regLog, calls, waitReg, endAllCalls, callFarEnd } = engineSteps({
  get pbx() {
    return peers.pbx;
  },
  get far() {
    return peers.far;
  },
  get phone() {
    return peers.phone;
  },
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Registered again after the link in use was lost, from the `from`-th report on.
async function registeredAgain(from) {
  await waitFor(
    async () => {
      const log = (await regLog()).slice(from);
      const lost = log.findIndex((r) => r.state !== 'registered');
      return lost >= 0 && log.slice(lost).at(-1).state === 'registered';
    },
    { timeoutMs: 30_000, what: 'the phone to register again on a new link' },
  );
}

// The far end ends the call and the phone shows it ended within 5 s.
async function farEndHangsUp(callId) {
  await fe(() => window.farEnd.hangup());
  await waitFor(async () => (await ph(() => window.phone.log.ended)).some((c) => c.id === callId), {
    timeoutMs: 5_000,
    what: "the phone to show the call ended within 5 s of the far end's hang-up",
  });
}

// The call `id` stays up on both sides for `ms`.
async function staysUp(id, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    assert.deepEqual(
      (await calls()).map((c) => [c.id, c.status]),
      [[id, 'active']],
    );
    assert.equal(await fe(() => window.farEnd.sessionState()), 'Established');
    await sleep(1_000);
  }
}

// Both sides hear each other.
async function talking() {
  await waitFor(() => hears(peers.far, PHONE_HZ), { what: 'the far end to hear the phone' });
  await waitFor(() => hears(peers.phone, FAR_HZ), { what: 'the phone to hear the far end' });
}

describe('calls in the middle of a request when the phone engine link is replaced', { timeout: 400_000 }, () => {
  before(async () => {
    peers = await openPeers();
    await startRegistered(peers.phone, peers.pbx, USERS[201]);
  });

  afterEach(async () => {
    await fe(() => window.farEnd.configure({ autoAnswer: true, reinviteReply: null, reinviteDelayMs: 0 }));
    await waitReg('registered', undefined, 60_000);
    await endAllCalls();
  });

  after(async () => {
    await peers?.close();
  });

  // An incoming call that rang through a reset and is answered on the new link: the far end's ACK
  // goes to the link that is gone. Kept well past SIP's 32 s, the call is still up on both sides.
  test('an incoming call answered after it rang through a reset stays up; the far end ends it', async () => {
    await fe((target) => window.farEnd.call(target), `sip:201@${peers.pbx.domain}`);
    const call = await waitFor(async () => (await calls()).find((c) => c.status === 'ringing-in'), { what: 'the call to ring' });
    const from = (await regLog()).length;
    peers.path.reset();
    await registeredAgain(from);
    await ph((id) => window.phone.engine.answer(id), call.id);
    await waitFor(async () => (await calls()).find((c) => c.status === 'active'), { what: 'the call to be answered' });
    await talking();
    await staysUp(call.id, 45_000);
    await talking();
    await farEndHangsUp(call.id);
    assert.deepEqual(await calls(), []);
  });

  // One reset while the phone is in the middle of requests: two calls it places ring (one far end
  // never answers, the other answers 10 s after the reset), and the re-INVITE of a Hold of a call up
  // has reached its far end, which takes it only after the reset: its answer goes to the link that
  // is gone. Each outcome is judged on its own.
  test('calls in the middle of a request when the network resets the link come out the same on both sides', async () => {
    const kept = { ...peers.pbx, wsUrl: peers.pbx.wsUrlAt(peers.path.keptAddress) };
    const ringing = {};
    try {
      for (const extension of ['204', '205']) {
        ringing[extension] = await openFarEnd({ toneHz: FAR_HZ, register: { pbx: kept, extension, password: USERS[extension] } });
      }
      const at = (extension) => (fn, arg) => ringing[extension].page.evaluate(fn, arg);
      const ringingAt = async (extension) => (await at(extension)(() => window.farEnd.sessionState())) === 'Initial';
      for (const extension of ['204', '205']) {
        await ph((number) => window.phone.engine.dial(number), extension);
        await waitFor(() => ringingAt(extension), { what: `${extension} to ring` });
      }
      const up = await callFarEnd();
      await fe(() => window.farEnd.configure({ reinviteReply: 'silent' }));
      const withheld = await fe(() => window.farEnd.state.withheld);
      const from = (await regLog()).length;
      await ph((id) => {
        window.phone.engine.setHold(id, true).catch((error) => window.phone.log.refused.push(['hold', error.message]));
      }, up.id);
      await waitFor(async () => (await fe(() => window.farEnd.state.withheld)) > withheld, { what: "the Hold's re-INVITE at the far end" });
      peers.path.reset();
      const resetAt = Date.now();
      await fe(() => {
        window.farEnd.configure({ reinviteReply: null });
        window.farEnd.releaseWithheld('accept');
      });
      await registeredAgain(from);
      const signedInAt = Date.now();
      const until = (start, ms) => sleep(Math.max(0, start + ms - Date.now()));
      const phoneCall = async (number) => (await calls()).find((c) => c.number === number) ?? null;

      const outcomes = await Promise.allSettled([
        // The Hold: screen and far end agree within 10 s; the far end can then end the call.
        (async () => {
          await until(signedInAt, 10_000);
          const held = (await phoneCall('202'))?.held;
          const farSdp = await fe(() => window.farEnd.remoteSdp());
          assert.equal(held, true, 'the screen shows the call held');
          assert.match(farSdp ?? '', /a=sendonly/, 'the far end has the phone holding');
          await until(signedInAt, 15_000);
          await farEndHangsUp(up.id);
        })(),
        // The call that 205 answers 10 s after the reset: 15 s later both sides have it or neither.
        (async () => {
          await until(resetAt, 10_000);
          await at('205')(() => window.farEnd.answer());
          await sleep(15_000);
          const phoneHas = (await phoneCall('205'))?.status === 'active';
          const farHas = (await at('205')(() => window.farEnd.sessionState())) === 'Established';
          assert.equal(phoneHas, farHas, `the phone ${phoneHas ? 'has' : 'has not'} the call to 205, its far end ${farHas ? 'has' : 'has not'}`);
        })(),
        // 40 s after the sign-in nothing shows "Calling" and nothing rings; each call failed for the lost link.
        (async () => {
          await until(signedInAt, 40_000);
          assert.deepEqual(
            (await calls()).filter((c) => c.status === 'calling' || c.status === 'early').map((c) => c.number),
            [],
            'calls still shown calling',
          );
          assert.equal(await ringingAt('204'), false, '204 still rings');
          for (const number of ['204', '205']) {
            const ended = (await ph(() => window.phone.log.ended)).find((c) => c.number === number);
            assert.deepEqual([number, ended?.endReason, ended?.endDetail], [number, 'failed', 'Connection to the PBX lost']);
          }
        })(),
      ]);
      const failed = outcomes.filter((o) => o.status === 'rejected').map((o) => o.reason?.message ?? String(o.reason));
      assert.deepEqual(failed, []);
      assert.deepEqual(await ph(() => window.phone.log.refused), []);
    } finally {
      await fe(() => window.farEnd.configure({ reinviteReply: null }));
      await ph(() => window.phone.engine.hangupAll());
      for (const far of Object.values(ringing)) await far.close().catch(() => {});
    }
  });
});
