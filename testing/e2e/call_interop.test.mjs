// The page's phone engine in a real browser engine against telephony written by others: Kamailio
// with rtpengine turning WebRTC media into plain RTP, baresip (an independent SIP phone on UDP)
// and SIPp for requests no phone of ours sends: calls both ways with audio, hold and resume from
// either side, keypad digits on Opus and on PCMU calls and after a G729 offer, a blind transfer,
// an INVITE and answers to the phone's INVITE with multipart bodies, line state from partial
// dialog-info updates, a voicemail subscription whose refresh is refused, a far end that answers
// and hangs up at once or hangs up in place of the ACK, one that never answers a CANCEL, an offer
// of video and SIP MESSAGE, a transfer refused or challenged, requests inside a call that the
// phone does not take, and a forked call answered by another branch than the early one, whose
// next offer counts its o= version on by one.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { startPbx } from '../kamailio/pbx.mjs';
import { startBaresip } from '../interop/baresip.mjs';
import { startRtpengine } from '../interop/rtpengine.mjs';
import { runSipp } from '../interop/sipp.mjs';
import { waitFor } from '../lib/proc.mjs';
import { hears, openPhone, silentAt, startRegistered } from '../sip-far-end/browser.mjs';

const PHONE_HZ = 600;
const USERS = {
  201: 'secret201',
  202: 'secret202',
  203: 'secret203',
  204: 'secret204',
  205: 'secret205',
  206: 'secret206',
  207: 'secret207',
  208: 'secret208',
  209: 'secret209',
  210: 'secret210',
  211: 'secret211',
  212: 'secret212',
  213: 'secret213',
  214: 'secret214',
  215: 'secret215',
};
// baresip answers as 202 with Opus only and as 203 with PCMU only; 206 (Opus) takes transfers.
const OPUS = '202';
const PCMU = '203';
const ONWARD = '206';
// The voicemail box (SIPp), where the PBX sends every voicemail subscription.
const MAILBOX = '207';
// A gateway (SIPp) that answers the phone's calls with multipart bodies.
const GATEWAY = '208';
// Far ends (SIPp) that answer and hang up at once, one per order of the 200 and the BYE.
const HANG_UP_AT_ONCE = { answer: '209', bye: '210' };
// A far end (SIPp) that rings and never answers the CANCEL.
const DEAF_TO_CANCEL = '211';
// A ring group: two SIPp far ends registered as one extension, to which the PBX forks the call.
const RING_GROUP = '212';
// Far ends (SIPp) that answer the phone's transfer REFER, one per way of answering it.
const REFER_ANSWERS = ['213', '214', '215'];

let rtpengine;
let pbx;
let baresip;
let phone;
let mailbox;

const ph = (fn, arg) => phone.page.evaluate(fn, arg);
const calls = () => ph(() => window.phone.engine.calls.map(window.phone.strip));

async function dialAnswered(target) {
  await ph((t) => window.phone.engine.dial(t), target);
  return waitFor(async () => (await calls()).find((c) => c.status === 'active'), {
    timeoutMs: 20_000,
    what: `the call to ${target} to be answered`,
  });
}

// The direction the phone's audio transceiver settled on after the last offer and answer.
const direction = (id) =>
  ph((callId) => {
    const c = window.phone.engine.calls.find((x) => x.id === callId);
    return c.session.sessionDescriptionHandler.peerConnection.getTransceivers()[0].currentDirection;
  }, id);

// Each test starts with no call on either side, even when the one before it failed half-way.
async function endAllCalls() {
  await ph(() => window.phone.engine.hangupAll());
  await waitFor(async () => (await calls()).length === 0, { timeoutMs: 15_000, what: 'no calls left' });
  await waitFor(
    async () => {
      const { data = '' } = await baresip.command('listcalls');
      if (!data.includes('sip:')) return true;
      await baresip.command('hangup');
      return false;
    },
    { timeoutMs: 15_000, intervalMs: 500, what: 'baresip to have no call' },
  );
}

// baresip calls the phone from `extension`; resolves with the phone's ringing call.
async function callFromBaresip(extension) {
  const count = await ph(() => window.phone.log.incoming.length);
  await baresip.command('uafind', `sip:${extension}@${pbx.domain}`);
  await baresip.command('dial', `sip:201@${pbx.domain}`);
  return waitFor(
    async () => {
      const list = await ph(() => window.phone.log.incoming);
      return list.length > count ? list.at(-1) : null;
    },
    { timeoutMs: 20_000, what: `the call from ${extension} to ring` },
  );
}

