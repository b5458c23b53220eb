// Calls of the page's phone engine (in headless Chromium) through outages of its link to a real
// PBX (Kamailio over WebSocket) behind a network path of the test's own: outages in a row, and a
// connection the network resets, with the call in its various states. After each the call stays
// up, and either side can still hold, send digits or end it.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { waitFor } from '../lib/proc.mjs';
import { startPbx } from '../kamailio/pbx.mjs';
import { hears, silentAt, startRegistered } from '../sip-far-end/browser.mjs';
import { FAR_HZ, PHONE_HZ, USERS, engineSteps, openPeers } from './lib/engine_calls.mjs';

let peers;
const { ph, fe, lastReg, regLog, calls, waitReg, endAllCalls, callFarEnd, optionsFromPhone, playedDtmf } = engineSteps({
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

// The phone's health lines from its `from`-th console line on.
const healthLines = (from) => peers.phone.consoleLines.slice(from).filter((l) => l.startsWith('[phone] health '));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const farState = () => fe(() => window.farEnd.sessionState());

// The phone's re-INVITEs of a call (those with a To tag) from the `from`-th INVITE at the PBX on.
const reinvitesFrom = (from) =>
  peers.pbx
    .requests('INVITE')
    .slice(from)
    .filter((m) => m.header('to')?.includes('tag=') && /sip:201@/.test(m.header('from') ?? ''));

// Registered again after the link in use was lost: the lost link reported first, from the
// `from`-th report on.
async function registeredAgain(from, timeoutMs = 30_000) {
  await waitFor(
    async () => {
      const log = (await regLog()).slice(from);
      const lost = log.findIndex((r) => r.state !== 'registered');
      return lost >= 0 && log.slice(lost).at(-1).state === 'registered';
    },
    { timeoutMs, what: 'the phone to register again on a new link' },
  );
}

// The far end ends the call and the phone shows it ended within 5 s.
async function farEndHangsUp(callId) {
  const ended = (await ph(() => window.phone.log.ended)).length;
  await fe(() => window.farEnd.hangup());
  const last = await waitFor(
    async () => {
      const list = await ph(() => window.phone.log.ended);
      return list.length > ended ? list.at(-1) : null;
    },
    { timeoutMs: 5_000, what: "the phone to show the call ended within 5 s of the far end's hang-up" },
  );
  assert.equal(last.id, callId);
  assert.deepEqual(await calls(), []);
}

// The call `id` stays up on both sides for `ms`.
async function staysUp(id, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    assert.deepEqual(
      (await calls()).map((c) => [c.id, c.status]),
      [[id, 'active']],
    );
    assert.equal(await farState(), 'Established');
    await sleep(1_000);
  }
}

// Both sides hear each other.
async function talking() {
  await waitFor(() => hears(peers.far, PHONE_HZ), { what: 'the far end to hear the phone' });
  await waitFor(() => hears(peers.phone, FAR_HZ), { what: 'the phone to hear the far end' });
}

// Hold and resume are accepted and heard as such; a digit goes out as a telephone event.
async function holdsAndSendsDigits(id) {
  await ph((callId) => window.phone.engine.setHold(callId, true), id);
  assert.equal((await calls())[0].held, true);
  await waitFor(() => silentAt(peers.far, PHONE_HZ), { what: 'silence at the held party' });
  await ph((callId) => window.phone.engine.setHold(callId, false), id);
  assert.equal((await calls())[0].held, false);
  await waitFor(() => hears(peers.far, PHONE_HZ), { what: 'the far end to hear the phone after resume' });
  assert.deepEqual(await playedDtmf(id, '5'), ['5', '']);
}

describe('calls through outages of the phone engine link', { timeout: 540_000 }, () => {
  before(async () => {
    peers = await openPeers();
    await startRegistered(peers.phone, peers.pbx, USERS[201]);
  });

  afterEach(async () => {
    if (peers.path.cut) peers.path.restore();
    if (peers.path.refused) peers.path.accept();
    await fe(() => window.farEnd.configure({ autoAnswer: true, reinviteReply: null }));
    await waitReg('registered', undefined, 60_000);
    await endAllCalls();
  });

  after(async () => {
    await peers?.close();
  });

  test('a short outage soon after a long one leaves the call up; then it holds, sends digits and ends from the far end', async () => {
    const call = await callFarEnd();
    await talking();

    // The path goes silent right after the PBX answered a question on the link, for about a
    // minute: until the health check that counts 30 s of outage. Right then the network returns
    // (the page checks the link at once, as on its "online" event), and as soon as the phone is
    // back on the PBX (and has told the far end of its new link) the PBX goes away for the phone
    // for about 13 s: the next check comes in the second outage, and counts it from its start.
    const asked = optionsFromPhone();
    await waitFor(() => optionsFromPhone() > asked, { timeoutMs: 35_000, what: 'the phone to ask the PBX' }).catch(() => {});
    let from = (await regLog()).length;
    const cutAt = peers.phone.consoleLines.length;
    peers.path.cutOff();
    await waitFor(async () => (await lastReg()).state !== 'registered', { timeoutMs: 75_000, what: 'the silent path to be noticed' });
    await waitFor(() => healthLines(cutAt).some((l) => l.endsWith('down=30s')), {
      timeoutMs: 60_000,
      what: 'the health check that counts 30 s of outage',
    });
    const acks = peers.pbx.requests('ACK').length;
    peers.path.restore();
    await ph(() => window.phone.engine.checkHealth());
    await registeredAgain(from, 15_000);
    await waitFor(() => peers.pbx.requests('ACK').length > acks, { timeoutMs: 3_000, what: 'the far end to answer' }).catch(() => {});
    from = (await regLog()).length;
    const refusedAt = peers.phone.consoleLines.length;
    peers.path.refuse();
    await waitFor(async () => (await lastReg()).state !== 'registered', { what: 'the stopped PBX to be noticed' });
    const line = await waitFor(() => healthLines(refusedAt)[0], { timeoutMs: 20_000, what: 'a health check in the second outage' });
    assert.equal(line, '[phone] health connected=false registered=false down=no');
    peers.path.accept();
    await registeredAgain(from);

    await staysUp(call.id, 20_000);
    assert.ok(!(await ph(() => window.phone.log.reg)).some((r) => r.detail === 'Reconnecting'), 'the link was rebuilt');
    await talking();
    await holdsAndSendsDigits(call.id);
    await farEndHangsUp(call.id);
  });

  // Each case: what the call is before the reset, and what is checked after it.
  const cases = [
    {
      name: 'up',
      async before() {
        return callFarEnd();
      },
      async after(call, invites) {
        await staysUp(call.id, 10_000);
        await talking();
        await farEndHangsUp(call.id);
        // Offered again as it was.
        assert.match(reinvitesFrom(invites)[0].body, /a=sendrecv/);
      },
    },
    {
      name: 'on hold',
      async before() {
        const call = await callFarEnd();
        await ph((id) => window.phone.engine.setHold(id, true), call.id);
        return call;
      },
      async after(call, invites) {
        assert.equal((await calls())[0].held, true);
        await ph((id) => window.phone.engine.setHold(id, false), call.id);
        await talking();
        await farEndHangsUp(call.id);
        // Offered again as it was: held.
        assert.match(reinvitesFrom(invites)[0].body, /a=sendonly/);
      },
    },
    {
      name: 'ringing at the phone',
      async before() {
        await fe((target) => window.farEnd.call(target), `sip:201@${peers.pbx.domain}`);
        return waitFor(async () => (await calls()).find((c) => c.status === 'ringing-in'), { what: 'the call to ring' });
      },
      async after(call) {
        await ph((id) => window.phone.engine.answer(id), call.id);
        await waitFor(async () => (await calls()).find((c) => c.status === 'active'), { what: 'the call to be answered' });
        await talking();
        await staysUp(call.id, 5_000);
        await farEndHangsUp(call.id);
      },
    },
    {
      name: 'up, its re-INVITE refused with 500',
      async before() {
        const call = await callFarEnd();
        await fe(() => window.farEnd.configure({ reinviteReply: 500 }));
        return call;
      },
      async after(call) {
        await waitFor(async () => (await fe(() => window.farEnd.state.refusedReinvites)) > 0, { what: 'the refusal' });
        await fe(() => window.farEnd.configure({ reinviteReply: null }));
        await staysUp(call.id, 3_000);
        assert.deepEqual(await ph(() => window.phone.log.refused), []);
        await holdsAndSendsDigits(call.id);
        await ph((id) => window.phone.engine.hangup(id), call.id);
        await waitFor(async () => (await farState()) === null, { timeoutMs: 5_000, what: 'the far end to see the end' });
      },
    },
    {
      name: 'up, its re-INVITE never answered',
      async before() {
        const call = await callFarEnd();
        await fe(() => window.farEnd.configure({ reinviteReply: 'withhold' }));
        return call;
      },
      async after(call) {
        await waitFor(async () => (await fe(() => window.farEnd.state.withheld)) > 0, { what: 'the re-INVITE at the far end' });
        await staysUp(call.id, 3_000);
        await ph((id) => window.phone.engine.hangup(id), call.id);
        await waitFor(async () => (await farState()) === null, { timeoutMs: 5_000, what: 'the far end to see the end' });
        await waitFor(async () => (await calls()).length === 0, { timeoutMs: 5_000, what: 'the phone to end the call' });
      },
    },
  ];
  for (const c of cases) {
    test(`a call ${c.name} when the network resets the link goes on over the new link`, async () => {
      const call = await c.before();
      const invites = peers.pbx.requests('INVITE').length;
      const from = (await regLog()).length;
      peers.path.reset();
      await registeredAgain(from);
      await c.after(call, invites);
    });
  }
  // A PBX that answers REGISTER but never an OPTIONS keeps its one link, and the call its text,
  // over many questions (asked every 10 s here and waited for 5 s, to see many of them in a
  // minute); the far end's hang-up ends the call. A path that goes silent is still noticed
  // within two minutes.
  test('a PBX that leaves OPTIONS unanswered keeps one steady link with a call; a silent path is still noticed', async () => {
    const { path } = peers;
    const quiet = await startPbx({ users: USERS, netns: path.serverNs, addresses: [path.cutAddress, path.keptAddress], unansweredOptions: true });
    try {
      await fe((o) => window.farEnd.start(o), { wsUrl: quiet.wsUrlAt(path.keptAddress), domain: quiet.domain, extension: '202', password: USERS[202], autoAnswer: true });
      await ph(() => {
        window.phone.engine.link.probeInterval = 10_000;
        window.phone.engine.link.probeTimeout = 5_000;
      });
      await startRegistered(peers.phone, quiet, USERS[201]);
      const registers = quiet.requests('REGISTER').length;
      const call = await callFarEnd();
      const from = (await regLog()).length;
      const asked = optionsFromPhone(quiet);
      await staysUp(call.id, 60_000);
      assert.deepEqual((await regLog()).slice(from), []);
      assert.ok(optionsFromPhone(quiet) - asked >= 4, 'the phone kept asking');
      // Asked to register on the same link now and then, never anew.
      assert.ok(quiet.requests('REGISTER').length > registers);
      await farEndHangsUp(call.id);

      const cutAt = Date.now();
      path.cutOff();
      await waitFor(async () => (await lastReg()).state !== 'registered', { timeoutMs: 120_000, what: 'the silent path to be noticed' });
      assert.deepEqual(await lastReg(), { state: 'connecting', detail: 'Connection lost, reconnecting' });
      assert.ok(Date.now() - cutAt <= 120_000);
    } finally {
      if (path.cut) path.restore();
      await ph(() => {
        window.phone.engine.link.probeInterval = 30_000;
        window.phone.engine.link.probeTimeout = 20_000;
      });
      await fe((o) => window.farEnd.start(o), { wsUrl: peers.pbx.wsUrlAt(path.keptAddress), domain: peers.pbx.domain, extension: '202', password: USERS[202], autoAnswer: true });
      await startRegistered(peers.phone, peers.pbx, USERS[201]);
      await quiet.close();
    }
  });
});
