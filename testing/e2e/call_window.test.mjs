// The real program under Xvfb, provisioned in direct mode against the test PBX: it registers
// by itself, places a call that the far end answers and hears, hangs up from the main button
// and keeps the call in recent calls; the history it found damaged on disk is kept aside; a call
// offering video is answered with the video refused; a hold the far end refuses leaves the call
// heard both ways; a call that comes up while the user has chosen another one is neither heard
// nor hears the user, however its far end answers the hold; a waiting call and a held row keep
// their texts in the pane; End clicked the moment Call offers it leaves no microphone open and
// shows no text of the library; a quiet call whose hold its far end leaves unanswered is heard
// both ways as soon as it is resumed, and held again by a Hold soon after without a refusal.
// Driven from the keyboard, no action (Resume, Answer, End on a held row, Merge calls, Decline in
// the banner, a contact dialog closed over a redrawn list) leaves the focus where the next Enter
// ends a call; a call coming in scrolls its banner into view.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { connectPage, makeHome, startDisplay, writeProvisioning } from './lib/app.mjs';
import {
  dialFromWindow,
  hangUpLeftCalls,
  KEY_CODES,
  pressKey,
  pressKeyOn,
  recordRunningCall,
  samplePlayed,
  startTonedProgram,
  text as textIn,
  watchPlayed,
  waitForReadyPhone,
  watchToasts,
} from './lib/call.mjs';
import { startFakeService } from '../fake_service/fake_service.mjs';
import { startPbx } from '../kamailio/pbx.mjs';
import { waitFor } from '../lib/proc.mjs';
import { openFarEnd } from '../sip-far-end/browser.mjs';

const PHONE_HZ = 600;
const FAR_HZ = 1000;
const THIRD_HZ = 1500;
const USERS = { 201: 'secret201', 202: 'secret202', 203: 'secret203', 204: 'secret204' };
// A colleague whose name is short enough to be shown whole in the phone pane.
const COLLEAGUE = { id: 'colleague-0203', name: 'Colleague Three', number: '203', blf: false };
// 204's line state is watched (its far end tells it), which redraws the contact list; the name is
// its number, so that 204's calls read the same as without a contact.
const LINE_204 = { id: 'line-0204', name: '204', number: '204', blf: true };
const dialogInfo = (state) =>
  '<?xml version="1.0"?>\n<dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info" version="1" state="full" entity="sip:204@pbx.test">' +
  `<dialog id="a1" direction="initiator"><state>${state}</state></dialog></dialog-info>`;
// Recent calls cut off mid-write: the program cannot read them, and must not lose them.
const DAMAGED_CALLS =
  '[\n  {\n    "at": 1767225600000,\n    "direction": "in",\n    "duration": 0,\n    "id": "r1",\n' +
  '    "name": "",\n    "number": "7001",\n    "result": "missed"\n  },\n  {\n    "at": 17672';
const KEPT_TEXT = 'Recent calls could not be read; the old file was kept as calls.json.bad.';

let pbx;
let far;
let third;
let display;
let home;
let app;
let page;

const text = (selector) => textIn(page, selector);
// The audio direction of every re-INVITE the program sent to `number` since `from` (an index
// into the PBX's INVITEs).
function directionsTo(number, from) {
  return pbx
    .requests('INVITE')
    .slice(from)
    .filter((m) => m.header('to')?.includes('tag=') && m.header('to').includes(`sip:${number}@`))
    .map((m) => /a=(sendrecv|sendonly|recvonly|inactive)/.exec(m.body)?.[1]);
}

// The held-call row of `number`: its text, its buttons' acts and its call's id; null without one.
const heldRowOf = (number) =>
  page.evaluate(`(() => {
    const row = [...document.querySelectorAll('#held-calls .held-row')].find((r) => r.querySelector('.who')?.textContent.startsWith(${JSON.stringify(`${number} · `)}));
    return row ? { text: row.querySelector('.who').textContent, acts: [...row.querySelectorAll('button')].map((b) => b.dataset.act), id: row.querySelector('button')?.dataset.id } : null;
  })()`);

// Notes every microphone capture the page opens from now on (window.__captures: the tracks, and
// how many requests are still waiting for the device).
const WATCH_CAPTURES = `(() => {
  if (!window.__captures) {
    const captures = { tracks: [], waiting: 0 };
    const own = MediaDevices.prototype.getUserMedia;
    MediaDevices.prototype.getUserMedia = function (...args) {
      captures.waiting += 1;
      return own
        .apply(this, args)
        .then((stream) => {
          captures.tracks.push(...stream.getTracks());
          return stream;
        })
        .finally(() => (captures.waiting -= 1));
    };
    window.__captures = captures;
  }
  return true;
})()`;

// Enter on a control, once it has the focus.
const enterOn = (selector) => pressKeyOn(page, selector, 'Enter');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// The control with the keyboard focus: its act (or id), the name of its held row, and whether it
// is a control the next Enter may safely press: shown, enabled, and neither ending, declining nor
// merging a call.
const focusedControl = () =>
  page.evaluate(`(() => {
    const el = document.activeElement;
    const ends = ['end', 'decline', 'merge'].includes(el.dataset.act) || el.id === 'btn-decline' || (el.id === 'btn-call' && el.classList.contains('end'));
    const usable = el !== document.body && !el.disabled && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    return {
      tag: el.tagName,
      act: el.dataset.act ?? el.dataset.edit ?? el.id,
      row: el.closest('.held-row')?.querySelector('.row-name')?.textContent ?? null,
      safe: usable && !ends,
    };
  })()`);
// The calls the screen shows (the shown one and every held or conference row), by name.
const callsOnScreen = () =>
  page.evaluate(`(() => {
    const names = [...document.querySelectorAll('#held-calls [data-row-of] .row-name')].map((n) => n.textContent);
    const who = document.getElementById('call-view').hidden ? null : document.getElementById('call-who').textContent;
    if (who && who !== 'Conference' && !names.includes(who)) names.push(who);
    return names.sort();
  })()`);
// After an action by keyboard (`what`): the focus is on a control the next Enter may press, and
// that Enter, a second later, ends none of the calls up, at the PBX (no BYE, no CANCEL; each of
// `ends`, the far ends of those calls, still in its call) and on screen. A second after the Enter
// is the time within which a hang-up it made would have reached the far end.
async function nextEnterEndsNoCall(what, ends) {
  const focus = await focusedControl();
  assert.ok(focus.safe, `after ${what} the focus is on ${JSON.stringify(focus)}`);
  await sleep(1000);
  const shown = await callsOnScreen();
  const ended = () => pbx.requests('BYE').length + pbx.requests('CANCEL').length;
  const endedBefore = ended();
  const focusBefore = await focusedControl();
  await pressKey(page, 'Enter');
  await sleep(1000);
  const states = await Promise.all(ends.map((end) => end.page.evaluate(() => window.farEnd.sessionState())));
  assert.deepEqual(
    { states, onScreen: await callsOnScreen(), ended: ended() - endedBefore },
    { states: ends.map(() => 'Established'), onScreen: shown, ended: 0 },
    `Enter on ${JSON.stringify(focusBefore)} after ${what}`,
  );
}
// From a Ready pill: 202 is called and hears the program, then Add call holds it and 204 is
// dialled and rings; what the program plays and the toasts it shows are noted from the start.
async function talkTo202AndDial204() {
  await waitForReadyPhone(page);
  await watchPlayed(page);
  await watchToasts(page);
  await dialFromWindow(page, '202');
  await waitFor(() => hearsProgram(far), { what: "202 to hear the program's microphone" });
  await page.evaluate(`document.querySelector('#call-controls button[data-act="add"]').click()`);
  await waitFor(async () => (await heldRowOf('202'))?.acts.includes('resume'), { what: '202 held, with a Resume' });
  await page.evaluate(
    `(() => { const f = document.getElementById('number'); f.value = '204'; document.getElementById('btn-call').click(); })()`,
  );
  await waitFor(async () => (await third.page.evaluate(() => window.farEnd.sessionState())) === 'Initial', { what: '204 to ring' });
}

// Each of the far ends `ends` hangs up whatever call it has; resolves once the program has none.
async function hangUpFarEnds(ends) {
  for (const end of ends) await end.page.evaluate(() => window.farEnd.hangup()).catch(() => {});
  await waitFor(async () => page.evaluate(`document.getElementById('call-view').hidden`), { what: 'the program to have no call' });
}

// Whether the far end `end` hears the program's microphone.
async function hearsProgram(end) {
  const h = await end.page.evaluate((f) => window.farEnd.hearing(f), PHONE_HZ);
  return h && Math.abs(h.peakHz - PHONE_HZ) < 30 && h.peakDb > -60;
}