// Starts a SIPp scenario that calls the phone as 205 and waits for the phone to ring with it.
async function sippCallsThePhone(scenario, what, { rtpEcho = false } = {}) {
  const count = await ph(() => window.phone.log.incoming.length);
  const sipp = await runSipp({
    pbx,
    scenario,
    keys: { caller: '205', callee: '201', domain: pbx.domain },
    auth: { user: '205', password: USERS[205] },
    rtpEcho,
  });
  try {
    const ringing = await waitFor(
      async () => {
        const list = await ph(() => window.phone.log.incoming);
        return list.length > count ? list.at(-1) : null;
      },
      { timeoutMs: 20_000, what },
    );
    return { sipp, ringing };
  } catch (error) {
    const errors = sipp.errors().slice(-300);
    await sipp.stop();
    throw new Error(`${error.message} (${errors})`);
  }
}

// Starts a SIPp scenario that answers calls to `extension` and registers it there.
async function sippAt(extension, scenario, { keys = {}, rtpEcho = false } = {}) {
  const sipp = await runSipp({ pbx, scenario, keys: { user: extension, domain: pbx.domain, ...keys }, uas: true, rtpEcho });
  try {
    const register = await runSipp({
      pbx,
      scenario: 'register.xml',
      keys: { user: extension, domain: pbx.domain, contact_port: sipp.port },
      auth: { user: extension, password: USERS[extension] },
    });
    try {
      assert.equal(await register.exited, 0, register.errors());
    } finally {
      await register.stop();
    }
    return sipp;
  } catch (error) {
    await sipp.stop();
    throw error;
  }
}

// The Call-ID of a call of the phone.
const callIdOf = (id) => ph((callId) => window.phone.engine.calls.find((c) => c.id === callId).session.request.callId, id);

// Dials `target`; resolves with the new call's id and Call-ID, read before any answer can end it.
const dialed = (target) =>
  ph(async (t) => {
    await window.phone.engine.dial(t);
    const call = window.phone.engine.calls.at(-1);
    return { id: call.id, callId: call.session.request.callId };
  }, target);

// The first lines of the messages the phone sent (">") and received ("<") with that Call-ID.
const wireOf = (callId) =>
  ph(
    (id) => window.phone.wire.filter((m) => m.includes(`\r\nCall-ID: ${id}\r\n`)).map((m) => m.split('\r\n')[0]),
    callId,
  );

const endedCall = (id, what) =>
  waitFor(async () => (await ph(() => window.phone.log.ended)).find((c) => c.id === id), { timeoutMs: 15_000, what });

// baresip sends back what it receives: the phone hears its own tone only when its audio reached
// baresip and baresip's reached the phone.
function audioBothWays(what) {
  return waitFor(() => hears(phone, PHONE_HZ), { timeoutMs: 20_000, what: `the phone to hear itself through baresip ${what}` });
}

