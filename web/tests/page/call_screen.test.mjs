// The call screen and the keypad of the built page during real calls through the test PBX
// (Kamailio) to sip.js far ends: DTMF from the keypad and the keyboard with its echo, keys while a
// call rings out or a dialog is open, the transfer dialog, and adding a call.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { openFarEnd } from '../../../testing/sip-far-end/browser.mjs';
import { WAIT_MS, waitFor } from '../../../testing/lib/proc.mjs';
import { pageSuite } from './support/harness.mjs';

const USERS = { 201: 'pw-201', 202: 'pw-202', 203: 'pw-203' };

const suite = pageSuite({ users: USERS });

// The native replies of a phone that registers as 201 at the test PBX.
function registering() {
  return {
    network_config: {
      value: { mode: 'direct', sip_domain: suite.pbx.domain, wss_url: suite.pbx.wsUrl, ice_servers: [], relay_only: false },
    },
    sip_password_get: { value: USERS[201] },
  };
}

const far = {};
const key = (k) => `#keypad button.key[data-key="${k}"]`;
const control = (act) => `#call-controls button.ctl[data-act="${act}"]`;
const text = (page, selector) => page.textContent(selector);
const echo = (page) => text(page, '#call-dtmf');
const number = (page) => page.inputValue('#number');
const infos = (who) => far[who].page.evaluate(() => window.farEnd.state.infos.map((i) => i.body));
const signals = async (who) => (await infos(who)).map((body) => /^Signal=(.)/.exec(body)?.[1]).join('');
const rowTexts = (page) => page.$$eval('#held-calls .held-row', (rows) => rows.map((r) => r.textContent));
const focused = (page) => page.evaluate(() => document.activeElement?.id ?? '');

async function openPage(fn) {
  try {
    await suite.withPage({ replies: registering() }, async (page, problems) => {
      await page.waitForFunction(() => document.getElementById('reg-pill').classList.contains('registered'), null, {
        timeout: WAIT_MS,
      });
      await fn(page, problems);
    });
  } finally {
    // A test that failed half-way leaves the far ends in calls that the closed page never ended.
    for (const who of Object.keys(far)) await far[who].page.evaluate(() => window.farEnd.hangup()).catch(() => {});
  }
}

// Dials from the number field and waits until the call is shown with the given state.
async function dial(page, target, state = /^0:\d\d$/) {
  await page.fill('#number', target);
  await page.click('#btn-call');
  await waitFor(async () => state.test((await text(page, '#call-state')) ?? ''), {
    what: `the call to ${target} to read ${state}`,
  });
  await waitFor(async () => (await text(page, '#call-who')) === target, { what: `${target} to be shown` });
}

// Ends every call from the screen and waits until the far ends `who` have no session left.
async function hangUpAll(page, ...who) {
  await page.evaluate(async () => {
    for (const b of document.querySelectorAll('#held-calls button[data-act="end"]')) b.click();
  });
  if (!(await page.evaluate(() => document.getElementById('call-view').hidden))) await page.click('#btn-call');
  await page.waitForFunction(() => document.getElementById('call-view').hidden && !document.querySelector('#held-calls .held-row'), null, {
    timeout: WAIT_MS,
  });
  for (const w of who) {
    await waitFor(async () => (await far[w].page.evaluate(() => window.farEnd.sessionState())) === null, {
      what: `far end ${w} idle`,
    });
  }
}

// A key press on the document as the keyboard makes it; true when the page prevented its default.
const pressOnBody = (page, k) =>
  page.evaluate((k) => {
    const event = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true });
    document.body.dispatchEvent(event);
    return event.defaultPrevented;
  }, k);