describe('the program against the test PBX', { timeout: 400_000 }, () => {
  before(async () => {
    pbx = await startPbx({ users: USERS });
    far = await openFarEnd({
      toneHz: FAR_HZ,
      register: { pbx, extension: '202', password: USERS[202], autoAnswer: true },
    });
    // Answers only when the test says so.
    third = await openFarEnd({
      toneHz: THIRD_HZ,
      register: { pbx, extension: '204', password: USERS[204], autoAnswer: false },
    });
    home = makeHome();
    writeProvisioning(home.dataDir, {
      network_profile: { mode: 'direct', sip_domain: pbx.domain, wss_url: pbx.wsUrl, ice_servers: [] },
      service_token: 'e2e-token',
      account: { extension: '201', display_name: 'Zov Vod', password: USERS[201] },
    });
    fs.writeFileSync(path.join(home.dataDir, 'calls.json'), DAMAGED_CALLS);
    fs.writeFileSync(path.join(home.dataDir, 'contacts.json'), JSON.stringify([COLLEAGUE, LINE_204], null, 2));
    display = await startDisplay();
    app = await startTonedProgram({ home, display: display.display, toneHz: PHONE_HZ });
    page = await connectPage(app);
  });

  // Each test starts with no call, even when the one before it failed half-way.
  afterEach(async () => {
    if (page && far) await hangUpLeftCalls(page, far);
  });

  after(async () => {
    await app?.stop().catch(() => {});
    await display?.stop().catch(() => {});
    await far?.close().catch(() => {});
    await third?.close().catch(() => {});
    await pbx?.close().catch(() => {});
    home?.cleanup();
  });

  test('registers by itself and shows Ready with the account', async () => {
    await waitForReadyPhone(page);
    assert.equal(await page.evaluate(`document.getElementById('reg-pill').className`), 'status registered');
    assert.equal(await text('#me-name'), 'Zov');
    assert.equal(await text('#me-ext'), 'Extension 201');
    // Kamailio's log of the request may reach this process after the page shows Ready.
    await pbx.waitForRequest((m) => m.method === 'REGISTER' && m.header('authorization'), 'the authenticated REGISTER');
    const reg = pbx.requests('REGISTER').filter((m) => m.header('authorization')).at(-1);
    assert.equal(reg.header('contact'), '<sip:201@192.168.255.254;transport=ws>;expires=300');
    assert.equal(reg.header('user-agent'), 'Corvanta Desktop App (Linux) 0.4.0');
  });

  test('a call from the main button is answered, heard, hung up and kept in recent calls', async () => {
    await watchToasts(page);
    await dialFromWindow(page, '202');
    assert.match(await text('#reg-pill span'), /^On call with 202$/);
    await waitFor(
      async () => {
        const h = await far.page.evaluate((f) => window.farEnd.hearing(f), PHONE_HZ);
        return h && Math.abs(h.peakHz - PHONE_HZ) < 30 && h.peakDb > -60;
      },
      { what: "the far end to hear the program's microphone" },
    );

    await page.evaluate(`document.getElementById('btn-call').click()`);
    await waitFor(async () => (await text('#reg-pill span'))?.startsWith('Call with 202 ended'), {
      what: 'the end summary',
    });
    const calls = await waitFor(
      () => {
        const file = path.join(home.dataDir, 'calls.json');
        if (!fs.existsSync(file)) return null;
        const list = JSON.parse(fs.readFileSync(file, 'utf8'));
        return list.length ? list : null;
      },
      { what: 'the recent call on disk' },
    );
    assert.equal(calls[0].direction, 'out');
    assert.equal(calls[0].number, '202');
    assert.equal(calls[0].result, 'answered');
    // The damaged history was moved aside whole before the new list replaced it, and the page
    // said where it went.
    assert.equal(calls.length, 1);
    assert.equal(fs.readFileSync(path.join(home.dataDir, 'calls.json.bad'), 'utf8'), DAMAGED_CALLS);
    await waitFor(async () => (await page.evaluate('window.__toasts')).includes(KEPT_TEXT), {
      what: `the toast "${KEPT_TEXT}"`,
    });
  });

  // The program asks for audio only; it answered a far end's video sendrecv, and the far end
  // streamed what nobody saw. Here in the engine users get (Chromium 102), whose own offers and
  // answers the page's filter sees in their own form.
  test('a call that offers video is answered from the main button with the video refused and heard both ways', async () => {
    await waitForReadyPhone(page);
    try {
      await far.page.evaluate((target) => window.farEnd.call(target, { video: true }), `sip:201@${pbx.domain}`);
      await waitFor(() => page.evaluate(`document.getElementById('btn-call').classList.contains('answer')`), { what: 'the call to ring' });
      await page.evaluate(`document.getElementById('btn-call').click()`);
      await waitFor(async () => (await far.page.evaluate(() => window.farEnd.sessionState())) === 'Established', { what: 'the call to be answered' });
      const answer = await far.page.evaluate(() => window.farEnd.remoteSdp());
      assert.match(answer, /^m=audio [1-9]\d* /m);
      assert.match(answer, /^m=video 0 /m);
      await waitFor(
        async () => {
          const h = await far.page.evaluate((f) => window.farEnd.hearing(f), PHONE_HZ);
          return h && Math.abs(h.peakHz - PHONE_HZ) < 30 && h.peakDb > -60;
        },
        { what: "the far end to hear the program's microphone" },
      );
      await recordRunningCall(page, { hz: FAR_HZ });
    } finally {
      await hangUpLeftCalls(page, far);
    }
  });

  test('a hold the far end refuses with 488, then with 491, leaves the call heard both ways', async () => {
    const farHears = async () => {
      const h = await far.page.evaluate((f) => window.farEnd.hearing(f), PHONE_HZ);
      return h && Math.abs(h.peakHz - PHONE_HZ) < 30 && h.peakDb > -60;
    };
    try {
      await waitForReadyPhone(page);
      await dialFromWindow(page, '202');
      await waitFor(farHears, { what: "the far end to hear the program's microphone" });
      for (const code of [488, 491]) {
        await far.page.evaluate((c) => window.farEnd.configure({ reinviteReply: c }), code);
        await page.evaluate(`document.querySelector('#call-controls button[data-act="hold"]').click()`);
        await waitFor(async () => (await text('#toast')) === 'The PBX refused to hold the call.', {
          what: `the refusal of the hold (${code})`,
        });
        assert.equal(await text('#reg-pill span'), 'On call with 202');
        assert.equal(await text('#call-controls button[data-act="hold"] span'), 'Hold');
        // What the program receives from now on carries the far end, and the far end hears it.
        const rec = await recordRunningCall(page, { hz: FAR_HZ, seconds: 2 });
        assert.ok(rec.tone > 1000 && rec.tone > 20 * rec.noise, `the far end's tone after the ${code} (${rec.tone}, noise ${rec.noise})`);
        await waitFor(farHears, { what: `the far end to hear the program after the ${code}` });
      }
    } finally {
      await far.page.evaluate(() => window.farEnd.configure({ reinviteReply: null }));
    }
  });

  test('the record button saves the call as a WAV with the far end in it', async () => {
    await dialFromWindow(page, '202');
    await waitFor(
      async () => {
        const h = await far.page.evaluate((f) => window.farEnd.hearing(f), PHONE_HZ);
        return h && h.nearDb > -60;
      },
      { what: 'audio both ways' },
    );
    const rec = await recordRunningCall(page, { hz: FAR_HZ, seconds: 3 });
    assert.equal(rec.label, 'Stop rec.');
    assert.equal(await page.evaluate(`document.getElementById('rec-indicator').hidden`), true);
    assert.match(rec.name, /^\d{4}-\d\d-\d\d \d{6} 202\.wav$/);
    const { header, samples } = rec;
    assert.deepEqual([header.rate, header.channels, header.bits, header.dataSize], [16000, 1, 16, samples.length * 2]);
    assert.ok(samples.length >= 2 * 16000, `at least two seconds recorded (${samples.length} samples)`);
    assert.ok(rec.tone > 1000 && rec.tone > 20 * rec.noise, `the far end's tone is in the file (${rec.tone}, noise ${rec.noise})`);
    await page.evaluate(`document.getElementById('btn-call').click()`);
    await waitFor(async () => (await text('#reg-pill span'))?.startsWith('Call with 202 ended'), { what: 'the end summary' });
  });

  // In the phone pane's width, a call ringing in during another call shows the caller's name
  // whole, and a held call's row keeps its state and time in view: the name gives way first.
  test('the waiting banner and a held row show the name and the state in the pane', async () => {
    const caller = await openFarEnd({
      toneHz: 800,
      register: { pbx, extension: '203', password: USERS[203] },
    });
    // Each held call's row (the merge row aside): its name, its state and time, and whether all of
    // these are in view, neither cut by the row's clipping nor under its buttons.
    const heldRows = () =>
      page.evaluate(`[...document.querySelectorAll('#held-calls [data-row-of]')].map((label) => {
        const row = label.closest('.held-row');
        const text = label.textContent;
        const from = text.indexOf(' · ');
        const range = document.createRange();
        const walker = document.createTreeWalker(label, NodeFilter.SHOW_TEXT);
        let seen = 0;
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const end = seen + node.data.length;
          if (from >= seen && from < end) range.setStart(node, from - seen);
          if (end === text.length) range.setEnd(node, node.data.length);
          seen = end;
        }
        const state = range.getBoundingClientRect();
        const clips = [];
        for (let el = range.startContainer.parentElement; el && el !== row; el = el.parentElement) {
          if (getComputedStyle(el).overflowX !== 'visible') clips.push(el.getBoundingClientRect().right);
        }
        const button = row.querySelector('button').getBoundingClientRect();
        const inView = clips.every((right) => state.right <= right + 0.5) && (state.right <= button.left || state.bottom <= button.top);
        return { name: text.slice(0, from), state: text.slice(from + 3), inView };
      })`).then((rows) => rows.map((row) => ({ ...row, state: row.state.replace(/\d+:\d\d$/, 'TIME') })));
    try {
      await waitForReadyPhone(page);
      await dialFromWindow(page, '202');
      await caller.page.evaluate((target) => window.farEnd.call(target), `sip:201@${pbx.domain}`);
      await waitFor(async () => !(await page.evaluate(`document.getElementById('waiting').hidden`)), {
        what: 'the waiting banner',
      });
      const who = await page.evaluate(`(() => {
        const who = document.querySelector('#waiting .who');
        return { text: who.textContent, whole: who.scrollWidth <= who.clientWidth };
      })()`);
      assert.deepEqual(who, { text: COLLEAGUE.name, whole: true });
      await page.evaluate(`document.querySelector('#waiting button[data-act="decline"]').click()`);
      await waitFor(async () => (await caller.page.evaluate(() => window.farEnd.sessionState())) === null, {
        what: 'the declined colleague to have no call',
      });

      // The colleague called from "Add call": 202 is held meanwhile; resumed from its row, it is
      // the colleague who is held.
      await caller.page.evaluate(() => window.farEnd.configure({ autoAnswer: true }));
      await page.evaluate(`document.querySelector('#call-controls button[data-act="add"]').click()`);
      await waitFor(async () => (await heldRows())[0]?.name === '202', { what: 'the held row of 202' });
      await dialFromWindow(page, '203');
      await page.evaluate(`document.querySelector('#held-calls button[data-act="resume"]').click()`);
      await waitFor(async () => (await text('#call-who')) === '202', { what: '202 to be shown again' });
      const held = await waitFor(
        async () => {
          const rows = await heldRows();
          return rows.length === 1 && rows[0].name === COLLEAGUE.name && rows[0].state.startsWith('On hold') && rows;
        },
        { what: "the colleague's held row" },
      ).catch(async (error) => {
        throw new Error(`${error.message}; the rows read ${await text('#held-calls')}, the pill ${await text('#reg-pill span')}`);
      });
      assert.deepEqual(held, [{ name: COLLEAGUE.name, state: 'On hold · TIME', inView: true }]);
    } finally {
      await caller.page.evaluate(() => window.farEnd.hangup()).catch(() => {});
      await waitFor(async () => (await caller.page.evaluate(() => window.farEnd.sessionState())) === null, {
        what: 'the colleague to have no call',
      }).catch(() => {});
      await caller.close().catch(() => {});
    }
  });

  // Each case: how 204's far end answers the hold the program asks of it once it is up, the
  // far-end count that tells that answer was given, and the toast the user then sees.
  const holdAnswers = [
    ['refuses it with 488', { reinviteReply: 488 }, 'refusedReinvites', 'The PBX refused to hold the call.'],
    ['accepts it after 2 s', { reinviteDelayMs: 2000 }, 'delayedReinvites', null],
  ];
  for (const [label, reply, answered, toast] of holdAnswers) {
    test(`204 answered while 202 was resumed, its far end ${label}: from the answer on only 202 hears the program and is played`, async () => {
      const pill = () => text('#reg-pill span');
      const rowOf = heldRowOf;
      try {
        await talkTo202AndDial204();
        await third.page.evaluate((r) => window.farEnd.configure(r), reply);
        const before = await third.page.evaluate((key) => window.farEnd.state[key], answered);

        // While 204 rings, the user resumes 202.
        await page.evaluate(`document.querySelector('#held-calls button[data-act="resume"][data-id="${(await rowOf('202')).id}"]').click()`);
        await waitFor(() => hearsProgram(far), { what: '202 to hear the program again' });

        // From 204's answer on: what 204's far end hears, and what the program plays under which pill.
        await third.page.evaluate((hz) => window.farEnd.watchLevel(hz), PHONE_HZ);
        await samplePlayed(page, [FAR_HZ, THIRD_HZ]);
        await third.page.evaluate(() => window.farEnd.answer());
        await waitFor(async () => (await pill()) === 'On call with 202', { what: `the pill to read On call with 202 (it reads ${await pill()})` });
        const row = await waitFor(async () => {
          const r = await rowOf('204');
          return r?.acts.join() === 'resume,end' ? r : null;
        }, { what: "204's row to offer Resume and End" });
        assert.match(row.text, /^204 · On hold · \d+:\d\d$/);
        await waitFor(async () => (await third.page.evaluate((key) => window.farEnd.state[key], answered)) > before, {
          what: `204's far end to have answered the hold (${answered})`,
        });
        if (toast) await waitFor(async () => (await page.evaluate('window.__toasts')).includes(toast), { what: `the toast "${toast}"` });
        // A second of 204's listening after its answer to the hold, the program playing 202 by then.
        const heardFrom = (await third.page.evaluate(() => window.farEnd.levels())).length;
        await waitFor(async () => (await third.page.evaluate(() => window.farEnd.levels())).length >= heardFrom + 40, {
          what: "a second more of 204's listening",
        });
        await waitFor(async () => (await page.evaluate('window.__played.samples')).some((p) => p.levels[FAR_HZ] > -60), {
          what: 'the program to play 202',
        });
        await waitFor(() => hearsProgram(far), { what: '202 to still hear the program' });

        const levels = await third.page.evaluate(() => window.farEnd.levels());
        const samples = await page.evaluate('window.__played.samples');
        assert.ok(levels.length >= 40, `204 listened ${levels.length} times`);
        const loudest = Math.max(...levels);
        assert.ok(loudest < -60, `204 never hears the program (loudest ${loudest.toFixed(1)} dB near ${PHONE_HZ} Hz)`);
        const wrong = samples.filter((p) => p.levels[THIRD_HZ] > -60 || !['Calling 204', 'Ringing 204', 'On call with 202'].includes(p.pill));
        assert.deepEqual(wrong.slice(0, 3), [], `the program plays only the call the pill names (${wrong.length} of ${samples.length} moments wrong)`);
        if (!toast) assert.deepEqual(await page.evaluate('window.__toasts'), []);
      } finally {
        await page.evaluate('clearInterval(window.__played?.timer)').catch(() => {});
        await third.page.evaluate(() => window.farEnd.configure({ reinviteReply: null, reinviteDelayMs: 0 })).catch(() => {});
        await hangUpFarEnds([third, far]);
      }
    });
  }
  // The user ends a call the moment its End button is there: before the microphone has opened,
  // and so before the INVITE could go out.
  test('End clicked the moment Call offers it, three times: each call just ends, every microphone capture is stopped, no text of the library is shown', async () => {
    const callsFile = path.join(home.dataDir, 'calls.json');
    // The damaged list this file starts with reads as none.
    const recent = () => {
      try {
        return JSON.parse(fs.readFileSync(callsFile, 'utf8'));
      } catch {
        return [];
      }
    };
    await waitForReadyPhone(page);
    await watchToasts(page);
    await page.evaluate(WATCH_CAPTURES);
    for (let i = 1; i <= 3; i++) {
      const before = recent().length;
      await page.evaluate(`(() => {
        const button = document.getElementById('btn-call');
        const observer = new MutationObserver(() => {
          if (!button.classList.contains('end')) return;
          observer.disconnect();
          button.click();
        });
        observer.observe(button, { attributes: true, attributeFilter: ['class'] });
        document.getElementById('number').value = '202';
        button.click();
        return true;
      })()`);
      const [last] = await waitFor(() => recent().length > before && recent(), { what: `call ${i} in recent calls` });
      assert.deepEqual([last.number, last.result], ['202', 'cancelled'], `call ${i}`);
      // The dial is over once the number field is emptied (or, failing, a toast tells why), and
      // the microphone's answer is in once no capture is waiting.
      await waitFor(
        async () =>
          page.evaluate(
            `(document.getElementById('number').value === '' || window.__toasts.some((t) => t !== ${JSON.stringify(KEPT_TEXT)})) && window.__captures.waiting === 0`,
          ),
        { what: `the dial of call ${i} to be over` },
      );
      const captures = await page.evaluate(`window.__captures.tracks.map((t) => t.readyState)`);
      assert.ok(captures.length >= i, `call ${i} opened the microphone (${captures.length} captures)`);
      assert.deepEqual(captures.filter((state) => state === 'live'), [], `no capture is live after call ${i}`);
    }
    assert.deepEqual((await page.evaluate('window.__toasts')).filter((t) => /peer connection/i.test(t)), []);
    assert.equal(await page.evaluate(`document.getElementById('call-view').hidden`), true);
  });

  // 204 comes up while the user talks to 202 and is held on the phone's side; its far end answers
  // that hold only provisionally. Once 202 has ended, Resume on 204 brings it in at once.
  test('204 quiet with its hold unanswered: Resume after 202 ended has each side hear the other, no refusal shown; a late acceptance of the hold is followed by a resume', async (t) => {
    const pill = () => text('#reg-pill span');
    const refusal = 'The PBX refused to hold the call.';
    try {
      await talkTo202AndDial204();
      await third.page.evaluate(() => window.farEnd.configure({ reinviteReply: 'withhold' }));
      const withheld = await third.page.evaluate(() => window.farEnd.state.withheld);
      await page.evaluate(`document.querySelector('#held-calls button[data-act="resume"][data-id="${(await heldRowOf('202')).id}"]').click()`);
      await waitFor(() => hearsProgram(far), { what: '202 to hear the program again' });

      const from = pbx.requests('INVITE').length;
      const cancels = pbx.requests('CANCEL').length;
      await third.page.evaluate(() => window.farEnd.answer());
      await waitFor(async () => (await heldRowOf('204'))?.acts.join() === 'resume,end', { what: "204's row to offer Resume and End" });
      await waitFor(async () => (await third.page.evaluate(() => window.farEnd.state.withheld)) > withheld, {
        what: "204's far end to answer the hold provisionally",
      });

      await page.evaluate(`document.getElementById('btn-call').click()`);
      await waitFor(async () => (await far.page.evaluate(() => window.farEnd.sessionState())) === null, { what: '202 to be ended' });
      await waitFor(async () => (await text('#call-who')) === '204' && (await text('#call-controls button[data-act="hold"] span')) === 'Resume', {
        what: '204 shown on hold',
      });
      await samplePlayed(page, [THIRD_HZ]);
      const resumedAt = Date.now();
      await page.evaluate(`document.querySelector('#call-controls button[data-act="hold"]').click()`);
      // Well below the 32 s after which the unanswered hold would be given up by itself.
      await waitFor(() => hearsProgram(third), { timeoutMs: 20_000, what: '204 to hear the program after Resume' });
      await waitFor(async () => (await page.evaluate('window.__played.samples')).some((p) => p.levels[THIRD_HZ] > -60), {
        timeoutMs: 20_000,
        what: 'the program to play 204 after Resume',
      });
      t.diagnostic(`heard both ways ${Date.now() - resumedAt} ms after Resume`);
      assert.equal(await pill(), 'On call with 204');
      assert.equal(await text('#call-controls button[data-act="hold"] span'), 'Hold');
      // The hold the PBX was still to answer is cancelled.
      await waitFor(() => pbx.requests('CANCEL').length > cancels, { what: 'the CANCEL of the unanswered hold' });

      // The far end accepts the cancelled hold after all: the program offers the call as it stands.
      await third.page.evaluate(() => {
        window.farEnd.configure({ reinviteReply: null });
        window.farEnd.releaseWithheld('accept');
      });
      await waitFor(() => directionsTo('204', from).join() === 'sendonly,sendrecv', {
        what: `the program to offer 204 sendrecv again (it offered ${directionsTo('204', from).join()})`,
      });
      await waitFor(async () => /a=sendrecv/.test((await third.page.evaluate(() => window.farEnd.remoteSdp())) ?? ''), {
        what: "204's far end to take the call as not held",
      });
      const played = (await page.evaluate('window.__played.samples')).length;
      await waitFor(() => hearsProgram(third), { what: '204 to hear the program after the late acceptance' });
      await waitFor(async () => (await page.evaluate('window.__played.samples')).slice(played).some((p) => p.levels[THIRD_HZ] > -60), {
        what: 'the program to play 204 after the late acceptance',
      });
      assert.deepEqual((await page.evaluate('window.__toasts')).filter((t) => t === refusal), []);
    } finally {
      await page.evaluate('clearInterval(window.__played?.timer)').catch(() => {});
      await third.page.evaluate(() => {
        window.farEnd.configure({ reinviteReply: null });
        window.farEnd.releaseWithheld(487);
      }).catch(() => {});
      await hangUpFarEnds([third, far]);
    }
  });

  // 204 comes up quiet while the user talks to 202, and its far end leaves the hold unanswered,
  // not even provisionally, and never ends it for a CANCEL. The user ends 202, resumes 204 (which
  // gives that hold up) and holds 204 again soon after; the far end answers the first hold a
  // little later. The second hold must not cross the first at the far end (which refuses a
  // re-INVITE that comes while another is unanswered, 500 with Retry-After): it goes out after
  // that answer, and nothing is refused.
  for (const holdAfterMs of [300, 1000, 1500]) {
    test(`204 quiet with its hold unanswered: Resume, then Hold ${holdAfterMs} ms later holds it at the far end and on screen, no refusal shown; the CANCEL reaches the far end`, async (t) => {
      const refusal = 'The PBX refused to hold the call.';
      const holdControl = '#call-controls button[data-act="hold"]';
      try {
        await talkTo202AndDial204();
        await third.page.evaluate(() => window.farEnd.configure({ reinviteReply: 'silent' }));
        const withheld = await third.page.evaluate(() => window.farEnd.state.withheld);
        const cancels = await third.page.evaluate(() => window.farEnd.state.cancels.length);
        await page.evaluate(`document.querySelector('#held-calls button[data-act="resume"][data-id="${(await heldRowOf('202')).id}"]').click()`);
        await waitFor(() => hearsProgram(far), { what: '202 to hear the program again' });
        const from = pbx.requests('INVITE').length;
        await third.page.evaluate(() => window.farEnd.answer());
        await waitFor(async () => (await third.page.evaluate(() => window.farEnd.state.withheld)) > withheld, { what: "the hold to reach 204's far end" });
        await page.evaluate(`document.getElementById('btn-call').click()`);
        await waitFor(async () => (await text('#call-who')) === '204' && (await text(`${holdControl} span`)) === 'Resume', { what: '204 shown on hold' });
        // What the far end answers from now on is answered as usual.
        await third.page.evaluate(() => window.farEnd.configure({ reinviteReply: null }));

        await page.evaluate(`document.querySelector('${holdControl}').click()`);
        await waitFor(async () => (await text(`${holdControl} span`)) === 'Hold', { what: '204 live after Resume' });
        await new Promise((resolve) => setTimeout(resolve, holdAfterMs));
        const heldAt = Date.now();
        await page.evaluate(`document.querySelector('${holdControl}').click()`);
        // The far end answers the first hold only after the second Hold.
        await new Promise((resolve) => setTimeout(resolve, 2000));
        await third.page.evaluate(() => window.farEnd.releaseWithheld('accept'));

        await waitFor(async () => /a=sendonly/.test((await third.page.evaluate(() => window.farEnd.remoteSdp())) ?? ''), {
          timeoutMs: 20_000,
          what: `204's far end to have the call held (the program offered ${directionsTo('204', from).join()})`,
        });
        await waitFor(async () => (await text(`${holdControl} span`)) === 'Resume' && (await text('#call-state'))?.startsWith('On hold · '), {
          timeoutMs: 20_000,
          what: '204 shown on hold again',
        });
        t.diagnostic(`held at the far end and on screen ${Date.now() - heldAt} ms after Hold`);
        assert.deepEqual((await page.evaluate('window.__toasts')).filter((x) => x === refusal), []);
        assert.equal(directionsTo('204', from).at(-1), 'sendonly');

        // The CANCEL of the given-up hold is the one RFC 3261 section 9.1 asks for, and the PBX
        // passed it on to the far end.
        await waitFor(async () => (await third.page.evaluate(() => window.farEnd.state.cancels.length)) > cancels, { what: "the CANCEL at 204's far end" });
        const reinvite = pbx
          .requests('INVITE')
          .slice(from)
          .find((m) => m.header('to')?.includes('tag=') && m.header('to').includes('sip:204@'));
        const cancel = pbx.requests('CANCEL').find((m) => m.header('call-id') === reinvite.header('call-id'));
        const uriAndTag = (value) => [/<([^>]*)>/.exec(value)?.[1] ?? value, /;tag=([^;\s]+)/.exec(value)?.[1]];
        const branch = (m) => /;branch=([^;\s,]+)/.exec(m.header('via'))?.[1];
        assert.equal(cancel.firstLine.split(' ')[1], reinvite.firstLine.split(' ')[1]);
        assert.deepEqual(uriAndTag(cancel.header('from')), uriAndTag(reinvite.header('from')));
        assert.deepEqual(uriAndTag(cancel.header('to')), uriAndTag(reinvite.header('to')));
        assert.equal(cancel.header('cseq'), `${reinvite.header('cseq').split(' ')[0]} CANCEL`);
        assert.equal(branch(cancel), branch(reinvite));
        assert.deepEqual(cancel.headers.get('route'), reinvite.headers.get('route'));
      } finally {
        await third.page.evaluate(() => {
          window.farEnd.configure({ reinviteReply: null });
          window.farEnd.releaseWithheld(487);
        }).catch(() => {});
        for (const end of [third, far]) await end.page.evaluate(() => window.farEnd.hangup()).catch(() => {});
        await waitFor(async () => page.evaluate(`document.getElementById('call-view').hidden`), { what: 'the program to have no call' });
      }
    });
  }

  // Three calls driven from the keyboard as the window gets its keys. Enter on a held row's
  // Resume, and on Answer in the waiting banner, leaves the focus on a control that is still
  // there (the Resume of the call just held), never on the page, so the next Enter swaps the
  // calls back instead of ending one. Then, with two calls held and one up, each held row shows
  // what is drawn of it: at least six characters of the name (all of a shorter one), " · ", and
  // its whole state and time, at the default and the smallest window. Then Enter on End in a
  // held row ends that call only: the next Enter ends neither of the other two; and neither does
  // the next Enter after "Merge calls" or after Decline in the banner during the conference.
  test('several calls by keyboard: Enter on Resume, Answer, End in a held row, Merge calls or Decline in the banner, then Enter, ends no other call; held rows show their names; the banner scrolls into view', async () => {
    const caller = await openFarEnd({ toneHz: 800, register: { pbx, extension: '203', password: USERS[203] } });
    const who = () => text('#call-who');
    const rowNames = () => page.evaluate(`[...document.querySelectorAll('#held-calls [data-row-of] .row-name')].map((n) => n.textContent)`);
    // What each held row shows on the screen: the characters drawn inside every box that clips
    // them and not under the ellipsis ("…" added where the name is cut), and whether its text is
    // clear of the row's buttons.
    const drawnRows = () =>
      page.evaluate(`[...document.querySelectorAll('#held-calls [data-row-of]')].map((label) => {
        const row = label.closest('.held-row');
        const measure = document.createElement('canvas').getContext('2d');
        const range = document.createRange();
        let drawn = '';
        for (const part of label.children) {
          const node = part.firstChild;
          const clips = [];
          for (let el = part; el !== row; el = el.parentElement) if (getComputedStyle(el).overflowX !== 'visible') clips.push(el);
          const cut = clips.some((el) => el.scrollWidth > el.clientWidth);
          measure.font = getComputedStyle(part).font;
          let right = Math.min(...clips.map((el) => el.getBoundingClientRect().right)) - (cut ? measure.measureText('…').width : 0);
          for (let i = 0; node && i < node.data.length; i++) {
            range.setStart(node, i);
            range.setEnd(node, i + 1);
            const r = range.getBoundingClientRect();
            if (r.width > 0 && r.right <= right + 0.5) drawn += node.data[i];
          }
          if (cut) drawn += '…';
        }
        const box = label.getBoundingClientRect();
        const clear = [...row.querySelectorAll('button')].every((b) => {
          const r = b.getBoundingClientRect();
          return r.left >= box.right || r.right <= box.left || r.top >= box.bottom || r.bottom <= box.top;
        });
        return { name: label.querySelector('.row-name').textContent, drawn, clear };
      })`);
    try {
      await waitForReadyPhone(page);
      await third.page.evaluate(() => window.farEnd.configure({ autoAnswer: true }));
      await dialFromWindow(page, '202');
      await page.evaluate(`document.querySelector('#call-controls button[data-act="add"]').click()`);
      await waitFor(async () => (await rowNames()).join() === '202', { what: 'the held row of 202' });
      await dialFromWindow(page, '204');
      await waitFor(async () => (await who()) === '204', { what: '204 to be shown' });

      await enterOn('#held-calls button[data-act="resume"]');
      await waitFor(async () => (await who()) === '202' && (await rowNames()).join() === '204', { what: '202 resumed, 204 held' });
      assert.deepEqual(await focusedControl(), { tag: 'BUTTON', act: 'resume', row: '204', safe: true });
      await pressKey(page, 'Enter');
      await waitFor(async () => (await who()) === '204' && (await rowNames()).join() === '202', { what: '204 resumed again, 202 held' });

      await caller.page.evaluate((target) => window.farEnd.call(target), `sip:201@${pbx.domain}`);
      await waitFor(async () => !(await page.evaluate(`document.getElementById('waiting').hidden`)), { what: 'the waiting banner' });
      await enterOn('#waiting button[data-act="answer"]');
      await waitFor(async () => (await who()) === COLLEAGUE.name && /^0:\d\d$/.test(await text('#call-state')), { what: 'the colleague answered' });
      // On the Resume of 204, the call the answer put on hold, not of the older 202.
      const focused = await focusedControl();
      assert.deepEqual(focused, { tag: 'BUTTON', act: 'resume', row: '204', safe: true }, `the focus after Answer is on ${JSON.stringify(focused)}`);
      // The answered call carries audio before the next Enter holds it.
      await waitFor(() => hearsProgram(caller), { what: "the colleague to hear the program's microphone" });
      await pressKey(page, 'Enter');
      const others = [COLLEAGUE.name, '202'].sort().join();
      await waitFor(async () => (await who()) === '204' && (await rowNames()).sort().join() === others, {
        what: `204 resumed, with ${others} held`,
      }).catch(async (error) => {
        const last = await page.evaluate(`document.querySelector('#recent-list li')?.textContent`);
        throw new Error(`${error.message}; the screen shows ${await who()}, the rows ${(await rowNames()).join(', ')}, the toast ${await text('#toast')}, the newest recent call ${last}`);
      });

      // Two held, one up: the rows as drawn at the default window and at the smallest.
      for (const size of [null, { width: 560, height: 480 }]) {
        if (size) await page.send('Emulation.setDeviceMetricsOverride', { ...size, deviceScaleFactor: 1, mobile: false });
        for (const row of await drawnRows()) {
          const shown = /^(.*?)(…?) · On hold · \d+:\d\d$/.exec(row.drawn);
          const whole = shown && (shown[2] === '' ? shown[1] === row.name : shown[1].length >= 6 && row.name.startsWith(shown[1]));
          assert.ok(whole && row.clear, `at ${size ? `${size.width}×${size.height}` : '660×580'} the row of ${row.name} shows "${row.drawn}"${row.clear ? '' : ' under its buttons'}`);
        }
      }

      // End in the colleague's held row: the colleague's call ends, 204 and 202 stay.
      await enterOn(`#held-calls button[data-act="end"][data-id="${(await heldRowOf(COLLEAGUE.name)).id}"]`);
      await waitFor(async () => (await caller.page.evaluate(() => window.farEnd.sessionState())) === null, { what: 'the colleague to have no call' });
      await waitFor(async () => (await callsOnScreen()).join() === '202,204', { what: 'the colleague gone from the screen' });
      await nextEnterEndsNoCall("End in the colleague's held row", [far, third]);

      // 202 and 204 merged by Enter on "Merge calls", then the colleague ringing in declined by
      // Enter in the banner: after each, the next Enter leaves the conference up. The banner comes
      // into view while the pane is scrolled down to the keypad (still at the smallest window).
      await enterOn('#held-calls button[data-act="merge"]');
      await waitFor(async () => (await who()) === 'Conference' && (await callsOnScreen()).join() === '202,204', {
        what: 'the conference of 202 and 204',
      });
      await nextEnterEndsNoCall('Merge calls', [far, third]);
      const keypad = `document.querySelector('#call-controls button[data-act="keypad"]')`;
      if (!(await page.evaluate(`${keypad}.classList.contains('on')`))) await page.evaluate(`${keypad}.click()`);
      const body = `document.querySelector('.phone-body')`;
      const scrolled = await page.evaluate(`(() => { const b = ${body}; b.scrollTop = b.scrollHeight; return b.scrollTop; })()`);
      assert.ok(scrolled > 0, 'the pane scrolls at 560×480 with the keypad shown');
      await caller.page.evaluate((target) => window.farEnd.call(target), `sip:201@${pbx.domain}`);
      await waitFor(async () => !(await page.evaluate(`document.getElementById('waiting').hidden`)), { what: 'the waiting banner' });
      const inView = await page.evaluate(`(() => {
        const view = ${body}.getBoundingClientRect();
        const banner = document.getElementById('waiting').getBoundingClientRect();
        return banner.top >= view.top - 0.5 && banner.bottom <= view.bottom + 0.5;
      })()`);
      assert.ok(inView, 'the waiting banner is in view');
      await enterOn('#waiting button[data-act="decline"]');
      await waitFor(async () => (await caller.page.evaluate(() => window.farEnd.sessionState())) === null, { what: 'the colleague declined' });
      await nextEnterEndsNoCall('Decline in the banner', [far, third]);
    } finally {
      await page.send('Emulation.clearDeviceMetricsOverride').catch(() => {});
      await third.page.evaluate(() => window.farEnd.configure({ autoAnswer: false })).catch(() => {});
      await hangUpFarEnds([caller, third, far]).catch(() => {});
      await caller.close().catch(() => {});
    }
  });
  // A call to 202 dialled by Enter in the number field: the focus does not go to the main button,
  // which now ends that call. The contact dialog opened by Enter on a contact's Edit; a line-state
  // report redraws the list meanwhile. Escape, and Enter on Cancel, give the focus back to that
  // contact's Edit as redrawn, and the next Enter opens the dialog again instead of ending the
  // call. Escape in the connection details gives the focus back to the button that opened them.
  test('dial 202 and edit a contact during the call by keyboard, the list redrawn meanwhile: Escape or Cancel, then Enter, ends no call', async () => {
    const edit = `#contact-list button[data-edit="${LINE_204.id}"]`;
    const dialogOpen = () => page.evaluate(`document.getElementById('contact-dialog').open`);
    try {
      await waitForReadyPhone(page);
      await waitFor(async () => (await third.page.evaluate(() => window.farEnd.state.subscribes)).some((s) => s.event === 'dialog'), {
        what: "the phone's watch of 204's line",
      });
      await page.evaluate(`document.getElementById('number').value = '202'`);
      await pressKeyOn(page, '#number', 'Enter');
      await waitFor(async () => /^0:\d\d$/.test((await text('#call-state')) ?? ''), { what: 'the call to 202 to run' });
      const dialled = await focusedControl();
      assert.ok(dialled.safe, `after dialling by Enter the focus is on ${JSON.stringify(dialled)}`);
      const ways = [
        ['Escape', 'busy', () => pressKey(page, 'Escape')],
        ['Cancel', 'idle', () => enterOn('#c-cancel')],
      ];
      for (const [way, state, close] of ways) {
        if (!(await dialogOpen())) await enterOn(edit);
        await waitFor(dialogOpen, { what: 'the contact dialog' });
        const codes = await third.page.evaluate(
          ([body]) => window.farEnd.setNotifyBody('dialog', 'application/dialog-info+xml', body, true),
          [dialogInfo(state === 'busy' ? 'confirmed' : 'terminated')],
        );
        assert.ok(codes.includes(200), `the line-state report was taken (${codes})`);
        await waitFor(() => page.evaluate(`document.querySelector('#contact-list li[data-id="${LINE_204.id}"]').classList.contains(${JSON.stringify(state)})`), {
          what: `204's row redrawn as ${state}`,
        });
        await close();
        await waitFor(async () => !(await dialogOpen()), { what: `the contact dialog closed by ${way}` });
        // The dialog's close event, which gives the focus back, runs as a task of its own after
        // the dialog is seen closed; a key pressed then is handled after it too.
        await waitFor(async () => (await focusedControl()).tag !== 'BODY', { what: `the focus back on a control after ${way}` }).catch(() => {});
        const focus = await focusedControl();
        assert.deepEqual(focus, { tag: 'BUTTON', act: LINE_204.id, row: null, safe: true }, `after ${way} the focus is on ${JSON.stringify(focus)}`);
        await nextEnterEndsNoCall(`${way} in the contact dialog`, [far]);
      }
      if (await dialogOpen()) await pressKey(page, 'Escape');

      await waitFor(() => page.evaluate(`!document.getElementById('call-quality').hidden`), { what: 'the connection-quality button' });
      await enterOn('#call-quality');
      await waitFor(() => page.evaluate(`!document.getElementById('conn-pop').hidden`), { what: 'the connection details' });
      await pressKeyOn(page, '#conn-close', 'Escape');
      await waitFor(() => page.evaluate(`document.getElementById('conn-pop').hidden`), { what: 'the connection details to close' });
      const closed = await focusedControl();
      assert.deepEqual(closed, { tag: 'BUTTON', act: 'call-quality', row: null, safe: true }, `after Escape in the connection details the focus is on ${JSON.stringify(closed)}`);
    } finally {
      await page.evaluate(`document.getElementById('contact-dialog').close()`).catch(() => {});
    }
  });

  // ---- Keys typed after "Add call", and the Tab cycle, as the window gets them ----
  // A key that types a character carries its text; Tab moves the focus (Shift with modifier 8).
  const keyEvent = (key) =>
    /^[0-9]$/.test(key)
      ? { key, code: `Digit${key}`, windowsVirtualKeyCode: 48 + Number(key), text: key }
      : key === 'Tab'
        ? { key, code: 'Tab', windowsVirtualKeyCode: 9 }
        : { key, ...KEY_CODES[key] };
  async function typeKeys(keys, modifiers = 0) {
    for (const key of keys) {
      const { text: typed, ...codes } = keyEvent(key);
      await page.send('Input.dispatchKeyEvent', { type: 'keyDown', modifiers, ...codes, ...(typed ? { text: typed } : {}) });
      await page.send('Input.dispatchKeyEvent', { type: 'keyUp', modifiers, ...codes });
    }
  }
  const focusedId = () => page.evaluate('document.activeElement?.id ?? null');
  // From a Ready pill: 202 is called and hears the program, then Enter on "Add call" holds it
  // and the number field takes the focus; 202's far end notes from then on what it hears.
  async function talkTo202AndAddCallByKeyboard() {
    await waitForReadyPhone(page);
    await dialFromWindow(page, '202');
    await waitFor(() => hearsProgram(far), { what: "202 to hear the program's microphone" });
    await enterOn('#call-controls button[data-act="add"]');
    await waitFor(async () => (await heldRowOf('202'))?.acts.includes('resume'), { what: '202 held, with a Resume' });
    await waitFor(async () => (await focusedId()) === 'number', { what: 'the number field to take the focus' });
    await waitFor(async () => !(await hearsProgram(far)), { what: '202 to stop hearing the program' });
    await far.page.evaluate((hz) => window.farEnd.watchLevel(hz), PHONE_HZ);
  }
  // What became of 202 once the last Enter has had its effect and 202's far end has listened a
  // second more: the loudest it heard of the program (dB), its row (or, shown, its state), and
  // whether it is held at the far end (the program's last offer to it holds it).
  async function after202WasLeftHeld() {
    const heard = (await far.page.evaluate(() => window.farEnd.levels())).length;
    await waitFor(async () => (await far.page.evaluate(() => window.farEnd.levels())).length >= heard + 40, {
      what: "a second more of 202's listening",
    });
    const loudest = Math.max(-999, ...(await far.page.evaluate(() => window.farEnd.levels())));
    const row = (await heldRowOf('202'))?.text ?? ((await text('#call-who')) === '202' ? `202 · ${await text('#call-state')}` : null);
    return {
      heardProgram: loudest > -60 ? `${loudest.toFixed(1)} dB` : false,
      row: row?.replace(/\d+:\d\d$/, 'TIME') ?? null,
      heldAtFarEnd: /a=(sendonly|inactive)/.test((await far.page.evaluate(() => window.farEnd.remoteSdp())) ?? ''),
    };
  }
  const held202 = { heardProgram: false, row: '202 · On hold · TIME', heldAtFarEnd: true };

  // "Add call", "20" typed, 204 rings in (the add-call step ends and the digits are dropped),
  // then "3" and Enter: the Enter answers the call that rang in, and never resumes 202; nor does
  // the next Enter once 204 has hung up.
  test('Add call by keyboard, a call ringing in while the number is typed: the next Enter answers it, 202 stays held', async () => {
    try {
      await talkTo202AndAddCallByKeyboard();
      await typeKeys(['2', '0']);
      assert.equal(await page.evaluate(`document.getElementById('number').value`), '20');
      await third.page.evaluate((target) => window.farEnd.call(target), `sip:201@${pbx.domain}`);
      await waitFor(async () => (await page.evaluate(`document.getElementById('btn-call').getAttribute('aria-label')`)) === 'Answer', {
        what: '204 ringing in on the screen',
      });
      const focus = await focusedControl();
      await typeKeys(['3', 'Enter']);
      // The Enter on the main button answers 204, which then hears the program.
      await waitFor(async () => (await hearsProgram(third)) || (await hearsProgram(far)), { what: 'the program to be heard by 204 or 202' });
      const shown = { who: await text('#call-who'), hears204: Boolean(await hearsProgram(third)) };
      assert.deepEqual(
        { ...shown, ...(await after202WasLeftHeld()) },
        { who: '204', hears204: true, ...held202 },
        `after 3 and Enter on ${JSON.stringify(focus)}`,
      );

      // 204's far end hangs up: 202, held, is shown again, and the next Enter does not resume it.
      await third.page.evaluate(() => window.farEnd.hangup());
      await waitFor(async () => (await text('#call-who')) === '202', { what: '202 shown again' });
      const left = await focusedControl();
      await typeKeys(['Enter']);
      await sleep(1000);
      assert.deepEqual(await after202WasLeftHeld(), held202, `after 204 hung up, Enter on ${JSON.stringify(left)}`);
    } finally {
      await hangUpFarEnds([third, far]);
    }
  });

  // Enter on "Add call", 204 typed and dialled by Enter, one more Enter a second later while 204
  // rings out: 202 is not resumed, and 204, once it answers, is the call talked to.
  test('Add call by keyboard, 204 dialled by Enter and one more Enter while it rings out: 202 stays held, 204 is talked to once it answers', async () => {
    try {
      await talkTo202AndAddCallByKeyboard();
      await typeKeys(['2', '0', '4', 'Enter']);
      await waitFor(async () => (await third.page.evaluate(() => window.farEnd.sessionState())) === 'Initial', { what: '204 to ring' });
      await sleep(1000);
      const focus = await focusedControl();
      await typeKeys(['Enter']);
      await sleep(1000);
      await third.page.evaluate(() => window.farEnd.answer());
      await waitFor(async () => (await hearsProgram(third)) || (await hearsProgram(far)), { what: 'the program to be heard by 204 or 202' });
      const shown = { who: await text('#call-who'), hears204: Boolean(await hearsProgram(third)) };
      assert.deepEqual(
        { ...shown, ...(await after202WasLeftHeld()) },
        { who: '204', hears204: true, ...held202 },
        `after Enter on ${JSON.stringify(focus)}`,
      );
    } finally {
      await hangUpFarEnds([third, far]);
    }
  });

  // With a call up, Tab goes from the main button through every control and back to it, each
  // stop a control seen focused (never the page itself, where Enter would end the call); Shift+Tab
  // goes the same way back.
  test('Tab and Shift+Tab during a call go round the controls, every stop a control seen focused', async () => {
    // The control with the focus, and whether it is seen focused: a shown control, not the page,
    // in a document that has the focus whenever it had it at the start.
    let documentFocused = false;
    const stop = () =>
      page.evaluate(`(() => {
        const el = document.activeElement;
        const data = el ? [...el.attributes].filter((a) => a.name.startsWith('data-')).map((a) => a.name + '=' + a.value) : [];
        const control = Boolean(el) && el !== document.body && el !== document.documentElement;
        return {
          name: control ? [el.tagName.toLowerCase() + (el.id ? '#' + el.id : ''), ...data].join(' ') : 'the page',
          seen: (document.hasFocus() || !${documentFocused}) && control && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden',
        };
      })()`);
    try {
      await waitForReadyPhone(page);
      await dialFromWindow(page, '202');
      // Every control of the running call is there before the first round.
      await waitFor(() => page.evaluate(`!document.getElementById('call-quality').hidden`), { what: 'the connection-quality button' });
      const round = async (modifiers) => {
        documentFocused = await page.evaluate(`(() => { document.getElementById('btn-call').focus(); return document.hasFocus(); })()`);
        const stops = [];
        for (let i = 0; i < 150; i++) {
          await typeKeys(['Tab'], modifiers);
          const now = await stop();
          stops.push(now);
          if (now.name === 'button#btn-call') return stops;
        }
        assert.fail(`${modifiers ? 'Shift+Tab' : 'Tab'} never came back to the main button: ${stops.map((s) => s.name).join(', ')}`);
      };
      const forward = await round(0);
      const unseen = forward.map((s, i) => (s.seen ? null : `${i + 1}: ${s.name}`)).filter(Boolean);
      assert.deepEqual(unseen, [], `Tab stops where nothing is seen focused, in ${forward.map((s) => s.name).join(', ')}`);
      const back = await round(8);
      assert.deepEqual(
        back.map((s) => s.name),
        [...forward.slice(0, -1).reverse().map((s) => s.name), 'button#btn-call'],
        'Shift+Tab goes the same way back',
      );
      assert.deepEqual(back.filter((s) => !s.seen), []);
    } finally {
      await page.evaluate('document.activeElement?.blur()').catch(() => {});
    }
  });
});