describe('the phone against Kamailio with rtpengine, baresip and SIPp', { timeout: 400_000 }, () => {
  before(async () => {
    rtpengine = await startRtpengine();
    pbx = await startPbx({ users: USERS, udp: true, rtpengine: rtpengine.port, voicemail: MAILBOX });
    // The mailbox is there before the phone starts, so the phone's first voicemail subscription
    // reaches it; it refuses the first refresh.
    mailbox = await runSipp({
      pbx,
      scenario: 'mailbox_refusing_refresh.xml',
      keys: { user: MAILBOX, domain: pbx.domain, counts: '2/8 (0/0)' },
      uas: true,
    });
    const register = await runSipp({
      pbx,
      scenario: 'register.xml',
      keys: { user: MAILBOX, domain: pbx.domain, contact_port: mailbox.port },
      auth: { user: MAILBOX, password: USERS[MAILBOX] },
    });
    try {
      assert.equal(await register.exited, 0, register.errors());
    } finally {
      await register.stop();
    }
    [baresip, phone] = await Promise.all([
      startBaresip({
        pbx,
        accounts: [
          { extension: OPUS, password: USERS[OPUS], codecs: 'opus/48000/2' },
          { extension: PCMU, password: USERS[PCMU], codecs: 'PCMU/8000/1' },
          { extension: ONWARD, password: USERS[ONWARD], codecs: 'opus/48000/2' },
        ],
      }),
      openPhone({ toneHz: PHONE_HZ }),
    ]);
    await startRegistered(phone, pbx, USERS[201], { timeoutMs: 20_000 });
    // What the phone sends and receives, for tests of the order of things on the wire.
    await ph(() => {
      const transport = window.phone.engine.ua.transport;
      const wire = (window.phone.wire = []);
      const send = transport.send.bind(transport);
      transport.send = (message) => {
        wire.push(`> ${message}`);
        return send(message);
      };
      const receive = transport.onMessage;
      transport.onMessage = (message) => {
        wire.push(`< ${message}`);
        receive(message);
      };
    });
  });

  afterEach(endAllCalls);

  after(async () => {
    await phone?.close().catch(() => {});
    await baresip?.stop().catch(() => {});
    await pbx?.close().catch(() => {});
    await rtpengine?.stop().catch(() => {});
    await mailbox?.stop().catch(() => {});
  });

  // A refused refresh ends the subscription; the mailbox's later NOTIFYs would get 481 and the
  // counts stay as they were until the next reconnect.
  test('a voicemail subscription whose refresh is refused is made again and reads the new counts', async (t) => {
    const mailboxSubscribes = () => pbx.requests('SUBSCRIBE').filter((m) => /^message-summary/.test(m.header('event') ?? '')).length;
    assert.equal(await mailbox.exited, 0, mailbox.errors());
    const refused = { at: Date.now(), subscribes: mailboxSubscribes() };
    assert.deepEqual(await ph(() => window.phone.log.voicemail.at(-1)), [2, 8]);
    const port = mailbox.port;
    await mailbox.stop();
    mailbox = await runSipp({ pbx, scenario: 'mailbox.xml', keys: { user: MAILBOX, domain: pbx.domain, counts: '3/1 (0/0)' }, uas: true, port });
    // The next subscription comes some 30 s after the refusal (a figure, not a limit).
    await waitFor(() => mailboxSubscribes() > refused.subscribes, { timeoutMs: 120_000, what: 'the voicemail SUBSCRIBE after the refusal' });
    t.diagnostic(`voicemail subscribed again ${((Date.now() - refused.at) / 1000).toFixed(1)} s after the refused refresh`);
    assert.equal(await mailbox.exited, 0, mailbox.errors());
    await waitFor(async () => (await ph(() => window.phone.log.voicemail.at(-1)))?.join('/') === '3/1', {
      timeoutMs: 10_000,
      what: 'the new voicemail counts',
    });
  });

  test('a call to baresip is answered and each side hears the other', async () => {
    const call = await dialAnswered(OPUS);
    assert.equal(call.number, OPUS);
    await audioBothWays('');
  });

  test('a call from baresip rings, is answered and each side hears the other; baresip hangs up', async () => {
    const ringing = await callFromBaresip(PCMU);
    assert.equal(ringing.number, PCMU);
    await ph(() => window.phone.engine.answer());
    await waitFor(async () => (await calls()).find((c) => c.status === 'active'), { what: 'the call to be answered' });
    await audioBothWays('');
    await baresip.command('hangup');
    const ended = await waitFor(async () => (await ph(() => window.phone.log.ended)).find((c) => c.id === ringing.id), {
      timeoutMs: 15_000,
      what: 'the phone to see the call end',
    });
    assert.equal(ended.endReason, 'answered');
  });

  test('the phone holds and resumes a call to baresip', async () => {
    const call = await dialAnswered(OPUS);
    await audioBothWays('before the hold');
    await ph((id) => window.phone.engine.setHold(id, true), call.id);
    assert.equal((await calls())[0].held, true);
    assert.equal(await direction(call.id), 'sendonly');
    assert.equal((await calls())[0].micTrack, false);
    await ph((id) => window.phone.engine.setHold(id, false), call.id);
    const resumed = (await calls())[0];
    assert.equal(resumed.held, false);
    assert.equal(resumed.micTrack, true);
    assert.equal(await direction(call.id), 'sendrecv');
  });

  test('baresip holds and resumes a call with the phone', async () => {
    const ringing = await callFromBaresip(OPUS);
    await ph(() => window.phone.engine.answer());
    await waitFor(async () => (await calls()).find((c) => c.status === 'active'), { what: 'the call to be answered' });
    await audioBothWays('before the hold');
    await baresip.command('hold');
    await waitFor(async () => (await direction(ringing.id)) === 'recvonly', {
      timeoutMs: 15_000,
      what: 'the phone to answer the hold with recvonly',
    });
    await waitFor(() => silentAt(phone, PHONE_HZ), { timeoutMs: 20_000, what: 'silence while held' });
    await baresip.command('resume');
    await waitFor(async () => (await direction(ringing.id)) === 'sendrecv', {
      timeoutMs: 15_000,
      what: 'the phone to answer the resume with sendrecv',
    });
    // baresip leaves the source of its echo stopped after a hold, so the audio after a resume is
    // not measured here; the call goes on.
    assert.equal((await calls())[0].status, 'active');
  });

  test('a blind transfer sends baresip on to another extension and ends the call', async () => {
    const call = await dialAnswered(OPUS);
    const from = baresip.events.length;
    await ph(([id, target]) => window.phone.engine.transfer(id, target), [call.id, ONWARD]);
    await waitFor(async () => (await calls()).length === 0, { timeoutMs: 15_000, what: 'the BYE after the transfer' });
    await waitFor(
      () =>
        baresip
          .eventsOf('CALL_ESTABLISHED', from)
          .find((e) => e.accountaor === `sip:${ONWARD}@${pbx.domain}` && e.peeruri?.startsWith(`sip:${OPUS}@`)),
      { timeoutMs: 20_000, what: `baresip's ${OPUS} to reach ${ONWARD} after the REFER` },
    );
    const refer = pbx.requests('REFER').at(-1);
    assert.equal(refer.header('refer-to'), `sip:${ONWARD}@${pbx.domain}`);
  });

  // baresip answers an Opus offer with telephone-event/8000 only: events at another clock than the
  // voice's arrive broken, so those digits go as SIP INFO; on PCMU they go as RTP events.
  test('keypad digits reach baresip on an Opus call (as INFO) and on a PCMU call (as RTP events)', async () => {
    for (const [extension, infos] of [
      [OPUS, 4],
      [PCMU, 0],
    ]) {
      const call = await dialAnswered(extension);
      // The browser's DTMF sender takes tones only once the media is connected, which on a loaded
      // machine may be seconds after the answer; a digit pressed before goes as INFO.
      await waitFor(
        () =>
          ph((id) => {
            const c = window.phone.engine.calls.find((x) => x.id === id);
            return c.session.sessionDescriptionHandler.peerConnection.getSenders()[0]?.dtmf?.canInsertDTMF === true;
          }, call.id),
        { what: `the media of the call to ${extension} to be connected` },
      );
      const from = baresip.events.length;
      const infosBefore = pbx.requests('INFO').length;
      const received = () =>
        baresip
          .eventsOf('CALL_DTMF_START', from)
          .filter((e) => e.accountaor === `sip:${extension}@${pbx.domain}`)
          .map((e) => e.param)
          .join('');
      // One key press at a time, as the keypad sends them.
      for (const [i, digit] of [...'1234'].entries()) {
        await ph(([id, d]) => window.phone.engine.sendDtmf(id, d), [call.id, digit]);
        await waitFor(() => received().length > i, {
          timeoutMs: 10_000,
          what: `baresip (${extension}) to receive digit ${digit} (it has "${received()}")`,
        });
      }
      assert.equal(received(), '1234', extension);
      assert.equal(pbx.requests('INFO').length - infosBefore, infos, extension);
      await endAllCalls();
    }
  });

  // sip.js takes only an application/sdp body as an offer: a multipart one was answered with an
  // offer of our own, and the call was dropped with a BYE right after the ACK.
  test('an INVITE whose offer comes beside a location part is answered and the call stays up', async () => {
    const { sipp, ringing } = await sippCallsThePhone('multipart_invite.xml', 'the multipart call to ring');
    try {
      assert.equal(ringing.number, '205');
      await ph(() => window.phone.engine.answer());
      await waitFor(() => sipp.logged().includes('call still up after the ACK'), {
        timeoutMs: 30_000,
        what: `the call to be answered and still up after the ACK (${sipp.errors().slice(-300)})`,
      });
      await ph((id) => window.phone.engine.hangup(id), ringing.id);
      assert.equal(await sipp.exited, 0, sipp.errors());
      const ended = (await ph(() => window.phone.log.ended)).find((c) => c.id === ringing.id);
      assert.equal(ended.endReason, 'answered');
    } finally {
      await sipp.stop();
    }
  });

  // A gateway answers with its SDP beside an ISUP part: the 183's early media is heard, and the 200
  // answers the call, which stays up (it was acknowledged and at once ended with a BYE).
  test('answers to the phone\'s INVITE with multipart bodies: early media is heard and the call stays up', async () => {
    const gateway = await sippAt(GATEWAY, 'multipart_answer.xml', { rtpEcho: true });
    try {
      await ph((t) => window.phone.engine.dial(t), GATEWAY);
      // The gateway answers 20 s after its 183; the early media must be heard before.
      await waitFor(
        async () => {
          const [call] = await calls();
          if (call?.status !== 'early') return null;
          return hears(phone, PHONE_HZ);
        },
        { timeoutMs: 15_000, what: 'the phone to hear the early media of the multipart 183' },
      );
      const call = await waitFor(async () => (await calls()).find((c) => c.status === 'active'), {
        timeoutMs: 40_000,
        what: 'the multipart 200 to answer the call',
      });
      await waitFor(() => gateway.logged().includes('call still up after the ACK'), {
        timeoutMs: 30_000,
        what: `the call to be still up after the ACK (${gateway.errors().slice(-300)})`,
      });
      assert.deepEqual((await calls()).map((c) => [c.id, c.status]), [[call.id, 'active']]);
      await waitFor(() => hears(phone, PHONE_HZ), { timeoutMs: 20_000, what: 'the phone to hear the gateway after the answer' });
      await ph((id) => window.phone.engine.hangup(id), call.id);
      assert.equal(await gateway.exited, 0, gateway.errors());
      const ended = (await ph(() => window.phone.log.ended)).find((c) => c.id === call.id);
      assert.equal(ended.endReason, 'answered');
    } finally {
      await gateway.stop();
    }
  });

  // An offer of G729 (which a browser cannot take), then Opus with telephone-event/8000 only: the
  // call runs on Opus, whose clock the events do not fit, so a digit goes as INFO.
  test('a keypad digit on a call offered G729 first and then Opus goes as INFO', async () => {
    const { sipp, ringing } = await sippCallsThePhone('dtmf_opus_after_g729.xml', 'the G729-first call to ring');
    try {
      await ph(() => window.phone.engine.answer());
      // Once the media is connected the browser would take the digit as an RTP event.
      await waitFor(
        () =>
          ph((id) => {
            const c = window.phone.engine.calls.find((x) => x.id === id);
            return c?.session.sessionDescriptionHandler?.peerConnection.getSenders()[0]?.dtmf?.canInsertDTMF === true;
          }, ringing.id),
        { what: 'the media of the G729-first call to be connected' },
      );
      await ph((id) => window.phone.engine.sendDtmf(id, '5'), ringing.id);
      await waitFor(() => sipp.logged().includes('INFO Signal=5'), {
        timeoutMs: 15_000,
        what: `the digit to reach the caller as INFO (${sipp.errors().slice(-300)})`,
      });
      await ph((id) => window.phone.engine.hangup(id), ringing.id);
      assert.equal(await sipp.exited, 0, sipp.errors());
    } finally {
      await sipp.stop();
    }
  });

  // A partial document lists only the dialogs that changed; the line is judged from all of them.
  test('line state follows a full dialog-info document and the partial ones after it', async () => {
    const notifier = await sippAt('204', 'dialog_notifier.xml');
    try {
      await ph(() => window.phone.engine.watch(['204']));
      assert.equal(await notifier.exited, 0, notifier.errors());
      const states = await waitFor(
        async () => {
          const list = (await ph(() => window.phone.log.blf)).filter((e) => e.startsWith('204:'));
          return list.at(-1) === '204:busy' && list.length > 1 ? list : null;
        },
        { timeoutMs: 15_000, what: 'the last line state' },
      );
      // Two calls; one ends; a call rings in beside the other; the other ends; the ringing one
      // ends; a late copy of an older document changes nothing; a new call.
      assert.deepEqual(states, ['204:busy', '204:busy', '204:busy', '204:ringing', '204:idle', '204:busy']);
    } finally {
      await ph(() => window.phone.engine.watch([]));
      await notifier.stop();
    }
  });

  // Kamailio with rtpengine passes on a far end's 200 and BYE within a millisecond of each other, in
  // either order. sip.js dropped a BYE that came while the 200 was being applied (the call stayed
  // up, dead, and could not be ended), and took one that came first on the early dialog and then
  // never acknowledged the 200 (the call stayed "calling").
  for (const [first, order] of [
    ['answer', 'the 200 just before the BYE'],
    ['bye', 'the BYE just before the 200'],
  ]) {
    test(`a far end that answers and hangs up at once (${order}): the 200 is acknowledged, the BYE answered, and the phone calls again`, async (t) => {
      const farEnd = await sippAt(HANG_UP_AT_ONCE[first], 'answer_and_bye.xml', { keys: { first } });
      try {
        const call = await dialed(HANG_UP_AT_ONCE[first]);
        await waitFor(() => farEnd.logged().includes('the 200 was acknowledged and the BYE answered'), {
          timeoutMs: 30_000,
          what: `the far end to see its 200 acknowledged and its BYE answered (${farEnd.errors().slice(-300)})`,
        });
        const ended = await endedCall(call.id, 'the phone to end the call');
        // The PBX may swap two messages that come so close; either order must end the same way.
        t.diagnostic(`the phone saw: ${(await wireOf(call.callId)).join(' | ')}`);
        // The phone's own part, whatever the order: one ACK for each 200 to its INVITE that
        // reached it, and the BYE answered 200 (each copy of it that reached it).
        const wire = await ph((id) => window.phone.wire.filter((m) => m.includes(`\r\nCall-ID: ${id}\r\n`)), call.callId);
        const cseqOf = (m) => /\r\nCSeq: (\d+ \w+)\r\n/i.exec(m)?.[1];
        const invite = cseqOf(wire.filter((m) => m.startsWith('> INVITE ')).at(-1));
        const oks = wire.filter((m) => m.startsWith('< SIP/2.0 200') && cseqOf(m) === invite).length;
        const acks = wire.filter((m) => m.startsWith('> ACK ') && cseqOf(m) === invite.replace('INVITE', 'ACK')).length;
        const byes = wire.filter((m) => m.startsWith('< BYE ')).length;
        const byeAnswers = wire.filter((m) => m.startsWith('> SIP/2.0 ') && / BYE$/.test(cseqOf(m) ?? '')).map((m) => m.split('\r\n')[0]);
        assert.ok(oks >= 1 && acks === oks, `${acks} ACKs for ${oks} 200s`);
        assert.deepEqual(byeAnswers, Array(byes).fill('> SIP/2.0 200 OK'));
        assert.equal(ended.endReason, 'answered');
        assert.deepEqual(await calls(), []);
        assert.equal(await farEnd.exited, 0, farEnd.errors());
      } finally {
        await farEnd.stop();
      }
      await dialAnswered(OPUS);
    });
  }

  // sip.js ended the call at once but kept waiting for the ACK, and when the INVITE transaction
  // ended 64*T1 after the 200 it sent a BYE for the ended dialog.
  test('a BYE in place of the ACK ends the answered call, and nothing more is sent for it', async () => {
    const { sipp, ringing } = await sippCallsThePhone('bye_for_ack.xml', 'the call to ring');
    try {
      const callId = await callIdOf(ringing.id);
      await ph(() => window.phone.engine.answer());
      await waitFor(() => sipp.logged().includes('BYE in place of the ACK answered'), {
        timeoutMs: 30_000,
        what: `the BYE to be answered (${sipp.errors().slice(-300)})`,
      });
      const ended = await endedCall(ringing.id, 'the phone to end the call');
      assert.equal(ended.endReason, 'answered');
      assert.equal(await sipp.exited, 0, sipp.errors());
      // A BYE for the dialog would go out as the INVITE transaction ends.
      await waitFor(
        () =>
          ph(
            (id) =>
              ![...window.phone.engine.ua.userAgentCore.userAgentServers.values()].some(
                (uas) => uas.message.method === 'INVITE' && uas.message.callId === id,
              ),
            callId,
          ),
        { timeoutMs: 60_000, what: 'the INVITE transaction to end' },
      );
      assert.deepEqual((await wireOf(callId)).filter((line) => line.startsWith('> BYE')), []);
    } finally {
      await sipp.stop();
    }
  });

  // The PBX gave up on the INVITE by its own timer some 2 minutes later; until then the call stayed
  // on the screen and the phone could not dial. Then the phone gave it up only after 64*T1, with
  // "Ringing" on the screen all that while. End takes it off the list at once; the far end's late
  // final answer is handled out of sight. Each case: that late answer.
  for (const late of ['487', '200']) {
    test(`End on a ringing call whose far end never answers the CANCEL: the call ends "cancelled" at once; its late ${late} is acknowledged${late === '200' ? ' and ended with a BYE' : ''}`, async () => {
      const farEnd = await sippAt(DEAF_TO_CANCEL, 'cancel_unanswered.xml', { keys: { late } });
      try {
        const call = await dialed(DEAF_TO_CANCEL);
        await waitFor(() => farEnd.logged().includes('ringing'), { what: 'the far end to ring' });
        const reports = await ph(() => window.phone.log.calls.length);
        // By the time End is done (the CANCEL handed over), the call has left the list.
        await ph((id) => window.phone.engine.hangup(id), call.id);
        const ended = (await ph(() => window.phone.log.ended)).find((c) => c.id === call.id);
        assert.ok(ended, `the call is still listed after End: ${JSON.stringify(await calls())}`);
        assert.equal(ended.endReason, 'cancelled');
        assert.deepEqual(await calls(), []);
        await waitFor(() => farEnd.logged().includes('CANCEL left unanswered'), { what: 'the CANCEL to reach the far end' });
        await waitFor(() => farEnd.logged().includes(`the late ${late} was acknowledged`), {
          timeoutMs: 30_000,
          what: `the far end to see its late ${late} acknowledged (${farEnd.errors().slice(-300)})`,
        });
        assert.equal(await farEnd.exited, 0, farEnd.errors());
        if (late === '487') {
          await pbx.waitForRequest((m) => m.method === 'ACK' && m.header('call-id') === call.callId, "the phone's ACK of the 487");
        }
        // Nothing of the call came back: every list reported since End is without it, and it
        // ended once.
        const since = (await ph(() => window.phone.log.calls)).slice(reports);
        assert.deepEqual(since.filter((list) => list.some((c) => c.id === call.id)), []);
        assert.equal((await ph(() => window.phone.log.ended)).filter((c) => c.id === call.id).length, 1);
        assert.deepEqual(await calls(), []);
      } finally {
        await farEnd.stop();
      }
      await dialAnswered(OPUS);
    });
  }

  // The phone asks for audio only; it answered a video stream sendrecv that nobody saw.
  test('an offer of audio and video is answered with the video refused (port 0); the audio works and the call holds', async () => {
    const { sipp, ringing } = await sippCallsThePhone('video_offer.xml', 'the audio and video call to ring', { rtpEcho: true });
    try {
      await ph(() => window.phone.engine.answer());
      const answer = await waitFor(() => /answered with (.*)/.exec(sipp.logged())?.[1], {
        timeoutMs: 30_000,
        what: `the caller to see the answer (${sipp.errors().slice(-300)})`,
      });
      assert.match(answer, /m=audio [1-9]\d* /);
      assert.match(answer, /m=video 0 /);
      await waitFor(() => hears(phone, PHONE_HZ), { timeoutMs: 20_000, what: 'the phone to hear itself through the caller' });
      // The refused stream stays refused in the phone's own offers.
      await ph((id) => window.phone.engine.setHold(id, true), ringing.id);
      assert.deepEqual((await calls()).map((c) => [c.status, c.held]), [['active', true]]);
      assert.match(sipp.logged(), /hold offered with m=video 0 /);
      await ph((id) => window.phone.engine.hangup(id), ringing.id);
      assert.equal(await sipp.exited, 0, sipp.errors());
    } finally {
      await sipp.stop();
    }
  });

  // Texts go through the phone service; a MESSAGE answered 200 and dropped let its sender believe it
  // had arrived.
  test('a SIP MESSAGE is refused with 405 and an Allow without MESSAGE, outside a call and inside one', async () => {
    const { sipp, ringing } = await sippCallsThePhone('message_refused.xml', 'the call after the MESSAGE to ring');
    try {
      await ph(() => window.phone.engine.answer());
      await waitFor(() => sipp.logged().includes('inside a call'), {
        timeoutMs: 30_000,
        what: `the MESSAGE in the call to be answered (${sipp.errors().slice(-300)})`,
      });
      const refusals = [...sipp.logged().matchAll(/(outside|inside) a call: 405, Allow: (.*)/g)];
      assert.deepEqual(refusals.map((m) => m[1]), ['outside', 'inside']);
      for (const [, where, allow] of refusals) {
        const methods = allow.split(',').map((m) => m.trim());
        assert.ok(methods.includes('INVITE') && methods.includes('BYE'), `${where}: ${allow}`);
        assert.ok(!methods.includes('MESSAGE'), `${where}: ${allow}`);
      }
      await ph((id) => window.phone.engine.hangup(id), ringing.id);
      assert.equal(await sipp.exited, 0, sipp.errors());
    } finally {
      await sipp.stop();
    }
  });

  // A ring group: one branch answers 183 with SDP at once, the other 200 some 2.5 s later. sip.js
  // refused a 2xx whose dialog was not the early one: it acknowledged it and at once sent a BYE
  // (Reason 488) to the person who answered, and the call ended "cancelled".
  test('a forked call with early media from one branch is answered by the other and stays up with its audio', async (t) => {
    const early = await sippAt(RING_GROUP, 'fork_early_media.xml', { rtpEcho: true });
    let answering = null;
    try {
      answering = await sippAt(RING_GROUP, 'fork_answer.xml', { rtpEcho: true });
      const { id, callId } = await dialed(RING_GROUP);
      await waitFor(async () => (await calls()).find((c) => c.id === id)?.status === 'early', {
        timeoutMs: 20_000,
        what: `the early media of one branch (${early.errors().slice(-300)})`,
      });
      const call = await waitFor(async () => (await calls()).find((c) => c.id === id && c.status === 'active'), {
        timeoutMs: 20_000,
        what: `the other branch to answer (${answering.errors().slice(-300)})`,
      });
      await waitFor(() => answering.logged().includes('answered and acknowledged'), {
        what: `the answering branch to see its 200 acknowledged (${answering.errors().slice(-300)})`,
      });
      // The PBX cancels the early branch, whose echo stops as its SIPp ends: what the phone hears
      // from now on comes through the branch that answered.
      assert.equal(await early.exited, 0, early.errors());
      await waitFor(() => hears(phone, PHONE_HZ), { timeoutMs: 20_000, what: 'the phone to hear itself through the answering branch' });
      await waitFor(() => Date.now() >= call.answeredAt + 5000, { timeoutMs: 30_000, what: '5 s of the call' });
      assert.deepEqual((await calls()).map((c) => [c.id, c.status]), [[id, 'active']]);
      await waitFor(() => hears(phone, PHONE_HZ), { timeoutMs: 20_000, what: 'the phone to hear itself through the answering branch 5 s on' });
      assert.equal((await ph(() => window.phone.log.ended)).find((c) => c.id === id), undefined);
      assert.doesNotMatch(answering.logged(), /BYE/);
      // The first offer after the switch to the answering branch carries the INVITE's o= version
      // plus one (RFC 3264 section 8), as in a call that was never forked.
      await ph((callId) => window.phone.engine.setHold(callId, true), id);
      const versions = pbx
        .requests('INVITE')
        .filter((m) => m.header('call-id') === callId)
        .map((m) => Number(/^o=\S+ \S+ (\d+) /m.exec(m.body)?.[1]));
      assert.deepEqual(versions.slice(-2), [versions[0], versions[0] + 1], `the o= versions the phone sent: ${versions}`);
      t.diagnostic(`the phone saw: ${(await wireOf(callId)).join(' | ')}`);
      await ph((callId) => window.phone.engine.hangup(callId), id);
      assert.equal(await answering.exited, 0, answering.errors());
      assert.match(answering.logged(), /BYE, Reason: \s*$/m);
      const ended = await endedCall(id, 'the phone to end the call');
      assert.equal(ended.endReason, 'answered');
    } finally {
      await answering?.stop();
      await early.stop();
    }
  });

  // A refused REFER was reported as a transfer done (the engine resolved once it was sent), and
  // after a challenged REFER the BYE took the retried REFER's CSeq again.
  test('a transfer is done only when the far end accepts the REFER; every later request takes a higher CSeq', async () => {
    const cases = [
      { challenge: 0, reply: 'forbid', what: 'REFER refused with 403' },
      { challenge: 1, reply: 'challenge', what: 'REFER challenged, its credentials refused with 407 again' },
      { challenge: 1, reply: 'accept', what: 'REFER challenged, then accepted' },
    ];
    for (const [i, row] of cases.entries()) {
      const extension = REFER_ANSWERS[i];
      const farEnd = await sippAt(extension, 'refer_answered.xml', { keys: { challenge: row.challenge, reply: row.reply } });
      try {
        const call = await dialAnswered(extension).catch((error) => {
          throw new Error(`${error.message} (${farEnd.errors().slice(-300)})`);
        });
        const outcome = await ph(
          ([id, target]) => window.phone.engine.transfer(id, target).then(() => 'transferred', (error) => error.message),
          [call.id, ONWARD],
        );
        if (row.reply === 'accept') {
          assert.equal(outcome, 'transferred', row.what);
          await waitFor(async () => (await calls()).length === 0, { what: `the BYE after the transfer (${row.what})` });
        } else {
          assert.equal(outcome, 'The PBX refused the transfer.', row.what);
          assert.deepEqual((await calls()).map((c) => [c.id, c.status]), [[call.id, 'active']], row.what);
          await ph((id) => window.phone.engine.hangup(id), call.id);
        }
        assert.equal(await farEnd.exited, 0, `${row.what}: ${farEnd.errors()}`);
        const log = farEnd.logged();
        const refers = [...log.matchAll(/REFER CSeq (\d+)/g)].map((m) => Number(m[1]));
        const bye = Number(/BYE CSeq (\d+)/.exec(log)?.[1]);
        assert.equal(refers.length, row.challenge + 1, `${row.what}: ${log}`);
        assert.ok(bye > Math.max(...refers), `${row.what}: BYE CSeq ${bye} after REFER CSeqs ${refers}`);
        assert.equal((await endedCall(call.id, `the call to end (${row.what})`)).endReason, 'answered');
      } finally {
        await farEnd.stop();
      }
    }
  });

  // sip.js answered 200 to an INFO body it dropped and to a NOTIFY of an event nobody subscribed
  // to, so the far end believed them taken.
  test('inside a call an unknown INFO body gets 415 naming what the phone takes, an unknown event 489; digits as INFO still 200', async () => {
    const { sipp, ringing } = await sippCallsThePhone('in_call_requests.xml', 'the call with requests inside to ring');
    try {
      await ph(() => window.phone.engine.answer());
      await waitFor(() => sipp.logged().includes('all answered'), {
        timeoutMs: 30_000,
        what: `the requests inside the call to be answered (${sipp.errors().slice(-300)})`,
      });
      const answers = Object.fromEntries(
        [...sipp.logged().matchAll(/^(.*): (\d+), Accept: (.*)$/gm)].map(([, what, code, accept]) => [what, [Number(code), accept.trim()]]),
      );
      assert.deepEqual(answers, {
        'INFO application/x-unknown-widget': [415, 'application/dtmf-relay, application/dtmf'],
        'INFO application/dtmf-relay': [200, ''],
        'INFO without a body': [200, ''],
        'NOTIFY talk': [489, ''],
        'NOTIFY refer': [489, ''],
      });
      await ph((id) => window.phone.engine.hangup(id), ringing.id);
      assert.equal(await sipp.exited, 0, sipp.errors());
    } finally {
      await sipp.stop();
    }
  });
});
