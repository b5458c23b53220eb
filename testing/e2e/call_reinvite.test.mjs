// Hold and resume of the page's phone engine (headless Chromium) through a real PBX (Kamailio) to
// a far end that answers re-INVITEs late or only provisionally: quick repeated clicks and calls
// placed while a hold is unanswered leave one re-INVITE at a time and a call whose audio flows, and
// a re-INVITE without a final answer is given up as refused after SIP's 32 s.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startPbx } from '../kamailio/pbx.mjs';
import { waitFor } from '../lib/proc.mjs';
import { hears, openFarEnd, openPhone, silentAt, startRegistered } from '../sip-far-end/browser.mjs';

const PHONE_HZ = 600;
const FAR_HZ = 1000;
const USERS = { 201: 'secret201', 202: 'secret202' };

let pbx;
let far;
let phone;

const ph = (fn, arg) => phone.page.evaluate(fn, arg);
const fe = (fn, arg) => far.page.evaluate(fn, arg);
const calls = () => ph(() => window.phone.engine.calls.map(window.phone.strip));

// The audio direction of every re-INVITE the phone sent since `from` (an index into the INVITEs).
function directions(from) {
  return pbx
    .requests('INVITE')
    .slice(from)
    .filter((m) => m.header('to')?.includes('tag=') && /sip:201@/.test(m.header('from') ?? ''))
    .map((m) => /a=(sendrecv|sendonly|recvonly|inactive)/.exec(m.body)?.[1]);
}

async function callFarEnd() {
  await ph(() => window.phone.engine.dial('202'));
  const call = await waitFor(async () => (await calls()).find((c) => c.status === 'active'), {
    timeoutMs: 20_000,
    what: 'the call to be answered',
  });
  await waitFor(() => hears(far, PHONE_HZ), { timeoutMs: 20_000, what: 'the far end to hear the phone' });
  return call;
}

async function endAllCalls() {
  await ph(() => window.phone.engine.hangupAll()).catch(() => {});
  await fe(() => window.farEnd.hangup()).catch(() => {});
  await waitFor(async () => (await calls()).length === 0, { timeoutMs: 20_000, what: 'no calls left' });
  await waitFor(async () => (await fe(() => window.farEnd.sessionState())) === null, { timeoutMs: 20_000, what: 'far end idle' });
}