describe('a call on the call screen', () => {
  before(async () => {
    for (const who of ['202', '203']) {
      far[who] = await openFarEnd({
        toneHz: who === '202' ? 440 : 880,
        register: { pbx: suite.pbx, extension: who, password: USERS[who], autoAnswer: true },
      });
      // Digits then reach the far end as INFO requests it can count.
      await far[who].page.evaluate(() => window.farEnd.configure({ dtmf: 'info' }));
    }
  });
  after(async () => {
    for (const who of Object.keys(far)) await far[who].close().catch(() => {});
  });

  it('sends keypad and keyboard digits as DTMF, echoes the last sixteen and types nothing', async () => {
    await openPage(async (page, problems) => {
      await far['202'].page.evaluate(() => window.farEnd.state.infos.splice(0));
      await dial(page, '202');
      assert.equal(await number(page), '', 'the dialled number is cleared');

      await page.click(control('keypad'));
      assert.equal(await page.evaluate(() => document.querySelector('.phone-pane').classList.contains('show-keypad')), true);
      await page.click(key('1'));
      await page.click(key('2'));
      // Holding 0 through a call sends 0 and never types "+" (the hold is the gesture itself).
      await page.hover(key('0'));
      await page.mouse.down();
      // Held past the long press by the page's own clock, which a loaded machine may run late.
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 900)));
      await page.mouse.up();
      // Page-wide keys with the focus nowhere in particular.
      await page.click('#call-who');
      await page.keyboard.type('3#');
      assert.equal(await echo(page), '1203#');
      assert.equal(await number(page), '');
      await waitFor(async () => (await signals('202')) === '1203#', { what: 'the five digits at the far end' });

      // Seventeen digits in all: the echo keeps the last sixteen.
      await page.keyboard.type('456789*01234');
      assert.equal(await echo(page), '203#456789*01234');
      await waitFor(async () => (await signals('202')) === '1203#456789*01234', { what: 'all seventeen digits at the far end' });

      // With a dialog open the digits stay out of the call.
      await page.click(control('transfer'));
      await page.focus('#t-cancel');
      assert.equal(await pressOnBody(page, '9'), false);
      assert.equal(await echo(page), '203#456789*01234');
      await page.click('#t-cancel');

      // The next call starts with an empty echo.
      await hangUpAll(page, '202');
      await dial(page, '202');
      assert.equal(await echo(page), '');
      await hangUpAll(page, '202');
      // (sip.js logs each digit its audio sender refuses before it falls back to INFO.)
      assert.deepEqual(problems.filter((p) => p.startsWith('page error')), []);
    });
  });

  it('ignores digits while the call still rings out, and blocks their default', async () => {
    await far['203'].page.evaluate(() => window.farEnd.configure({ autoAnswer: false }));
    try {
      await openPage(async (page) => {
        await far['203'].page.evaluate(() => window.farEnd.state.infos.splice(0));
        // Ringing without early media: the call reads "Calling" until it is answered.
        await dial(page, '203', /^Calling$/);
        await waitFor(async () => (await far['203'].page.evaluate(() => window.farEnd.sessionState())) !== null, {
          what: 'the call to ring at 203',
        });
        assert.equal(await pressOnBody(page, '5'), true);
        await page.click('#call-who');
        await page.keyboard.type('5');
        assert.equal(await echo(page), '');
        assert.equal(await number(page), '');
        assert.notEqual(await focused(page), 'number');
        await hangUpAll(page, '203');
        assert.deepEqual(await infos('203'), []);
      });
    } finally {
      await far['203'].page.evaluate(() => window.farEnd.configure({ autoAnswer: true }));
    }
  });

  it('transfers the call to the typed number from its dialog, which Cancel and an empty field leave alone; a refused REFER is told and the call stays', async () => {
    await openPage(async (page) => {
      const refers = () => far['202'].page.evaluate(() => window.farEnd.state.refers.length);
      const before = await refers();
      const dialogOpen = () => page.evaluate(() => document.getElementById('transfer-dialog').open);
      await dial(page, '202');

      await page.click(control('transfer'));
      assert.equal(await dialogOpen(), true);
      await page.fill('#t-number', '203');
      await page.click('#t-cancel');
      assert.equal(await dialogOpen(), false);

      // Opened again it is empty, and an empty field is refused by the form.
      await page.click(control('transfer'));
      assert.equal(await page.inputValue('#t-number'), '');
      await page.press('#t-number', 'Enter');
      assert.equal(await dialogOpen(), true);
      assert.equal(await refers(), before);

      // A refused REFER is told as such, and the call goes on.
      await far['202'].page.evaluate(() => window.farEnd.configure({ referReply: 403 }));
      try {
        await page.fill('#t-number', '203');
        await page.press('#t-number', 'Enter');
        await page.waitForFunction(() => document.getElementById('toast').textContent === 'The PBX refused the transfer.', null, {
          timeout: WAIT_MS,
        });
      } finally {
        await far['202'].page.evaluate(() => window.farEnd.configure({ referReply: 0 }));
      }
      assert.equal(await refers(), before + 1);
      assert.equal(await page.evaluate(() => document.getElementById('call-view').hidden), false);
      assert.match(await text(page, '#call-state'), /^0:\d\d$/);

      await page.click(control('transfer'));
      await page.fill('#t-number', '203');
      await page.press('#t-number', 'Enter');
      assert.equal(await dialogOpen(), false);
      await page.waitForFunction(() => document.getElementById('toast').textContent === 'Call transferred', null, {
        timeout: WAIT_MS,
      });
      const referTo = await waitFor(
        () => far['202'].page.evaluate((n) => window.farEnd.state.refers[n]?.referTo, before + 1),
        { what: 'the REFER at the far end' },
      );
      assert.match(referTo, new RegExp(`^<?sip:203@${suite.pbx.domain.replace(/\./g, '\\.')}>?$`));
      // The far end accepted: the phone leaves the call.
      await page.waitForFunction(() => document.getElementById('call-view').hidden, null, { timeout: WAIT_MS });
      await hangUpAll(page, '202');
    });
  });

  // The PBX answers the REFER only after the user has ended the call: neither its refusal nor its
  // acceptance is told, as the transfer of a call that is over.
  it('a transfer answered only after the user ended the call shows no toast about it', async () => {
    await openPage(async (page) => {
      for (const reply of [403, 0]) {
        const refers = () => far['202'].page.evaluate(() => window.farEnd.state.refers.length);
        await far['202'].page.evaluate((r) => window.farEnd.configure({ referReply: r, referDelayMs: 2500 }), reply);
        try {
          await page.evaluate(() => {
            window.__toasts = [];
            const toast = document.getElementById('toast');
            new MutationObserver(() => {
              if (!toast.hidden) window.__toasts.push(toast.textContent);
            }).observe(toast, { attributes: true, childList: true, characterData: true, subtree: true });
          });
          await dial(page, '202');
          const before = await refers();
          const answered = await far['202'].page.evaluate(() => window.farEnd.state.referAnswers);
          await page.click(control('transfer'));
          await page.fill('#t-number', '203');
          await page.press('#t-number', 'Enter');
          await waitFor(async () => (await refers()) > before, { what: 'the REFER at the far end' });
          await page.click('#btn-call');
          await page.waitForFunction(() => document.getElementById('call-view').hidden, null, { timeout: WAIT_MS });
          await waitFor(async () => (await far['202'].page.evaluate(() => window.farEnd.sessionState())) === null, { what: 'far end 202 idle' });
          await waitFor(async () => (await far['202'].page.evaluate(() => window.farEnd.state.referAnswers)) > answered, {
            what: 'the far end to answer the REFER',
          });
          // An absence can only be waited for: the page gets the answer through the PBX at once.
          await new Promise((resolve) => setTimeout(resolve, 1000));
          const toasts = await page.evaluate(() => window.__toasts);
          assert.deepEqual(toasts.filter((t) => /transfer/i.test(t)), [], `answered ${reply || 202} after the end`);
        } finally {
          await far['202'].page.evaluate(() => window.farEnd.configure({ referReply: 0, referDelayMs: 0 }));
        }
      }
    });
  });

  it('adds a call: the first is held as a row, the number entry opens, and Resume swaps the calls', async () => {
    await openPage(async (page) => {
      await dial(page, '202');
      await page.click(control('add'));
      await page.waitForFunction(() => document.getElementById('call-view').hidden, null, { timeout: WAIT_MS });
      await waitFor(async () => /^202 · On hold · 0:\d\dResumeEnd$/.test((await rowTexts(page)).join('|')), {
        what: 'the held call as a row',
      });
      assert.equal(await number(page), '');
      assert.equal(await focused(page), 'number');
      assert.equal(await page.getAttribute('#btn-call', 'aria-label'), 'Call');
      // Digits now go into the number field, not to the held call.
      await page.keyboard.type('203');
      assert.equal(await number(page), '203');

      await page.keyboard.press('Enter');
      await waitFor(async () => (await text(page, '#call-who')) === '203' && /^0:\d\d$/.test(await text(page, '#call-state')), {
        what: 'the added call to be shown',
      });
      assert.deepEqual(
        (await rowTexts(page)).map((row) => row.replace(/\d+:\d\d/, 'T')),
        ['202 · On hold · TResumeEnd', 'Talk to everyone at onceMerge calls'],
      );

      await page.click('#held-calls button[data-act="resume"]');
      await waitFor(async () => (await text(page, '#call-who')) === '202', { what: '202 shown again' });
      await waitFor(async () => /^203 · On hold · /.test((await rowTexts(page))[0] ?? ''), { what: '203 held as a row' });
      await hangUpAll(page, '202', '203');
    });
  });

  it('shows a call ringing in meanwhile with "Incoming call" above the whole caller name, at the smallest window', async () => {
    await openPage(async (page) => {
      await page.setViewportSize({ width: 560, height: 480 });
      await dial(page, '202');
      try {
        await far['203'].page.evaluate((target) => window.farEnd.call(target), `sip:201@${suite.pbx.domain}`);
        await page.waitForFunction(() => !document.getElementById('waiting').hidden, null, { timeout: 15_000 });
        const banner = await page.$eval('#waiting', (el) => {
          const label = el.querySelector('small').getBoundingClientRect();
          const who = el.querySelector('.who');
          const box = who.getBoundingClientRect();
          return {
            label: el.querySelector('small').textContent,
            who: who.textContent,
            labelBottom: label.bottom,
            whoTop: box.top,
            whoWidth: box.width,
            cut: who.scrollWidth > who.clientWidth,
          };
        });
        assert.equal(banner.label, 'Incoming call');
        assert.equal(banner.who, '203');
        assert.ok(banner.labelBottom <= banner.whoTop, `the label ends at ${banner.labelBottom}, the name starts at ${banner.whoTop}`);
        assert.equal(banner.cut, false, `the name is cut to ${banner.whoWidth} px`);
        await page.click('#waiting button[data-act="decline"]');
        await waitFor(async () => (await far['203'].page.evaluate(() => window.farEnd.sessionState())) === null, {
          what: 'the declined caller idle',
        });
      } finally {
        await far['203'].page.evaluate(() => window.farEnd.hangup()).catch(() => {});
        await hangUpAll(page, '202', '203');
      }
    });
  });
});