// Texting beside a call, as the user drives it with the mouse and the keyboard, against the fake
// phone service on the program's service address: after Send (a click, or Tab and Space) the
// next keys are typed into the text box, so "5 min" and Enter go out as a text instead of a tone
// and a hang-up; what is typed for one conversation stays with it (never shown in, nor sent to,
// another), and a send still under way ends in its own conversation only, leaving the draft of
// the one the user has moved to. A bubble lays out a right-to-left text right to left. With the
// connection details open, a click on End ends the call at the default and the smallest window.
describe('texting and the connection details beside a call', { timeout: 400_000 }, () => {
  const TOKEN = 'e2e-token';
  const LOCAL = '+12125550100';
  const CATO = { id: 'c0a80001-0000-4000-8000-000000000001', name: 'Cato', number: '+12125550161' };
  const WREN = { id: 'c0a80001-0000-4000-8000-000000000002', name: 'Wren', number: '+12125550162' };
  const OLA = { id: 'c0a80001-0000-4000-8000-000000000003', name: 'Ola', number: '+12125550163' };
  const DOV = { id: 'c0a80001-0000-4000-8000-000000000004', name: 'Dov', number: '+12125550164' };
  const IVO = { id: 'c0a80001-0000-4000-8000-000000000005', name: 'Ivo', number: '+12125550165' };
  const JUN = { id: 'c0a80001-0000-4000-8000-000000000006', name: 'Jun', number: '+12125550166' };
  const HEBREW = 'נפגשים ב-5?';
  const conversation = (c, extra = {}) => ({
    id: c.id,
    remoteNumber: c.number,
    localNumber: LOCAL,
    contact: { name: c.name },
    unreadCount: 0,
    optedOut: false,
    lastMessagePreview: 'Hello',
    lastMessageAt: 1_700_000_000_000,
    ...extra,
  });
  const inbound = (id, body) => ({ id, direction: 'inbound', status: 'received', body, media: [], createdAt: 1_700_000_000_000 });
  let service;

  // A key as the window gets it, with the character it types.
  const keyOf = (ch) => {
    if (ch === ' ') return { key: ' ', code: 'Space', windowsVirtualKeyCode: 32, text: ' ' };
    if (ch === '\t') return { key: 'Tab', code: 'Tab', windowsVirtualKeyCode: 9 };
    if (/[0-9]/.test(ch)) return { key: ch, code: `Digit${ch}`, windowsVirtualKeyCode: ch.charCodeAt(0), text: ch };
    const upper = ch.toUpperCase();
    return { key: ch, code: `Key${upper}`, windowsVirtualKeyCode: upper.charCodeAt(0), text: ch };
  };
  async function typeKeys(chars) {
    for (const ch of chars) {
      const { text: typed, ...codes } = keyOf(ch);
      await page.send('Input.dispatchKeyEvent', { type: 'keyDown', ...codes, ...(typed ? { text: typed } : {}) });
      await page.send('Input.dispatchKeyEvent', { type: 'keyUp', ...codes });
    }
  }
  // A left click at the middle of the element, where the window's hit test decides what it hits.
  async function clickOn(selector) {
    const at = await page.evaluate(`(() => {
      const el = document.querySelector(${JSON.stringify(selector)});
      el.scrollIntoView({ block: 'nearest' });
      const r = el.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    })()`);
    await page.send('Input.dispatchMouseEvent', { type: 'mouseMoved', ...at });
    await page.send('Input.dispatchMouseEvent', { type: 'mousePressed', ...at, button: 'left', clickCount: 1 });
    await page.send('Input.dispatchMouseEvent', { type: 'mouseReleased', ...at, button: 'left', clickCount: 1 });
  }
  const value = (selector) => page.evaluate(`document.querySelector(${JSON.stringify(selector)}).value`);
  const focusedId = () => page.evaluate('document.activeElement.id');
  const bubbles = () => page.evaluate(`[...document.querySelectorAll('#sms-messages .sms-bubble')].map((b) => b.textContent)`);
  // The texts the service was asked to send: to whom, and what.
  const sentTexts = async () =>
    (await service.control('GET', '/_control/requests'))
      .filter((r) => r.method === 'POST' && r.target === '/v1/desktop/messages')
      .map((r) => JSON.parse(r.body))
      .map(({ to, body }) => ({ to, body }));
  // Opens a conversation from the inbox by a click on its row (leaving the open thread by Back).
  async function openConversation(c) {
    if (await page.evaluate(`document.getElementById('messages-view').hidden`)) await clickOn('#tab-messages');
    if (!(await page.evaluate(`document.getElementById('sms-thread').hidden`))) await clickOn('#sms-back');
    await waitFor(() => page.evaluate(`!!document.querySelector('#sms-list li[data-id="${c.id}"]')`), { what: `${c.name}'s row in the inbox` });
    // The inbox is redrawn whole when a refresh comes in (opening the tab, leaving a thread, the
    // poll); one landing between the press and the release takes the click with the old row, so
    // the click is given again until the thread opens.
    const opened = async () =>
      (await text('#sms-title')) === c.name && (await page.evaluate(`!document.getElementById('sms-thread').hidden`));
    await waitFor(async () => (await opened()) || (await clickOn(`#sms-list li[data-id="${c.id}"]`), await sleep(500), opened()), {
      what: `${c.name}'s thread`,
    }).catch(async (error) => {
      const seen = await page.evaluate(`({ thread: !document.getElementById('sms-thread').hidden, title: document.getElementById('sms-title').textContent, focus: document.activeElement.id || document.activeElement.tagName, rows: document.querySelectorAll('#sms-list li[data-id]').length })`);
      throw new Error(`${error.message}; the view shows ${JSON.stringify(seen)}`);
    });
  }
  const farState = () => far.page.evaluate(() => window.farEnd.sessionState());

  before(async () => {
    service = await startFakeService({ port: 4000, token: TOKEN });
    await service.control('PUT', '/_control/texting', {
      info: { enabled: true, numbers: [{ number: LOCAL, private: false }] },
      conversations: [
        conversation(CATO),
        conversation(WREN),
        conversation(OLA, { optedOut: true }),
        conversation(DOV, { lastMessagePreview: HEBREW }),
        conversation(IVO),
        conversation(JUN),
      ],
      messages: { [CATO.id]: [inbound('m-cato', 'Lunch at noon?')], [DOV.id]: [inbound('m-dov', HEBREW)] },
    });
    pbx = await startPbx({ users: { 201: USERS[201], 202: USERS[202] } });
    far = await openFarEnd({ toneHz: FAR_HZ, register: { pbx, extension: '202', password: USERS[202], autoAnswer: true } });
    home = makeHome();
    writeProvisioning(home.dataDir, {
      network_profile: { mode: 'direct', sip_domain: pbx.domain, wss_url: pbx.wsUrl, ice_servers: [] },
      service_token: TOKEN,
      account: { extension: '201', display_name: 'Zov Vod', password: USERS[201] },
    });
    display = await startDisplay();
    app = await startTonedProgram({ home, display: display.display, toneHz: PHONE_HZ });
    page = await connectPage(app);
    await waitForReadyPhone(page).catch((error) => {
      throw new Error(`${error.message}; the program said: ${app.out.stdout.slice(-3000)}`);
    });
    await waitFor(() => page.evaluate(`!document.getElementById('tab-messages').hidden`), { what: 'the Messages tab' });
  });

  afterEach(async () => {
    await page?.send('Emulation.clearDeviceMetricsOverride').catch(() => {});
    if (page && far) await hangUpLeftCalls(page, far);
  });

  after(async () => {
    await app?.stop().catch(() => {});
    await display?.stop().catch(() => {});
    await far?.close().catch(() => {});
    await pbx?.close().catch(() => {});
    await service?.stop().catch(() => {});
    home?.cleanup();
  });

  test('during a call, after Send by a click or by Tab and Space, "5 min" and Enter go out as a text: no tone, the call stays up', async () => {
    await far.page.evaluate(() => window.farEnd.configure({ dtmf: 'info' }));
    try {
      await dialFromWindow(page, '202');
      await openConversation(CATO);
      await waitFor(async () => (await focusedId()) === 'sms-body', { what: 'the focus in the text box' });
      const send = [
        ['a click on Send', 'On my way', () => clickOn('#sms-send')],
        ['Tab and Space', 'On the bus', () => typeKeys('\t ')],
      ];
      for (const [way, first, sendIt] of send) {
        const byes = pbx.requests('BYE').length;
        const before = (await sentTexts()).filter((t) => t.body === '5 min').length;
        await typeKeys(first);
        await sendIt();
        await waitFor(async () => (await bubbles()).includes(first), { what: `"${first}" sent by ${way}` });
        await typeKeys('5 min');
        await pressKey(page, 'Enter');
        // Whichever comes first: the text out, a tone, or the end of the call.
        await waitFor(
          async () =>
            (await sentTexts()).filter((t) => t.body === '5 min').length > before ||
            (await far.page.evaluate(() => window.farEnd.state.infos.length)) > 0 ||
            (await farState()) !== 'Established',
          { what: `"5 min" and Enter after ${way} to act` },
        );
        assert.deepEqual(
          {
            texts: (await sentTexts()).filter((t) => t.body === '5 min').length - before,
            tones: await far.page.evaluate(() => window.farEnd.state.infos.map((i) => i.body)),
            echo: await text('#call-dtmf'),
            far: await farState(),
            onScreen: await page.evaluate(`!document.getElementById('call-view').hidden`),
            byes: pbx.requests('BYE').length - byes,
          },
          { texts: 1, tones: [], echo: '', far: 'Established', onScreen: true, byes: 0 },
          `"5 min" and Enter after ${way} (focus on ${await focusedId()})`,
        );
        await waitFor(async () => (await value('#sms-body')) === '' && (await focusedId()) === 'sms-body', {
          what: `the text box empty and focused after "5 min" was sent (${way})`,
        });
      }
    } finally {
      await far.page.evaluate(() => window.farEnd.configure({ dtmf: 'rtp' })).catch(() => {});
    }
  });

  test("a text typed for Cato stays in Cato's thread: not shown in another, nor sent there by Enter", async () => {
    const NOTE = 'Private note for Cato only';
    await openConversation(CATO);
    await typeKeys(NOTE);
    await openConversation(WREN);
    const wren = await value('#sms-body');
    await pressKey(page, 'Enter');
    // The opted-out thread, whose text box cannot take the focus, leaves it on a control of the
    // thread.
    await openConversation(OLA);
    const ola = { body: await value('#sms-body'), focusSafe: (await focusedControl()).safe };
    await clickOn('#sms-back');
    await clickOn('#btn-new-sms');
    await waitFor(async () => (await text('#sms-title')) === 'New message', { what: 'the new text' });
    const fresh = await value('#sms-body');
    await clickOn('#sms-back');
    await openConversation(CATO);
    const sent = await sentTexts();
    assert.deepEqual(
      {
        wren,
        ola,
        fresh,
        cato: await value('#sms-body'),
        toWren: sent.filter((t) => t.to === WREN.number),
        withNote: sent.filter((t) => t.body.includes(NOTE)),
      },
      { wren: '', ola: { body: '', focusSafe: true }, fresh: '', cato: NOTE, toWren: [], withNote: [] },
    );
  });

  test("a send still under way ends in its own thread: the draft typed meanwhile in another stays", async () => {
    // Ivo's text goes out slowly; meanwhile the user opens Jun's thread and writes there.
    await service.control('POST', '/_control/script', { method: 'POST', path: '/v1/desktop/messages', delay_ms: 3000 });
    await openConversation(IVO);
    await typeKeys('Running late');
    await pressKey(page, 'Enter');
    await waitFor(async () => (await sentTexts()).some((t) => t.body === 'Running late'), { what: "Ivo's text at the service" });
    await openConversation(JUN);
    await typeKeys('Draft for Jun');
    await waitFor(() => page.evaluate(`!document.getElementById('sms-send').disabled`), { what: "the end of Ivo's send" });
    assert.deepEqual(
      { body: await value('#sms-body'), shown: (await bubbles()).includes('Running late') },
      { body: 'Draft for Jun', shown: false },
      "Jun's thread after Ivo's send ended",
    );
    // Ivo's thread has the text, and an empty text box.
    await openConversation(IVO);
    await waitFor(async () => (await bubbles()).includes('Running late'), { what: "Ivo's sent text in Ivo's thread" });
    assert.equal(await value('#sms-body'), '', "the text box in Ivo's thread after its send");
    assert.deepEqual((await sentTexts()).filter((t) => t.to === JUN.number), []);
  });

  test('a right-to-left text is laid out right to left in its bubble', async () => {
    await openConversation(DOV);
    await waitFor(async () => (await bubbles()).includes(HEBREW), { what: "Dov's text" }).catch(async (error) => {
      throw new Error(`${error.message}; the thread shows ${JSON.stringify(await bubbles())}, the error line ${await text('#sms-error')}`);
    });
    // Where the question mark and the first letter are drawn: right to left, the mark that ends
    // the text is at its left end.
    const drawn = await page.evaluate(`(() => {
      const bubble = [...document.querySelectorAll('#sms-messages .sms-bubble')].find((b) => b.textContent === ${JSON.stringify(HEBREW)});
      const node = bubble.firstChild;
      const at = (i) => { const r = document.createRange(); r.setStart(node, i); r.setEnd(node, i + 1); return r.getBoundingClientRect().left; };
      return { direction: getComputedStyle(bubble).direction, markLeftOfFirst: at(node.data.length - 1) < at(0) };
    })()`);
    assert.deepEqual(drawn, { direction: 'rtl', markLeftOfFirst: true });
  });

  test('with the connection details open, a click on End ends the call at both window sizes', async () => {
    for (const size of [null, { width: 560, height: 480 }]) {
      const where = size ? `${size.width}×${size.height}` : '660×580';
      if (size) await page.send('Emulation.setDeviceMetricsOverride', { ...size, deviceScaleFactor: 1, mobile: false });
      await dialFromWindow(page, '202');
      await waitFor(() => page.evaluate(`!document.getElementById('call-quality').hidden`), { what: 'the connection-quality button' });
      await clickOn('#call-quality');
      await waitFor(() => page.evaluate(`document.querySelectorAll('#conn-info dt').length > 0`), { what: `the connection details at ${where}` });
      const hit = await page.evaluate(`(() => {
        const r = document.getElementById('btn-call').getBoundingClientRect();
        const el = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
        return el.closest('[id]')?.id ?? el.tagName;
      })()`);
      await clickOn('#btn-call');
      await waitFor(async () => (await farState()) === null && (await page.evaluate(`document.getElementById('call-view').hidden`)), {
        what: `the call to end by a click on End at ${where} (the click lands on ${hit})`,
      });
      await waitForReadyPhone(page);
    }
  });
});
