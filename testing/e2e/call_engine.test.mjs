// The page's phone engine in a real browser engine (headless Chromium) against a real PBX
// (Kamailio over WebSocket) and a far end that is another browser with a known tone as its
// microphone: registration, calls both ways with audio, DTMF, hold, transfer, failures and
// recovery after the PBX restarts or the network goes silent. The PBX lies behind a network path
// of the test's own, which the test can cut for the phone alone.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { WAIT_MS, waitFor } from '../lib/proc.mjs';
import { hears, silentAt, startRegistered } from '../sip-far-end/browser.mjs';
import { FAR_HZ, PHONE_HZ, USERS, engineSteps, openPeers } from './lib/engine_calls.mjs';

// The shortest registration the test PBX grants.
const SHORT_EXPIRES = 30;

let peers;
let path;
let pbx;
let far;
let phone;

const { ph, fe, regLog, lastReg, calls, waitReg, endAllCalls, callFarEnd, optionsFromPhone, requestAfter, playedDtmf, net, account } = engineSteps({
  get pbx() {
    return pbx;
  },
  get far() {
    return far;
  },
  get phone() {
    return phone;
  },
});

describe('phone engine against Kamailio', { timeout: 400_000 }, () => {
  before(async () => {
    // The far end's own path is never cut.
    peers = await openPeers();
    ({ path, pbx, far, phone } = peers);
  });

  // Each test starts with no call, even when the one before it failed half-way.
  afterEach(async () => {
    if (phone && far) await endAllCalls();
  });

  after(async () => {
    await peers?.close();
  });

  test('a wrong password reads "Wrong extension or password"', async () => {
    await ph((a) => window.phone.engine.start(a.account, a.net), { account: account('nope'), net: net() });
    await waitReg('failed', 'Wrong extension or password');
    const states = await ph(() => window.phone.log.reg.map((r) => `${r.state}:${r.detail}`));
    assert.deepEqual(states.slice(0, 2), ['offline:', 'connecting:']);
  });

  test('registers with the Contact, expiry and User-Agent the PBX expects', async () => {
    const before = pbx.requests('REGISTER').length;
    await ph((a) => window.phone.engine.start(a.account, a.net), { account: account(USERS[201]), net: net() });
    await waitReg('registered');
    // Kamailio's log of the request may reach this process after the page heard the answer.
    const regs = await waitFor(() => {
      const list = pbx.requests('REGISTER').slice(before).filter((m) => m.header('authorization'));
      return list.length ? list : null;
    }, { what: 'the authenticated REGISTER in the PBX log' });
    const reg = regs.at(-1);
    assert.equal(reg.firstLine, `REGISTER sip:${pbx.domain} SIP/2.0`);
    assert.equal(reg.header('contact'), '<sip:201@192.168.255.254;transport=ws>;expires=300');
    assert.equal(reg.header('user-agent'), 'Corvanta Desktop App (Linux) 0.4.0');
    assert.match(reg.header('from'), /^"Zov Vod" <sip:201@pbx\.test>/);
    assert.match(reg.header('via'), /^SIP\/2\.0\/WS 192\.168\.255\.254/);
  });

  test('an outgoing call is answered and both sides hear the other tone', async () => {
    const call = await callFarEnd();
    assert.equal(call.direction, 'out');
    assert.equal(call.number, '202');
    assert.equal(call.endReason, 'answered');
    await waitFor(() => hears(far, PHONE_HZ), { what: 'the far end to hear the phone' });
    await waitFor(() => hears(phone, FAR_HZ), { what: 'the phone to hear the far end' });
    await ph((id) => window.phone.engine.hangup(id), call.id);
    const ended = await waitFor(() => ph(() => window.phone.log.ended.at(-1)), { what: 'the call to end' });
    assert.equal(ended.endReason, 'answered');
    await waitFor(async () => (await fe(() => window.farEnd.sessionState())) === null, { what: 'far end idle' });
  });

  test('an incoming call rings, is answered with Remote-Party-ID, and carries audio both ways', async () => {
    await fe((target) => window.farEnd.call(target), `sip:201@${pbx.domain}`);
    const ringing = await waitFor(() => ph(() => window.phone.log.incoming.at(-1)), { what: 'incoming call' });
    assert.equal(ringing.status, 'ringing-in');
    assert.equal(ringing.number, '202');
    await ph(() => window.phone.engine.answer());
    await waitFor(async () => (await calls()).find((c) => c.status === 'active'), { what: 'answered' });
    await waitFor(() => hears(far, PHONE_HZ), { what: 'the far end to hear the phone' });
    await waitFor(() => hears(phone, FAR_HZ), { what: 'the phone to hear the far end' });
    await pbx.waitForRequest((m) => m.method === 'INVITE', 'the INVITE in the PBX log');
    await fe(() => window.farEnd.hangup());
    await waitFor(async () => (await calls()).length === 0, { what: 'the caller to hang up' });
  });

  test('DTMF goes as RTP events when negotiated, else as SIP INFO the far end receives', async () => {
    // Negotiated telephone events: the browser's DTMF sender plays the tones, no INFO is sent.
    // (The sender takes tones once the media is connected, which on a loaded machine may be
    // seconds after the answer.)
    let call = await callFarEnd();
    await waitFor(() => hears(far, PHONE_HZ), { what: 'the media to flow before the digit' });
    assert.deepEqual(await playedDtmf(call.id, '5'), ['5', '']);
    assert.equal((await fe(() => window.farEnd.state.infos)).length, 0);
    await endAllCalls();

    // A far end without telephone events gets the digit as an INFO.
    await fe(() => window.farEnd.configure({ dtmf: 'info' }));
    try {
      call = await callFarEnd();
      await ph((id) => window.phone.engine.sendDtmf(id, '7'), call.id);
      const infos = await waitFor(async () => {
        const list = await fe(() => window.farEnd.state.infos);
        return list.length ? list : null;
      }, { what: 'the INFO at the far end' });
      assert.equal(infos[0].contentType, 'application/dtmf-relay');
      assert.equal(infos[0].body, 'Signal=7\r\nDuration=160');
    } finally {
      await fe(() => window.farEnd.configure({ dtmf: 'rtp' }));
      await endAllCalls();
    }
  });

  test('hold offers sendonly and the held party hears silence; resume offers sendrecv', async () => {
    const call = await callFarEnd();
    await waitFor(() => hears(far, PHONE_HZ), { what: 'audio before hold' });
    const invitesBefore = pbx.requests('INVITE').length;
    const reInvite = (m) => m.header('to')?.includes('tag=');

    await ph((id) => window.phone.engine.setHold(id, true), call.id);
    let now = (await calls())[0];
    assert.equal(now.held, true);
    const holdInvite = await requestAfter('INVITE', invitesBefore, reInvite, 'the hold re-INVITE at the PBX');
    assert.match(holdInvite.body, /a=sendonly/);
    await waitFor(() => silentAt(far, PHONE_HZ), { what: 'silence at the held party' });

    const resumeFrom = pbx.requests('INVITE').length;
    await ph((id) => window.phone.engine.setHold(id, false), call.id);
    now = (await calls())[0];
    assert.equal(now.held, false);
    const resumeInvite = await requestAfter('INVITE', resumeFrom, reInvite, 'the resume re-INVITE at the PBX');
    assert.match(resumeInvite.body, /a=sendrecv/);
    await waitFor(() => hears(far, PHONE_HZ), { what: 'audio after resume' });
    await endAllCalls();
  });

  test('a hold answered with a redirection or a 2xx without SDP fails as refused; the call is held again or reported ended', async () => {
    // The answer within a bounded time, so a hold that never ends fails here instead of hanging.
    const hold = (id) =>
      ph(
        ({ callId, limitMs }) =>
          Promise.race([
            window.phone.engine.setHold(callId, true).then(
              () => 'held',
              (error) => error.message,
            ),
            new Promise((resolve) => setTimeout(() => resolve(`no answer within ${limitMs} ms`), limitMs)),
          ]),
        { callId: id, limitMs: WAIT_MS },
      );
    try {
      let call = await callFarEnd();
      await fe(() => window.farEnd.configure({ reinviteReply: '302' }));
      assert.equal(await hold(call.id), 'The PBX refused to hold the call.');
      assert.equal((await calls())[0].held, false);
      await fe(() => window.farEnd.configure({ reinviteReply: null }));
      assert.equal(await hold(call.id), 'held');
      await endAllCalls();

      call = await callFarEnd();
      await fe(() => window.farEnd.configure({ reinviteReply: 'no-sdp' }));
      assert.equal(await hold(call.id), 'The PBX refused to hold the call.');
      const ended = await waitFor(() => ph(() => window.phone.log.ended.at(-1)), { what: 'the call to be reported ended' });
      assert.equal(ended.id, call.id);
      assert.deepEqual(await calls(), []);
      await waitFor(async () => (await fe(() => window.farEnd.sessionState())) === null, { what: 'far end idle' });
    } finally {
      await fe(() => window.farEnd.configure({ reinviteReply: null }));
    }
  });

  test('a blind transfer sends REFER to the typed target and ends the call', async () => {
    const call = await callFarEnd();
    const refersBefore = pbx.requests('REFER').length;
    const byesBefore = pbx.requests('BYE').length;
    await ph((id) => window.phone.engine.transfer(id, '  203 '), call.id);
    const refer = await requestAfter('REFER', refersBefore, () => true, 'the REFER');
    assert.equal(refer.header('refer-to'), `sip:203@${pbx.domain}`);
    assert.match(refer.header('referred-by'), /sip:201@pbx\.test/);
    const atFar = await waitFor(async () => (await fe(() => window.farEnd.state.refers))[0], { what: 'REFER at far end' });
    assert.equal(atFar.referTo, `sip:203@${pbx.domain}`);
    await waitFor(async () => (await calls()).length === 0, { what: 'the BYE after the transfer' });
    await requestAfter('BYE', byesBefore, () => true, 'the BYE');
  });

  test('failed calls end with the reason and text the user sees', async () => {
    const cases = [
      {
        target: '202',
        far: { autoAnswer: false, rejectWith: { code: 486, headers: ['Reason: Q.850;cause=17;text="USER_BUSY"'] } },
        endReason: 'rejected',
        endDetail: 'Busy (user busy), SIP 486',
      },
      { target: '299', far: null, endReason: 'failed', endDetail: 'Number not found, SIP 404' },
      {
        target: '202',
        far: { autoAnswer: false, rejectWith: { code: 302, headers: [`Contact: <sip:203@${pbx.domain}>`] } },
        endReason: 'failed',
        endDetail: 'Moved Temporarily, SIP 302',
      },
      {
        target: '(20) 2',
        far: { autoAnswer: false, rejectWith: { code: 480, headers: ['Reason: Q.850;cause=16;text="NORMAL_CLEARING"'] } },
        endReason: 'failed',
        endDetail: 'Not available, SIP 480',
      },
    ];
    try {
      for (const c of cases) {
        if (c.far) await fe((o) => window.farEnd.configure(o), c.far);
        const count = await ph(() => window.phone.log.ended.length);
        await ph((t) => window.phone.engine.dial(t), c.target);
        const ended = await waitFor(async () => {
          const list = await ph(() => window.phone.log.ended);
          return list.length > count ? list.at(-1) : null;
        }, { what: `the call to ${c.target} to end` });
        assert.equal(ended.endReason, c.endReason, c.target);
        assert.equal(ended.endDetail, c.endDetail, c.target);
      }
    } finally {
      await fe(() => window.farEnd.configure({ autoAnswer: true, rejectWith: null }));
    }
  });

  // With the phone's own 300 s registration, which alone would keep "registered" for minutes.
  test('a path that goes silent with a call up is noticed within 75 s; the phone registers again within 15 s of its return', async () => {
    await startRegistered(phone, pbx, USERS[201]);
    await ph(() => window.phone.engine.dial('202'));
    const call = await waitFor(async () => (await calls()).find((c) => c.status === 'active'), { what: 'the call to be answered' });

    // Cut right after the PBX answered a question on the link, the longest the phone can take to
    // notice, or when none came within the time between questions.
    const asked = optionsFromPhone();
    await waitFor(() => optionsFromPhone() > asked, { timeoutMs: 35_000, what: 'the phone to ask the PBX' }).catch(() => {});
    path.cutOff();
    const cutAt = Date.now();
    try {
      const lost = await waitFor(
        async () => {
          const r = await lastReg();
          return r.state !== 'registered' ? r : null;
        },
        { timeoutMs: 75_000, what: 'the silent path to be noticed' },
      );
      assert.deepEqual(lost, { state: 'connecting', detail: 'Connection lost, reconnecting' });
      // About a minute without the path in all.
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, cutAt + 60_000 - Date.now())));
    } finally {
      path.restore();
    }
    await waitFor(async () => (await lastReg()).state === 'registered', {
      timeoutMs: 15_000,
      what: "the phone to register within 15 s of the path's return",
    });
    assert.deepEqual(
      (await calls()).map((c) => [c.id, c.status]),
      [[call.id, 'active']],
    );
  });

  test('after the PBX restarts the phone registers again by itself', async () => {
    await waitReg('registered');
    const before = pbx.requests('REGISTER').length;
    await pbx.restart();
    await waitFor(async () => (await ph(() => window.phone.log.reg)).some((r) => r.detail === 'Connection lost, reconnecting'), {
      what: 'the lost link to be reported',
    });
    await waitReg('registered', undefined, 2 * WAIT_MS);
    assert.ok(pbx.requests('REGISTER').length > before);
  });

  test('a PBX away while a refresh falls due reads as a lost link, never as a refusal', async () => {
    const expires = (seconds) =>
      ph((s) => {
        window.phone.engine.link.registerExpires = s;
      }, seconds);
    await expires(SHORT_EXPIRES);
    try {
      const sent = pbx.requests('REGISTER').length;
      await startRegistered(phone, pbx, USERS[201]);
      const registeredAt = Date.now();
      const contacts = pbx.requests('REGISTER').slice(sent).map((m) => m.header('contact'));
      assert.ok(contacts.includes(`<sip:201@192.168.255.254;transport=ws>;expires=${SHORT_EXPIRES}`), contacts.join('\n'));
      const from = (await regLog()).length;
      await pbx.stop();
      // Away until the registration's time has run out: its refresh fell due meanwhile.
      await new Promise((resolve) => setTimeout(resolve, registeredAt + SHORT_EXPIRES * 1000 + 2000 - Date.now()));
      await pbx.restart();
      await waitReg('registered', undefined, 2 * WAIT_MS);
      const during = (await regLog()).slice(from);
      assert.ok(during.some((r) => r.detail === 'Connection lost, reconnecting'), JSON.stringify(during));
      assert.deepEqual(
        during.filter((r) => r.state === 'failed' || /rejected/i.test(r.detail)),
        [],
      );
    } finally {
      await expires(300);
    }
  });
});