describe('re-INVITEs the far end answers late or never', { timeout: 400_000 }, () => {
  before(async () => {
    pbx = await startPbx({ users: USERS });
    far = await openFarEnd({
      toneHz: FAR_HZ,
      register: { pbx, extension: '202', password: USERS[202], autoAnswer: true },
    });
    phone = await openPhone({ toneHz: PHONE_HZ });
    await startRegistered(phone, pbx, USERS[201], { timeoutMs: 20_000 });
  });

  after(async () => {
    await phone?.close().catch(() => {});
    await far?.close().catch(() => {});
    await pbx?.close();
  });

  // Each case: what the user does while the first hold is still unanswered.
  const whileHolding = [
    ['Hold clicked again 8 ms later', 'hold'],
    // 203 is not registered, so this call fails; it still holds the others first.
    ['a call placed to another number', 'dial'],
  ];
  for (const [label, second] of whileHolding) {
    test(`${label} while a hold is unanswered: one sendonly, one sendrecv at resume, and the far end hears the phone`, async () => {
      try {
        const call = await callFarEnd();
        await fe(() => window.farEnd.configure({ reinviteDelayMs: 500 }));
        const from = pbx.requests('INVITE').length;
        const outcome = await ph(
          async ({ id, what }) => {
            const engine = window.phone.engine;
            const first = engine.setHold(id, true);
            await new Promise((resolve) => setTimeout(resolve, 8));
            const then = what === 'hold' ? engine.setHold(id, true) : engine.dial('203');
            const results = await Promise.allSettled([first, then]);
            return results.map((r) => (r.status === 'fulfilled' ? 'ok' : r.reason.message));
          },
          { id: call.id, what: second },
        );
        assert.deepEqual(outcome, ['ok', 'ok']);
        assert.equal((await calls()).find((c) => c.id === call.id).held, true);
        await waitFor(() => silentAt(far, PHONE_HZ), { timeoutMs: 15_000, what: 'silence at the held party' });
        // The call to 203 fails and leaves.
        await waitFor(async () => (await calls()).length === 1, { timeoutMs: 20_000, what: 'only the held call left' });

        await ph((id) => window.phone.engine.setHold(id, false), call.id);
        assert.deepEqual(directions(from), ['sendonly', 'sendrecv']);
        assert.equal((await calls())[0].held, false);
        await waitFor(() => hears(far, PHONE_HZ), { timeoutMs: 20_000, what: 'the far end to hear the phone after resume' });
        await waitFor(() => hears(phone, FAR_HZ), { timeoutMs: 20_000, what: 'the phone to hear the far end after resume' });
      } finally {
        await fe(() => window.farEnd.configure({ reinviteDelayMs: 0 }));
        await endAllCalls();
      }
    });
  }

  // Each case: the final answer the far end gives the withheld re-INVITE after the phone gave it
  // up, and the audio directions the phone offers from the withheld hold on.
  const lateAnswers = [
    // A late refusal changes nothing at the phone.
    ['refuses it', 487, ['sendonly', 'sendonly', 'sendrecv']],
    // A late acceptance is acknowledged and the call offered again as it stands (not held).
    ['accepts it', 'accept', ['sendonly', 'sendrecv', 'sendonly', 'sendrecv']],
  ];
  for (const [label, late, offered] of lateAnswers) {
    test(`a hold answered only provisionally is refused after 32 s and cancelled; the far end then ${label}; the call holds and resumes again`, async () => {
      try {
        const call = await callFarEnd();
        await fe(() => window.farEnd.configure({ reinviteReply: 'withhold' }));
        const cancelsBefore = pbx.requests('CANCEL').length;
        const withheldBefore = await fe(() => window.farEnd.state.withheld);
        const from = pbx.requests('INVITE').length;
        // Bounded well past the 32 s, so a hold that never ends fails here instead of hanging.
        const outcome = await ph(
          (id) =>
            Promise.race([
              window.phone.engine.setHold(id, true).then(
                () => 'held',
                (error) => error.message,
              ),
              new Promise((resolve) => setTimeout(() => resolve('no answer within 90 s'), 90_000)),
            ]),
          call.id,
        );
        assert.equal(outcome, 'The PBX refused to hold the call.');
        assert.equal(await fe(() => window.farEnd.state.withheld), withheldBefore + 1);
        await waitFor(() => pbx.requests('CANCEL').length > cancelsBefore, { timeoutMs: 15_000, what: 'the CANCEL of the re-INVITE' });
        let [now] = await calls();
        assert.deepEqual([now.status, now.held], ['active', false]);

        await fe(() => window.farEnd.configure({ reinviteReply: null }));
        await fe((code) => window.farEnd.releaseWithheld(code), late);
        if (late === 'accept') {
          // The 2xx is acknowledged in the withheld re-INVITE's own transaction.
          const cseq = pbx.requests('INVITE').slice(from).find((m) => m.header('to')?.includes('tag=')).header('cseq').split(' ')[0];
          await pbx.waitForRequest((m) => m.method === 'ACK' && m.header('cseq') === `${cseq} ACK`, 'the ACK of the late 2xx', 15_000);
          await waitFor(() => directions(from).length === 2, { timeoutMs: 20_000, what: 'the call offered again' });
          await waitFor(() => hears(far, PHONE_HZ), { timeoutMs: 20_000, what: 'the far end to hear the phone' });
        }

        await ph((id) => window.phone.engine.setHold(id, true), call.id);
        [now] = await calls();
        assert.equal(now.held, true);
        await waitFor(() => silentAt(far, PHONE_HZ), { timeoutMs: 15_000, what: 'silence at the held party' });
        await ph((id) => window.phone.engine.setHold(id, false), call.id);
        assert.deepEqual(directions(from), offered);
        await waitFor(() => hears(far, PHONE_HZ), { timeoutMs: 20_000, what: 'the far end to hear the phone after resume' });
        await waitFor(() => hears(phone, FAR_HZ), { timeoutMs: 20_000, what: 'the phone to hear the far end after resume' });
      } finally {
        await fe(() => {
          window.farEnd.configure({ reinviteReply: null });
          window.farEnd.releaseWithheld(487);
        });
        await endAllCalls();
      }
    });
  }
});
