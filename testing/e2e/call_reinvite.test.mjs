// Hold and resume of the page's phone engine (headless Chromium) through a real PBX (Kamailio) to
// far ends that answer re-INVITEs late, only provisionally, or refuse them: quick repeated clicks
// and calls placed while a hold is unanswered leave one re-INVITE at a time and a call whose audio
// flows, a re-INVITE without a final answer is given up as refused after SIP's 32 s, a refused hold
// leaves both directions of audio as they were, quick clicks over two calls leave one of them off
// hold, and a hold clicked while the far end's own re-INVITE is answered waits for it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startPbx } from '../kamailio/pbx.mjs';
import { waitFor } from '../lib/proc.mjs';
import { hears, openFarEnd, openPhone, silentAt, startRegistered } from '../sip-far-end/browser.mjs';

const PHONE_HZ = 600;
const FAR_HZ = 1000;
const THIRD_HZ = 1500;
const USERS = { 201: 'secret201', 202: 'secret202', 203: 'secret203' };

let pbx;
let far;
let third;
let phone;

const ph = (fn, arg) => phone.page.evaluate(fn, arg);
const fe = (fn, arg) => far.page.evaluate(fn, arg);
const te = (fn, arg) => third.page.evaluate(fn, arg);
const calls = () => ph(() => window.phone.engine.calls.map(window.phone.strip));
// What the engine last reported to the screen.
const shown = () => ph(() => window.phone.log.calls.at(-1) ?? []);

// The audio direction of every re-INVITE the phone sent since `from` (an index into the INVITEs),
// to every far end or to the extension `to` only.
function directions(from, to = '') {
  return pbx
    .requests('INVITE')
    .slice(from)
    .filter((m) => m.header('to')?.includes('tag=') && m.header('to').includes(`sip:${to}`) && /sip:201@/.test(m.header('from') ?? ''))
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
  for (const end of [far, third]) {
    await end.page.evaluate(() => window.farEnd.hangup()).catch(() => {});
  }
  await waitFor(async () => (await calls()).length === 0, { timeoutMs: 20_000, what: 'no calls left' });
  for (const end of [far, third]) {
    await waitFor(async () => (await end.page.evaluate(() => window.farEnd.sessionState())) === null, {
      timeoutMs: 20_000,
      what: 'far end idle',
    });
  }
}

// The outcome of a hold or resume: "ok" or the text the user would see.
const holdOutcome = (id, hold) =>
  ph(
    ({ callId, on }) =>
      window.phone.engine.setHold(callId, on).then(
        () => 'ok',
        (error) => error.message,
      ),
    { callId: id, on: hold },
  );

