// The page's phone engine in headless Chromium against the Kamailio test PBX, with far ends that
// are browsers playing known tones: a recorded call holds both voices, the call statistics of a
// live call, line-state and voicemail subscriptions answered by a far end, a local conference
// in which every member hears the others, and a far end's REFER, which the phone declines.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { startPbx } from '../kamailio/pbx.mjs';
import { WAIT_MS, waitFor } from '../lib/proc.mjs';
import { amplitudeAt, parseWav } from '../lib/wav.mjs';
import { openFarEnd, openPhone, startRegistered } from '../sip-far-end/browser.mjs';

const PHONE_HZ = 600;
const FAR_HZ = 1000;
const THIRD_HZ = 1500;
const USERS = { 201: 'secret201', 202: 'secret202', 203: 'secret203', 204: 'secret204' };

let pbx;
let far;
let third;
let phone;

const ph = (fn, arg) => phone.page.evaluate(fn, arg);
const fe = (fn, arg) => far.page.evaluate(fn, arg);
const calls = () => ph(() => window.phone.engine.calls.map(window.phone.strip));

async function hearsNear(who, hz) {
  const h = await who.page.evaluate((f) => window.farEnd.hearing(f), hz);
  return h && h.nearDb > -60 ? h : null;
}

async function endAllCalls() {
  await ph(() => window.phone.engine.hangupAll());
  await waitFor(async () => (await calls()).length === 0, { what: 'no calls left' });
  for (const end of [far, third]) {
    await end.page.evaluate(() => window.farEnd.hangup());
    await waitFor(async () => (await end.page.evaluate(() => window.farEnd.sessionState())) === null, {
      what: 'far end idle',
    });
  }
}

async function dialAnswered(target) {
  const count = (await calls()).filter((c) => c.status === 'active').length;
  await ph((t) => window.phone.engine.dial(t), target);
  await waitFor(async () => (await calls()).filter((c) => c.status === 'active').length > count, {
    what: `the call to ${target} to be answered`,
  });
  return (await calls()).find((c) => c.number === target && c.status === 'active');
}

const dialogInfo = (state) =>
  '<?xml version="1.0"?>\n<dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info" version="1" state="full" entity="sip:202@pbx.test">' +
  `<dialog id="a1" direction="initiator"><state>${state}</state></dialog></dialog-info>`;