describe('re-INVITEs the far end answers late or never', { timeout: 400_000 }, () => {
  before(async () => {
    pbx = await startPbx({ users: USERS });
    const answering = (extension) => ({ pbx, extension, password: USERS[extension], autoAnswer: true });
    [far, third, phone] = await Promise.all([
      openFarEnd({ toneHz: FAR_HZ, register: answering('202') }),
      openFarEnd({ toneHz: THIRD_HZ, register: answering('203') }),
      openPhone({ toneHz: PHONE_HZ }),
    ]);
    await startRegistered(phone, pbx, USERS[201], { timeoutMs: 20_000 });
  });

  after(async () => {
    await phone?.close().catch(() => {});
    await far?.close().catch(() => {});
    await third?.close().catch(() => {});
    await pbx?.close();
  });

  // Each case: what the user does while the first hold is still unanswered.
  const whileHolding = [
    ['Hold clicked again 8 ms later', 'hold'],
    // 204 is no extension of the PBX, so this call fails; it still holds the others first.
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
            const then = what === 'hold' ? engine.setHold(id, true) : engine.dial('204');
            const results = await Promise.allSettled([first, then]);
            return results.map((r) => (r.status === 'fulfilled' ? 'ok' : r.reason.message));
          },
          { id: call.id, what: second },
        );
        assert.deepEqual(outcome, ['ok', 'ok']);
        assert.equal((await calls()).find((c) => c.id === call.id).held, true);
        await waitFor(() => silentAt(far, PHONE_HZ), { timeoutMs: 15_000, what: 'silence at the held party' });
        // The call to 204 fails and leaves.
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
        // Given up, the call is as it was: each side hears the other.
        await ph(() => window.phone.listenAfresh());
        await waitFor(() => hears(phone, FAR_HZ), { timeoutMs: 20_000, what: 'the phone to hear the far end after the give-up' });
        await waitFor(() => hears(far, PHONE_HZ), { timeoutMs: 20_000, what: 'the far end to hear the phone after the give-up' });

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
  test('a hold refused with 488, then with 491, leaves the call as it was: right after each refusal each side hears the other', async () => {
    try {
      const call = await callFarEnd();
      await waitFor(() => hears(phone, FAR_HZ), { timeoutMs: 20_000, what: 'the phone to hear the far end' });
      for (const code of [488, 491]) {
        await fe((c) => window.farEnd.configure({ reinviteReply: c }), code);
        assert.equal(await holdOutcome(call.id, true), 'The PBX refused to hold the call.');
        const [now] = await calls();
        assert.deepEqual([now.status, now.held, now.micTrack], ['active', false, true]);
        await ph(() => window.phone.listenAfresh());
        await waitFor(() => hears(phone, FAR_HZ), { timeoutMs: 20_000, what: `the phone to hear the far end after the ${code}` });
        await waitFor(() => hears(far, PHONE_HZ), { timeoutMs: 20_000, what: `the far end to hear the phone after the ${code}` });
      }
      // A 491 is no refusal by itself (the re-INVITE crossed another): the hold went out once more
      // a moment later and was refused again before the phone gave up.
      assert.equal(await fe(() => window.farEnd.state.refusedReinvites), 3);
      // And the call still holds and resumes.
      await fe(() => window.farEnd.configure({ reinviteReply: null }));
      assert.equal(await holdOutcome(call.id, true), 'ok');
      await waitFor(() => silentAt(far, PHONE_HZ), { timeoutMs: 15_000, what: 'silence at the held party' });
      assert.equal(await holdOutcome(call.id, false), 'ok');
      await waitFor(() => hears(phone, FAR_HZ), { timeoutMs: 20_000, what: 'the phone to hear the far end after resume' });
    } finally {
      await fe(() => window.farEnd.configure({ reinviteReply: null }));
      await endAllCalls();
    }
  });

  test('resuming the held call and then, as soon as it offers Resume, the other: one call off hold, the last one clicked, and the screen agrees', async () => {
    try {
      const first = await callFarEnd();
      await ph(() => window.phone.engine.dial('203'));
      const second = await waitFor(async () => (await calls()).find((c) => c.number === '203' && c.status === 'active'), {
        timeoutMs: 20_000,
        what: 'the call to 203 to be answered',
      });
      assert.equal((await calls()).find((c) => c.id === first.id).held, true);
      await fe(() => window.farEnd.configure({ reinviteDelayMs: 120 }));
      await te(() => window.farEnd.configure({ reinviteDelayMs: 80 }));
      const outcome = await ph(
        async ({ a, b }) => {
          const engine = window.phone.engine;
          const done = (p) =>
            p.then(
              () => 'ok',
              (error) => error.message,
            );
          const firstClick = done(engine.setHold(a, false));
          // The second click lands on the other call's row as soon as the screen offers Resume there.
          await new Promise((resolve) => {
            const look = () => {
              if (window.phone.log.calls.at(-1)?.find((c) => c.id === b)?.held) resolve();
              else setTimeout(look, 1);
            };
            look();
          });
          const secondClick = done(engine.setHold(b, false));
          return Promise.all([firstClick, secondClick]);
        },
        { a: first.id, b: second.id },
      );
      assert.deepEqual(outcome, ['ok', 'ok']);
      const state = (list) => list.map((c) => [c.number, c.held]);
      assert.deepEqual(state(await calls()), [
        ['202', true],
        ['203', false],
      ]);
      assert.deepEqual(state(await shown()), state(await calls()));
      await waitFor(() => hears(third, PHONE_HZ), { timeoutMs: 20_000, what: '203 to hear the phone' });
      await waitFor(() => silentAt(far, PHONE_HZ), { timeoutMs: 15_000, what: 'silence at 202' });
      await waitFor(() => hears(phone, THIRD_HZ), { timeoutMs: 20_000, what: 'the phone to hear 203' });
      assert.deepEqual(state(await calls()), [
        ['202', true],
        ['203', false],
      ]);
    } finally {
      await fe(() => window.farEnd.configure({ reinviteDelayMs: 0 }));
      await te(() => window.farEnd.configure({ reinviteDelayMs: 0 }));
      await endAllCalls();
    }
  });

  // Each case: the moment of the far end's hold at which the user clicks Hold: while its offer is
  // in the peer connection, and once it is answered but the far end's ACK not yet taken.
  const farHoldMoments = [
    ['its offer is being answered', 'have-remote-offer'],
    ['its answer is made', 'stable'],
  ];
  for (const [label, moment] of farHoldMoments) {
    test(`Hold clicked while the far end's own hold is answered (${label}) waits for it: the far end's hold is accepted, then the call is held`, async () => {
      try {
        const call = await callFarEnd();
        const from = pbx.requests('INVITE').length;
        // The listener is in place before the far end holds: on a busy machine its offer could
        // otherwise be answered before the page is asked to watch for it.
        await ph(
          ({ id, at }) => {
            const pc = window.phone.engine.calls[0].session.sessionDescriptionHandler.peerConnection;
            window.holdClickOutcome = null;
            let seenOffer = false;
            const onChange = () => {
              if (pc.signalingState === 'have-remote-offer') seenOffer = true;
              if (pc.signalingState !== at || !seenOffer) return;
              pc.removeEventListener('signalingstatechange', onChange);
              window.phone.engine.setHold(id, true).then(
                () => (window.holdClickOutcome = 'ok'),
                (error) => (window.holdClickOutcome = error.message),
              );
            };
            pc.addEventListener('signalingstatechange', onChange);
          },
          { id: call.id, at: moment },
        );
        const farHold = fe(() => window.farEnd.hold(true));
        const outcome = await waitFor(() => ph(() => window.holdClickOutcome), {
          timeoutMs: 30_000,
          what: `the Hold clicked at ${moment} of the far end's hold to end`,
        });
        assert.equal(await farHold, 200);
        assert.equal(outcome, 'ok');
        const [now] = await calls();
        assert.deepEqual([now.status, now.held, now.micTrack], ['active', true, false]);
        assert.deepEqual(await shown().then((list) => list.map((c) => c.held)), [true]);
        // Both hold: the phone's offer after the far end's sendonly one sends nothing either way.
        assert.deepEqual(directions(from), ['inactive']);
        await waitFor(() => silentAt(far, PHONE_HZ), { timeoutMs: 15_000, what: 'silence at the held party' });
        // Both resume, and each hears the other.
        assert.equal(await fe(() => window.farEnd.hold(false)), 200);
        assert.equal(await holdOutcome(call.id, false), 'ok');
        await waitFor(() => hears(far, PHONE_HZ), { timeoutMs: 20_000, what: 'the far end to hear the phone after resume' });
        await waitFor(() => hears(phone, FAR_HZ), { timeoutMs: 20_000, what: 'the phone to hear the far end after resume' });
      } finally {
        await endAllCalls();
      }
    });
  }

  // The far end's own hold reaches the phone 1 to 4 ms after the Hold click, while the phone is
  // still making its offer and nothing of it is on the wire: the phone holds the far end's
  // re-INVITE back at its transport and lets it in that long after the click (sooner, should the
  // phone's offer be made by then). The two offers cross as surely as on the wire. Should the far
  // end get a 491, it sends its hold again, as RFC 3261 section 14.1 has it (it does not own the
  // Call-ID: within 2 s).
  test("Hold clicked 1 to 4 ms before the far end's own hold arrives: a clash, not a refusal; the call is held on screen and at the far end", async (t) => {
    try {
      const call = await callFarEnd();
      for (const delayMs of [1, 2, 3, 4]) {
        const from = pbx.requests('INVITE').length;
        await ph(() => {
          const ua = window.phone.engine.ua;
          window.heldBack = null;
          ua.onTransportMessage = (text) => {
            if (!window.heldBack && /^INVITE /.test(text) && /^(To|t):[^\r\n]*;tag=/im.test(text)) window.heldBack = text;
            else Object.getPrototypeOf(ua).onTransportMessage.call(ua, text);
          };
        });
        const farHold = fe(() => window.farEnd.hold(true));
        await waitFor(() => ph(() => window.heldBack !== null), { what: "the far end's hold to reach the phone" });
        await ph(
          ({ id, ms }) => {
            const ua = window.phone.engine.ua;
            window.holdClickOutcome = null;
            window.phone.engine.setHold(id, true).then(
              () => (window.holdClickOutcome = 'ok'),
              (error) => (window.holdClickOutcome = error.message),
            );
            // Let in after `ms`, or sooner if the phone's offer has entered its peer connection by
            // then: the moment before the library puts it on the wire.
            const pc = window.phone.engine.calls[0].session.sessionDescriptionHandler.peerConnection;
            window.letInBy = null;
            const letIn = (by) => {
              if (window.letInBy) return;
              window.letInBy = by;
              pc.removeEventListener('signalingstatechange', onOffer);
              delete ua.onTransportMessage;
              ua.onTransportMessage(window.heldBack);
            };
            const onOffer = () => {
              if (pc.signalingState === 'have-local-offer') letIn('the offer');
            };
            pc.addEventListener('signalingstatechange', onOffer);
            setTimeout(() => letIn('the time'), ms);
          },
          { id: call.id, ms: delayMs },
        );
        let farCode = await farHold;
        assert.notEqual(farCode, 488, `the far end's hold let in ${delayMs} ms after the click`);
        if (farCode === 491) {
          await new Promise((resolve) => setTimeout(resolve, 1000));
          farCode = await fe(() => window.farEnd.hold(true));
        }
        assert.equal(farCode, 200, `the far end's hold let in ${delayMs} ms after the click`);
        const outcome = await waitFor(() => ph(() => window.holdClickOutcome), { timeoutMs: 15_000, what: `the Hold clicked ${delayMs} ms before to end` });
        assert.equal(outcome, 'ok', `the Hold clicked ${delayMs} ms before the far end's hold arrived`);
        await waitFor(
          async () => {
            const [now] = await calls();
            const onScreen = (await shown()).map((c) => c.held);
            const atFar = /a=(sendonly|inactive)/.test((await fe(() => window.farEnd.remoteSdp())) ?? '');
            // Kamailio's log of what it relayed may come a moment later.
            const offered = directions(from).some((d) => d === 'sendonly' || d === 'inactive');
            return now.held && !now.micTrack && onScreen.join() === 'true' && atFar && offered;
          },
          { timeoutMs: 15_000, what: `the call held on screen and at the far end` },
        ).catch(async (error) => {
          const [now] = await calls();
          const far = /a=(sendrecv|sendonly|recvonly|inactive)/.exec((await fe(() => window.farEnd.remoteSdp())) ?? '')?.[1];
          const by = await ph(() => window.letInBy);
          const sent = pbx.requests('INVITE').slice(from).map((m) => `${m.header('from')} -> ${m.header('to')} ${m.header('cseq')} ${/a=(sendrecv|sendonly|recvonly|inactive)/.exec(m.body)?.[1]} ${m.body?.length}`);
          throw new Error(`${error.message} (${delayMs} ms, let in by ${by}, far end's hold ${farCode}: held ${now.held}, far end has ${far}, the phone offered ${directions(from).join()}; INVITEs ${sent.join(' | ')}; console ${phone.consoleLines.slice(-15).join(' / ')}; outcome ${await ph(() => window.holdClickOutcome)})`);
        });
        const by = await ph(() => window.letInBy);
        t.diagnostic(`${delayMs} ms (let in by ${by}): the far end's hold answered ${farCode}, the phone offered ${directions(from).join()}`);
        await waitFor(() => silentAt(far, PHONE_HZ), { timeoutMs: 15_000, what: 'silence at the held party' });
        assert.deepEqual(await ph(() => window.phone.log.refused), []);

        // Both resume for the next round, and each hears the other.
        assert.equal(await fe(() => window.farEnd.hold(false)), 200);
        assert.equal(await holdOutcome(call.id, false), 'ok');
        await waitFor(() => hears(far, PHONE_HZ), { timeoutMs: 20_000, what: `the far end to hear the phone after resume (round ${delayMs} ms)` });
      }
      await ph(() => window.phone.listenAfresh());
      await waitFor(() => hears(phone, FAR_HZ), { timeoutMs: 20_000, what: 'the phone to hear the far end after resume' });
    } finally {
      await ph(() => delete window.phone.engine.ua?.onTransportMessage).catch(() => {});
      await endAllCalls();
    }
  });

  // 203 comes up while the user talks to 202, so the phone holds it; before its far end answers
  // that hold (2 s), the user resumes 203, which gives the hold up and holds 202 (whose far end
  // answers in 4 s). 203's far end accepts the given-up hold after all: the call is then offered
  // as the user last asked, resumed, not held once more and resumed after that.
  test('Resume on a call whose hold is unanswered, accepted late: the call is offered resumed at once, with no extra hold in between', async () => {
    try {
      const first = await callFarEnd();
      await te(() => window.farEnd.configure({ autoAnswer: false }));
      await ph(() => window.phone.engine.dial('203'));
      await waitFor(async () => (await te(() => window.farEnd.sessionState())) === 'Initial', { what: '203 to ring' });
      assert.equal(await holdOutcome(first.id, false), 'ok');
      await te(() => window.farEnd.configure({ reinviteDelayMs: 2000 }));
      await fe(() => window.farEnd.configure({ reinviteDelayMs: 4000 }));
      const from = pbx.requests('INVITE').length;
      await te(() => window.farEnd.answer());
      const second = await waitFor(async () => (await calls()).find((c) => c.number === '203' && c.status === 'active' && c.held), {
        what: '203 answered and held on the phone side',
      });
      await waitFor(() => directions(from, '203').length === 1, { what: 'the hold of 203 to reach the PBX' });
      assert.equal(await holdOutcome(second.id, false), 'ok');
      const state = (list) => list.map((c) => [c.number, c.held]);
      assert.deepEqual(state(await calls()), [
        ['202', true],
        ['203', false],
      ]);
      assert.deepEqual(directions(from, '203'), ['sendonly', 'sendrecv']);
      assert.deepEqual(directions(from, '202'), ['sendonly']);
      await waitFor(() => hears(third, PHONE_HZ), { timeoutMs: 20_000, what: '203 to hear the phone' });
      await waitFor(() => hears(phone, THIRD_HZ), { timeoutMs: 20_000, what: 'the phone to hear 203' });
      await waitFor(() => silentAt(far, PHONE_HZ), { timeoutMs: 15_000, what: 'silence at 202' });
    } finally {
      await fe(() => window.farEnd.configure({ reinviteDelayMs: 0 }));
      await te(() => window.farEnd.configure({ reinviteDelayMs: 0, autoAnswer: true }));
      await endAllCalls();
    }
  });

  // Each case: how the call ends while its hold has no answer yet.
  const endingsWhileHolding = [
    ['the user hangs up', (id) => ph((callId) => window.phone.engine.hangup(callId), id)],
    ['the far end hangs up', () => fe(() => window.farEnd.hangup())],
    ['the call is transferred', (id) => ph((callId) => window.phone.engine.transfer(callId, '203'), id)],
  ];
  for (const [label, end] of endingsWhileHolding) {
    test(`a hold still unanswered when ${label} ends without a refusal`, async () => {
      try {
        const call = await callFarEnd();
        await fe(() => window.farEnd.configure({ reinviteReply: 'withhold' }));
        const withheldBefore = await fe(() => window.farEnd.state.withheld);
        const holding = holdOutcome(call.id, true);
        await waitFor(async () => (await fe(() => window.farEnd.state.withheld)) > withheldBefore, {
          what: 'the hold to reach the far end',
        });
        await end(call.id);
        assert.equal(await holding, 'ok');
        const ended = await waitFor(() => ph(() => window.phone.log.ended.at(-1)), { what: 'the call to be reported ended' });
        assert.equal(ended.id, call.id);
      } finally {
        await fe(() => {
          window.farEnd.configure({ reinviteReply: null });
          window.farEnd.releaseWithheld(487);
        });
        await endAllCalls();
      }
    });
  }
  test('a double click on Answer answers once, without a library text, and the call carries audio both ways', async () => {
    try {
      const established = await fe(() => window.farEnd.state.established);
      const incoming = await ph(() => window.phone.log.incoming.length);
      await fe((domain) => window.farEnd.call(`sip:201@${domain}`), pbx.domain);
      const call = await waitFor(async () => (await ph(() => window.phone.log.incoming))[incoming], { what: 'the call to ring at the phone' });
      const outcome = await ph(async (id) => {
        const done = (p) =>
          p.then(
            () => 'ok',
            (error) => error.message,
          );
        const first = done(window.phone.engine.answer(id));
        await new Promise((resolve) => setTimeout(resolve, 5));
        return Promise.all([first, done(window.phone.engine.answer(id))]);
      }, call.id);
      assert.deepEqual(outcome, ['ok', 'ok']);
      await waitFor(async () => (await calls())[0]?.status === 'active', { what: 'the call to be answered' });
      await waitFor(async () => (await fe(() => window.farEnd.state.established)) > established, { what: 'the far end to see its call answered' });
      assert.equal(await fe(() => window.farEnd.state.established), established + 1);
      await waitFor(() => hears(far, PHONE_HZ), { timeoutMs: 20_000, what: 'the far end to hear the phone' });
      await waitFor(() => hears(phone, FAR_HZ), { timeoutMs: 20_000, what: 'the phone to hear the far end' });
    } finally {
      await endAllCalls();
    }
  });
});