describe('call features against Kamailio', { timeout: 400_000 }, () => {
  before(async () => {
    pbx = await startPbx({ users: USERS, voicemail: '204' });
    const answering = (extension) => ({ pbx, extension, password: USERS[extension], autoAnswer: true });
    [far, third, phone] = await Promise.all([
      openFarEnd({ toneHz: FAR_HZ, register: answering('202') }),
      openFarEnd({ toneHz: THIRD_HZ, register: answering('203') }),
      openPhone({ toneHz: PHONE_HZ }),
    ]);
    await startRegistered(phone, pbx, USERS[201]);
  });

  // Each test starts with no call, even when the one before it failed half-way.
  afterEach(endAllCalls);

  after(async () => {
    await phone?.close().catch(() => {});
    await far?.close().catch(() => {});
    await third?.close().catch(() => {});
    await pbx?.close();
  });

  test('a recorded call is a 16 kHz mono WAV holding the far end and the microphone', async () => {
    await dialAnswered('202');
    await waitFor(() => hearsNear(far, PHONE_HZ), { what: 'audio both ways' });
    await ph(() => window.phone.record.start());
    await waitFor(async () => (await ph(() => window.phone.record.samples())) >= 2.5 * 16000, {
      timeoutMs: 2500 + WAIT_MS,
      what: '2.5 s of recording',
    });
    const wav = Buffer.from(await ph(() => window.phone.record.stop()), 'base64');
    await endAllCalls();

    const { header, samples } = parseWav(wav);
    assert.deepEqual(
      { ...header, riffSize: header.riffSize - header.dataSize },
      {
        riff: 'RIFF',
        wave: 'WAVEfmt ',
        riffSize: 36,
        format: 1,
        channels: 1,
        rate: 16000,
        byteRate: 32000,
        blockAlign: 2,
        bits: 16,
        data: 'data',
        dataSize: wav.length - 44,
      },
    );
    // The last second, once both directions are flowing.
    const tail = samples.subarray(samples.length - 16000);
    const far1000 = amplitudeAt(tail, FAR_HZ);
    const mic600 = amplitudeAt(tail, PHONE_HZ);
    const off = amplitudeAt(tail, 1730);
    // A loaded machine drops some audio frames, so the bar is set by what stands out from the
    // noise rather than by how loud a clean second would be.
    assert.ok(far1000 > 250, `the far end's tone is recorded (amplitude ${far1000.toFixed(0)})`);
    assert.ok(mic600 > 250, `the microphone is recorded (amplitude ${mic600.toFixed(0)})`);
    assert.ok(far1000 > 20 * off && mic600 > 20 * off, `both tones stand out (${far1000}, ${mic600}, noise ${off})`);
  });

  test('a live call gives statistics that grade as good', async () => {
    const call = await dialAnswered('202');
    const first = await waitFor(async () => {
      const s = await ph((id) => window.phone.engine.stats(id), call.id);
      return s && s.received > 0 && s.localType ? s : null;
    }, { what: 'statistics with packets and a selected route' });
    assert.equal(first.codec, 'opus 48 kHz');
    assert.equal(first.localType, 'host');
    assert.equal(first.localProtocol, 'udp');
    assert.match(first.remoteAddress, /:\d+$/);
    // A window of at least 1.5 s on a loopback call grades good; a window in which the machine
    // starved the audio threads may grade lower, so later windows get their chance.
    let since = first;
    const grades = [];
    await waitFor(async () => {
      const later = await ph((id) => window.phone.engine.stats(id), call.id);
      if (later.at - since.at < 1500) return null;
      const grade = await ph((w) => window.phone.gradeOf(window.phone.windowRates(w[0], w[1])), [since, later]);
      grades.push(grade);
      since = later;
      return grade === 'good';
    }, { timeoutMs: 2 * WAIT_MS, what: 'a window that grades good' }).catch((e) => {
      throw new Error(`${e.message}; grades seen: ${grades.join(', ')}`);
    });
    assert.equal(await ph(() => window.phone.engine.stats('no-such-call')), null);
    await endAllCalls();
  });

  test('line state and voicemail come from NOTIFYs of the watched extension and the mailbox', async () => {
    const mailbox = await openFarEnd({ toneHz: 0 });
    try {
      await mailbox.page.evaluate((o) => window.farEnd.start(o), {
        wsUrl: pbx.wsUrl,
        domain: pbx.domain,
        extension: '204',
        password: USERS[204],
      });
      await mailbox.page.evaluate(() =>
        window.farEnd.setNotifyBody('message-summary', 'application/simple-message-summary', 'Messages-Waiting: yes\r\nVoice-Message: 3/5 (0/1)\r\n'),
      );
      await fe((b) => window.farEnd.setNotifyBody('dialog', 'application/dialog-info+xml', b), dialogInfo('confirmed'));

      // A reconnect subscribes to voicemail again; the mailbox answers with its counts.
      await ph(() => window.phone.engine.subscriptions.resubscribeAll());
      await ph(() => window.phone.engine.subscriptions.subscribeMwi(window.phone.engine.extension));
      const counts = await waitFor(async () => (await ph(() => window.phone.log.voicemail)).at(-1), {
        what: 'the voicemail counts',
      });
      assert.deepEqual(counts, [3, 5]);
      const mwi = await pbx.waitForRequest(
        (m) => m.method === 'SUBSCRIBE' && m.header('event') === 'message-summary',
        'the voicemail SUBSCRIBE in the PBX log',
      );
      assert.equal(mwi.firstLine, `SUBSCRIBE sip:201@${pbx.domain} SIP/2.0`);
      assert.equal(mwi.header('expires'), '3600');

      await third.page.evaluate(() => window.farEnd.configure({ subscribeReply: 403 }));
      await ph(() => window.phone.engine.watch(['202', '203']));
      await waitFor(async () => (await ph(() => window.phone.log.blf)).includes('202:busy'), {
        what: '202 to read busy',
      });
      const sub = await pbx.waitForRequest(
        (m) => m.method === 'SUBSCRIBE' && m.header('event') === 'dialog' && m.firstLine.includes('sip:202@'),
        'the line-state SUBSCRIBE for 202 in the PBX log',
      );
      assert.equal(sub.header('accept'), 'application/dialog-info+xml');
      assert.equal(sub.header('expires'), '600');

      // A refused subscription reads unknown.
      await waitFor(async () => (await ph(() => window.phone.log.blf)).includes('203:unknown'), {
        what: '203 to read unknown',
      });

      const codes = await fe((b) => window.farEnd.setNotifyBody('dialog', 'application/dialog-info+xml', b, true), dialogInfo('early'));
      assert.deepEqual(codes, [200]);
      await waitFor(async () => (await ph(() => window.phone.log.blf)).at(-1) === '202:ringing', {
        what: '202 to read ringing',
      });
      await ph(() => window.phone.engine.watch([]));
      assert.equal(await ph(() => window.phone.engine.subscriptions.subs.size), 0);
    } finally {
      await third.page.evaluate(() => window.farEnd.configure({ subscribeReply: null }));
      await mailbox.close();
    }
  });

  // The phone takes no transfer: a REFER would have made the library call its target behind the
  // engine's back, with the microphone on that hidden call.
  test('a REFER from the far end is declined; no call is placed and the call goes on', async () => {
    const call = await dialAnswered('202');
    await waitFor(() => hearsNear(far, PHONE_HZ), { what: 'audio both ways before the REFER' });
    const thirdCalls = await third.page.evaluate(() => window.farEnd.state.calls);
    const toThird = () => pbx.requests('INVITE').filter((m) => m.firstLine.startsWith('INVITE sip:203@')).length;
    const invitesToThird = toThird();

    assert.equal(await fe((target) => window.farEnd.refer(target), `sip:203@${pbx.domain}`), 603);
    // The library would have made its call by the time the answer reached the far end.
    assert.equal(await ph(() => Object.keys(window.phone.engine.ua._sessions).length), 1);
    assert.ok(
      phone.consoleLines.some((l) => /declined a REFER to .*sip:203@/.test(l)),
      `the refusal is logged (${phone.consoleLines.slice(-5).join(' | ')})`,
    );
    // A request the phone sends now reaches the PBX after anything it sent before.
    const infos = pbx.requests('INFO').length;
    await ph((id) => window.phone.engine.calls.find((c) => c.id === id).session.info(), call.id);
    await waitFor(() => pbx.requests('INFO').length > infos, { what: 'the INFO after the REFER at the PBX' });
    assert.equal(toThird(), invitesToThird, 'no INVITE to the Refer-To target');
    assert.equal(await third.page.evaluate(() => window.farEnd.state.calls), thirdCalls);

    assert.deepEqual((await calls()).map((c) => [c.id, c.status, c.held]), [[call.id, 'active', false]]);
    assert.equal(await fe(() => window.farEnd.sessionState()), 'Established');
    await waitFor(() => hearsNear(far, PHONE_HZ), { what: 'the far end to still hear the phone' });
    await waitFor(async () => (await ph((f) => window.phone.hearing(f), FAR_HZ))?.nearDb > -60, {
      what: 'the phone to still hear the far end',
    });
  });

  test('merged calls hear each other and the user; the last member talks directly again', async () => {
    const first = await dialAnswered('202');
    await dialAnswered('203');
    assert.equal((await calls()).find((c) => c.id === first.id).held, true);
    assert.equal(await ph(() => window.phone.engine.canMerge()), true);

    await ph(() => window.phone.engine.merge());
    // The mix sends one microphone capture to both; the other call's own is stopped.
    assert.equal(await ph(() => window.phone.liveCaptures()), 1);
    const merged = await calls();
    assert.deepEqual(merged.map((c) => [c.conference, c.held]), [[true, false], [true, false]]);
    assert.equal(await ph(() => window.phone.engine.canMerge()), false);

    await waitFor(() => hearsNear(far, THIRD_HZ), { what: '202 to hear 203' });
    await waitFor(() => hearsNear(third, FAR_HZ), { what: '203 to hear 202' });
    await waitFor(() => hearsNear(far, PHONE_HZ), { what: '202 to hear the user' });
    await waitFor(() => hearsNear(third, PHONE_HZ), { what: '203 to hear the user' });
    // Nobody is sent their own voice back: in a moment in which the other member comes through
    // clearly, the own voice is far below it. Both are read from one look at what the far end
    // hears. A starved machine may drop or conceal a moment of audio (concealment can put noise
    // at any frequency), so one clean moment among the readings is enough; an echo of the own
    // voice would be in every one of them.
    for (const [end, ownHz, otherHz, who] of [
      [far, FAR_HZ, THIRD_HZ, '202'],
      [third, THIRD_HZ, FAR_HZ, '203'],
    ]) {
      const readings = [];
      await waitFor(
        async () => {
          const r = await end.page.evaluate(
            ([a, b]) => ({ own: window.farEnd.hearing(a).nearDb, other: window.farEnd.hearing(b).nearDb }),
            [ownHz, otherHz],
          );
          readings.push(`${r.own.toFixed(1)}/${r.other.toFixed(1)}`);
          return r.other > -60 && r.own < r.other - 30;
        },
        { what: `a moment in which ${who} hears the other member 30 dB above itself` },
      ).catch((error) => {
        throw new Error(`${error.message}; own/other dB read: ${readings.slice(-10).join(', ')}`);
      });
    }

    // Muting one member silences the user towards all.
    await ph((id) => window.phone.engine.setMute(id, true), first.id);
    assert.deepEqual((await calls()).map((c) => c.muted), [true, true]);
    await waitFor(async () => (await far.page.evaluate((f) => window.farEnd.hearing(f), PHONE_HZ)).nearDb < -80, {
      what: 'the user to be muted towards 202',
    });
    // (A starved machine may drop a moment of the mix; it is the mix still carrying 203 that counts.)
    await waitFor(() => hearsNear(far, THIRD_HZ), { what: '202 to still hear 203 with the user muted' });
    await ph((id) => window.phone.engine.setMute(id, false), first.id);

    await third.page.evaluate(() => window.farEnd.hangup());
    await waitFor(async () => (await calls()).length === 1, { what: '203 to leave' });
    const [left] = await calls();
    assert.equal(left.conference, false);
    await waitFor(() => hearsNear(far, PHONE_HZ), { what: '202 to hear the user directly' });
    assert.equal(await ph(() => window.phone.engine.conf), null);
    assert.equal(await ph(() => window.phone.liveCaptures()), 1);
    await endAllCalls();
    // No microphone stays captured after the last call.
    await waitFor(async () => (await ph(() => window.phone.liveCaptures())) === 0, { what: 'no live microphone capture' });
  });
});
