// Recent calls and the contact list of the built page: drawing, dialling from them through a real
// PBX (Kamailio), the contact dialog against a stand-in contact store, the confirmation box, and
// hostile texts.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { openFarEnd } from '../../../testing/sip-far-end/browser.mjs';
import { WAIT_MS, waitFor } from '../../../testing/lib/proc.mjs';
import { ipcLog, pageSuite } from './support/harness.mjs';

const USERS = { 201: 'pw-201', 202: 'pw-202' };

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

// A contact store on the stand-in native side: save, delete and list act on one list; a test can
// make the next call of a command fail with a text (window.__contacts.fail[name] = text).
function installContactStore() {
  const ipc = window.__CORVANTA_IPC__;
  const base = ipc.invoke.bind(ipc);
  const store = { list: null, next: 1, fail: {} };
  window.__contacts = store;
  const copy = () => JSON.parse(JSON.stringify(store.list));
  ipc.invoke = (name, args, headers) => {
    if (!name.startsWith('contacts_')) return base(name, args, headers);
    window.__ipc.log.push({ name, args });
    store.list ??= window.__ipc.replies.contacts_list?.value ?? [];
    if (name in store.fail) {
      const text = store.fail[name];
      delete store.fail[name];
      return Promise.reject(text);
    }
    switch (name) {
      case 'contacts_list':
        return Promise.resolve(copy());
      case 'contacts_sync':
        return Promise.resolve({ contacts: copy(), online: false, changed: false });
      case 'contacts_save': {
        const contact = {
          id: args.id || `c${String(store.next++).padStart(7, '0')}`,
          name: args.name.trim(),
          number: args.number.trim(),
          blf: args.blf,
        };
        const at = store.list.findIndex((c) => c.id === contact.id);
        if (at >= 0) store.list[at] = contact;
        else store.list.push(contact);
        return Promise.resolve(contact);
      }
      case 'contacts_delete':
        store.list = store.list.filter((c) => c.id !== args.id);
        return Promise.resolve(null);
      default:
        return Promise.resolve(null);
    }
  };
}

const withPage = (options, fn) =>
  suite.withPage({ ...options, beforeLoad: (p) => p.addInitScript(installContactStore) }, fn);

const registered = (page) =>
  page.waitForFunction(() => document.getElementById('reg-pill').classList.contains('registered'), null, {
    timeout: WAIT_MS,
  });
const toast = (page) => page.evaluate(() => (document.getElementById('toast').hidden ? null : document.getElementById('toast').textContent));
const rows = (page, list) =>
  page.$$eval(`#${list} > li`, (els) =>
    els.map((el) => ({
      cls: el.className,
      title: el.title,
      name: el.querySelector('.name')?.textContent ?? null,
      num: el.querySelector('.num')?.textContent ?? null,
      text: el.textContent,
    })),
  );
// The Edit button shows only while the pointer is over its row.
async function edit(page, id) {
  await page.hover(`#contact-list li[data-id="${id}"]`);
  await page.click(`#contact-list button[data-edit="${id}"]`);
}
const calls = (page, name) => ipcLog(page).then((log) => log.filter((e) => e.name === name));
const hidden = (page, ids) => page.evaluate((list) => list.map((id) => document.getElementById(id).hidden), ids);

const AT = Date.UTC(2026, 2, 4, 13, 5);
const RECENT = [
  { id: 'r1', direction: 'in', number: '7001', name: '', at: AT, duration: 0, result: 'missed' },
  { id: 'r2', direction: 'out', number: '7002', name: 'Dana Lee', at: AT - 60_000, duration: 125, result: 'answered' },
];

describe('recent calls', () => {
  it('shows "No calls yet" for an empty list, and toggles with the keypad', async () => {
    await withPage({}, async (page) => {
      assert.deepEqual(await hidden(page, ['recent-view', 'keypad', 'dial-input']), [true, false, false]);
      await page.click('#btn-recent');
      assert.deepEqual(await hidden(page, ['recent-view', 'keypad', 'dial-input']), [false, true, true]);
      assert.equal(await page.getAttribute('#btn-recent', 'aria-pressed'), 'true');
      assert.deepEqual(
        (await rows(page, 'recent-list')).map((r) => [r.cls, r.text]),
        [['empty', 'No calls yet']],
      );
      await page.click('#btn-back-keypad');
      assert.deepEqual(await hidden(page, ['recent-view', 'keypad', 'dial-input']), [true, false, false]);
      assert.equal(await page.getAttribute('#btn-recent', 'aria-pressed'), 'false');
      await page.click('#btn-recent');
      await page.click('#btn-recent');
      assert.deepEqual(await hidden(page, ['recent-view', 'keypad', 'dial-input']), [true, false, false]);
    });
  });

  it('draws the entries and calls one back through the PBX; a call closes the list', async () => {
    const replies = { ...registering(), 'store_get:calls': { value: RECENT } };
    await withPage({ replies }, async (page) => {
      await registered(page);
      await page.click('#btn-recent');
      const drawn = await rows(page, 'recent-list');
      const time = await page.evaluate(
        (at) => new Date(at).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }),
        AT,
      );
      const time2 = await page.evaluate(
        (at) => new Date(at).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }),
        AT - 60_000,
      );
      assert.deepEqual(
        drawn.map((r) => [r.title, r.name, r.num]),
        [
          ['Call back', '7001', `${time} · missed`],
          ['Call back', 'Dana Lee', `7002 · ${time2} · 2:05`],
        ],
      );
      const dirs = await page.$$eval('#recent-list .dir', (els) => els.map((e) => e.getAttribute('class')));
      assert.deepEqual(dirs, ['dir missed', 'dir']);

      const before = suite.pbx.requests('INVITE').length;
      await page.click('#recent-list li[data-number="7002"]');
      const invite = await suite.pbx.waitForRequest(
        (m) => m.method === 'INVITE' && suite.pbx.requests('INVITE').indexOf(m) >= before,
        'the INVITE of the call-back',
      );
      assert.equal(invite.firstLine, `INVITE sip:7002@${suite.pbx.domain} SIP/2.0`);
      // Nobody is 7002: the call fails and becomes the newest entry; the call had closed the list.
      await page.waitForFunction(() => document.querySelectorAll('#recent-list > li').length === 3, null, {
        timeout: WAIT_MS,
      });
      assert.deepEqual(await hidden(page, ['recent-view', 'keypad', 'dial-input']), [true, false, false]);
      const stored = (await calls(page, 'store_set')).filter((e) => e.args.name === 'calls').at(-1);
      assert.equal(stored.args.value[0].number, '7002');
      assert.equal(stored.args.value[0].name, 'Dana Lee');
    });
  });

  it('cannot be opened while a call is shown', async () => {
    const far = await openFarEnd({ toneHz: 440, register: { pbx: suite.pbx, extension: '202', password: USERS[202] } });
    try {
      await withPage({ replies: registering() }, async (page) => {
        await registered(page);
        await page.fill('#number', '202');
        await page.click('#btn-call');
        await page.waitForFunction(() => !document.getElementById('call-view').hidden, null, { timeout: WAIT_MS });
        await page.click('#btn-recent');
        assert.equal(await page.getAttribute('#btn-recent', 'aria-pressed'), 'false');
        assert.equal((await hidden(page, ['recent-view']))[0], true);
        await page.click('#btn-call');
        await page.waitForFunction(() => document.getElementById('call-view').hidden, null, { timeout: WAIT_MS });
        await page.click('#btn-recent');
        assert.equal((await hidden(page, ['recent-view']))[0], false);
      });
    } finally {
      await far.close();
    }
  });
});

describe('contacts', () => {
  it('are added, found, edited and deleted, with the native refusals in the toast', async () => {
    await withPage({}, async (page) => {
      assert.deepEqual((await rows(page, 'contact-list')).map((r) => [r.cls, r.text]), [
        ['empty', 'Add your colleagues to see their line status'],
      ]);

      // A new contact: the refusal keeps the dialog open with what was typed.
      await page.click('#btn-add-contact');
      assert.equal(await page.textContent('#contact-dialog-title'), 'Add contact');
      assert.equal(await page.isChecked('#c-blf'), true);
      assert.equal((await hidden(page, ['c-delete']))[0], true);
      await page.fill('#c-name', 'Zoë Adams');
      await page.fill('#c-number', '20 1');
      await page.evaluate(() => {
        window.__contacts.fail.contacts_save = 'Number must be 1 to 64 characters without spaces.';
      });
      await page.click('#contact-form button[type="submit"]');
      await page.waitForFunction(() => !document.getElementById('toast').hidden);
      assert.equal(await toast(page), 'Number must be 1 to 64 characters without spaces.');
      assert.equal(await page.evaluate(() => document.getElementById('contact-dialog').open), true);
      assert.equal(await page.inputValue('#c-number'), '20 1');

      await page.fill('#c-number', '201');
      await page.click('#contact-form button[type="submit"]');
      await page.waitForFunction(() => !document.getElementById('contact-dialog').open);
      await page.waitForFunction(() => document.querySelector('#contact-list li[data-id]'));
      const saves = await calls(page, 'contacts_save');
      assert.deepEqual(saves.at(-1).args, { id: null, name: 'Zoë Adams', number: '201', blf: true });

      // A second one without line status, then the search.
      await page.click('#btn-add-contact');
      await page.fill('#c-name', 'bob stone');
      await page.fill('#c-number', '+15551234567');
      await page.uncheck('#c-blf');
      await page.click('#contact-form button[type="submit"]');
      await page.waitForFunction(() => document.querySelectorAll('#contact-list li[data-id]').length === 2);
      const both = await rows(page, 'contact-list');
      assert.deepEqual(
        both.map((r) => [r.cls, r.title, r.name, r.num]),
        [
          ['unknown', 'Click to call', 'bob stone', '+15551234567'],
          ['unknown', 'Click to call', 'Zoë Adams', '201'],
        ],
      );
      assert.equal(await page.$$eval('#contact-list .dot', (els) => els.length), 1);
      await page.fill('#contact-search', 'ZOË');
      assert.deepEqual((await rows(page, 'contact-list')).map((r) => r.name), ['Zoë Adams']);
      await page.fill('#contact-search', '555');
      assert.deepEqual((await rows(page, 'contact-list')).map((r) => r.name), ['bob stone']);
      await page.fill('#contact-search', 'nobody');
      assert.deepEqual((await rows(page, 'contact-list')).map((r) => [r.cls, r.text]), [['empty', 'No matches']]);
      await page.fill('#contact-search', '');

      // Edit: the dialog holds the contact; the save sends its id.
      const zoe = await page.evaluate(() => window.__contacts.list.find((c) => c.number === '201').id);
      await edit(page, zoe);
      assert.equal(await page.textContent('#contact-dialog-title'), 'Edit contact');
      assert.deepEqual(
        [await page.inputValue('#c-name'), await page.inputValue('#c-number'), await page.isChecked('#c-blf')],
        ['Zoë Adams', '201', true],
      );
      assert.equal((await hidden(page, ['c-delete']))[0], false);
      await page.fill('#c-name', 'Zoë Adams-Vod');
      await page.click('#contact-form button[type="submit"]');
      await page.waitForFunction(() => [...document.querySelectorAll('#contact-list .name')].some((e) => e.textContent === 'Zoë Adams-Vod'));
      assert.deepEqual((await calls(page, 'contacts_save')).at(-1).args, {
        id: zoe,
        name: 'Zoë Adams-Vod',
        number: '201',
        blf: true,
      });

      // Delete: Escape and Cancel keep the contact and the contact dialog.
      await edit(page, zoe);
      const confirmShown = () =>
        page.evaluate(() => ({
          open: document.getElementById('confirm-dialog').open,
          title: document.getElementById('cf-title').textContent,
          text: document.getElementById('cf-text').textContent,
          ok: document.getElementById('cf-ok').textContent,
          focus: document.activeElement?.id,
        }));
      await page.click('#c-delete');
      assert.deepEqual(await confirmShown(), {
        open: true,
        title: 'Delete contact',
        text: 'Delete Zoë Adams-Vod? It is removed on all your devices.',
        ok: 'Delete',
        focus: 'cf-cancel',
      });
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.getElementById('confirm-dialog').open);
      await page.click('#c-delete');
      await page.click('#cf-cancel');
      await page.waitForFunction(() => !document.getElementById('confirm-dialog').open);
      assert.equal(await page.evaluate(() => document.getElementById('contact-dialog').open), true);
      assert.equal((await calls(page, 'contacts_delete')).length, 0);

      // A refused delete is toasted and the list stays.
      await page.evaluate(() => {
        window.__contacts.fail.contacts_delete = 'Contact not found.';
      });
      await page.click('#c-delete');
      await page.click('#cf-ok');
      await waitFor(async () => (await toast(page)) === 'Contact not found.', { what: 'the refusal toast' });
      assert.equal(await page.evaluate(() => document.getElementById('contact-dialog').open), false);
      assert.equal((await rows(page, 'contact-list')).length, 2);

      await edit(page, zoe);
      await page.click('#c-delete');
      await page.click('#cf-ok');
      await page.waitForFunction(() => document.querySelectorAll('#contact-list li[data-id]').length === 1);
      assert.deepEqual((await calls(page, 'contacts_delete')).at(-1).args, { id: zoe });
    });
  });

  it('a failed re-read after a save is toasted and the list stays', async () => {
    const replies = { contacts_list: { value: [{ id: 'c0000001', name: 'Ann', number: '301', blf: false }] } };
    await withPage({ replies }, async (page) => {
      await page.click('#btn-add-contact');
      await page.fill('#c-name', 'Ben');
      await page.fill('#c-number', '302');
      await page.evaluate(() => {
        window.__contacts.fail.contacts_list = 'Contacts are unavailable.';
      });
      await page.click('#contact-form button[type="submit"]');
      await waitFor(async () => (await toast(page)) === 'Contacts are unavailable.', { what: 'the re-read toast' });
      assert.deepEqual((await rows(page, 'contact-list')).map((r) => r.name), ['Ann']);
    });
  });

  it('are called through the PBX with a click on the row', async () => {
    const replies = {
      ...registering(),
      contacts_list: { value: [{ id: 'c0000001', name: 'Dana Lee', number: '7010', blf: false }] },
    };
    await withPage({ replies }, async (page) => {
      await registered(page);
      const before = suite.pbx.requests('INVITE').length;
      await page.click('#contact-list li[data-id="c0000001"] .name');
      const invite = await suite.pbx.waitForRequest(
        (m) => m.method === 'INVITE' && suite.pbx.requests('INVITE').indexOf(m) >= before,
        'the INVITE to the contact',
      );
      assert.equal(invite.firstLine, `INVITE sip:7010@${suite.pbx.domain} SIP/2.0`);
      // Edit opens the dialog and places no call (counted once the call, and its authenticated
      // second INVITE, are over).
      await page.waitForFunction(() => document.getElementById('call-view').hidden, null, { timeout: WAIT_MS });
      const invites = suite.pbx.requests('INVITE').length;
      await edit(page, 'c0000001');
      assert.equal(await page.evaluate(() => document.getElementById('contact-dialog').open), true);
      assert.equal(suite.pbx.requests('INVITE').length, invites);
    });
  });

  // The rows a click acts on, reached and used without a mouse: Tab brings the focus to the list's
  // current row, the arrow keys move it, Enter does what a click does; Tab from a contact row
  // reaches its Edit button, which shows while it has the focus.
  it('are reached and used with the keyboard, rows and Edit button alike', async () => {
    const replies = {
      ...registering(),
      'store_get:calls': { value: RECENT },
      contacts_list: {
        value: [
          { id: 'c0000001', name: 'Ann Lee', number: '7011', blf: false },
          { id: 'c0000002', name: 'Ben Ode', number: '7012', blf: false },
        ],
      },
    };
    const focused = (page) =>
      page.evaluate(() => {
        const el = document.activeElement;
        const row = el?.closest('li');
        return {
          list: row?.parentElement?.id ?? null,
          row: row?.dataset.id ?? row?.dataset.number ?? null,
          edit: el?.dataset.edit ?? null,
          shown: el ? getComputedStyle(el).opacity : null,
        };
      });
    // Tab from the toolbar's first button until the focus is in `list`, within a bounded number
    // of steps.
    async function tabInto(page, list) {
      await page.focus('#btn-voicemail');
      for (let i = 0; i < 40; i++) {
        await page.keyboard.press('Tab');
        if ((await focused(page)).list === list) return;
      }
      assert.fail(`Tab never reached #${list}`);
    }
    const inviteTo = async (page, action, number) => {
      const before = suite.pbx.requests('INVITE').length;
      await action();
      const invite = await suite.pbx.waitForRequest(
        (m) => m.method === 'INVITE' && suite.pbx.requests('INVITE').indexOf(m) >= before,
        `the INVITE to ${number}`,
      );
      assert.equal(invite.firstLine, `INVITE sip:${number}@${suite.pbx.domain} SIP/2.0`);
      // Nobody answers there: the call ends and the phone is idle again.
      await page.waitForFunction(() => document.getElementById('call-view').hidden, null, { timeout: WAIT_MS });
    };
    await withPage({ replies }, async (page) => {
      await registered(page);
      // [list, how it is opened, row first reached, row reached by ArrowDown, number dialled]
      const lists = [
        ['recent-list', '#btn-recent', 'r1', 'r2', '7002'],
        ['contact-list', null, 'c0000001', 'c0000002', '7012'],
      ];
      for (const [list, opener, first, second, number] of lists) {
        if (opener) await page.click(opener);
        await tabInto(page, list);
        assert.deepEqual(await focused(page), { list, row: first, edit: null, shown: '1' });
        await page.keyboard.press('ArrowDown');
        assert.equal((await focused(page)).row, second);
        await page.keyboard.press('ArrowUp');
        await page.keyboard.press('End');
        assert.equal((await focused(page)).row, second);
        await inviteTo(page, () => page.keyboard.press('Enter'), number);
      }

      // A contact's Edit button follows its row in the Tab order and shows while focused.
      await tabInto(page, 'contact-list');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Tab');
      assert.deepEqual(await focused(page), { list: 'contact-list', row: 'c0000002', edit: 'c0000002', shown: '1' });
      const invites = suite.pbx.requests('INVITE').length;
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.getElementById('contact-dialog').open);
      assert.equal(await page.textContent('#contact-dialog-title'), 'Edit contact');
      assert.equal(await page.inputValue('#c-name'), 'Ben Ode');
      assert.equal(suite.pbx.requests('INVITE').length, invites);
      await page.keyboard.press('Escape');

      // A line-state report redraws the list; the focus stays on the same row.
      await tabInto(page, 'contact-list');
      await page.keyboard.press('ArrowDown');
      await page.evaluate(() => window.__ipc.emit('contacts-changed', [
        { id: 'c0000001', name: 'Ann Lee', number: '7011', blf: true },
        { id: 'c0000002', name: 'Ben Ode', number: '7012', blf: true },
      ]));
      await page.waitForSelector('#contact-list .dot');
      assert.deepEqual(await focused(page), { list: 'contact-list', row: 'c0000002', edit: null, shown: '1' });

      // The pointer still works as before: the Edit button shows while the row is hovered.
      await page.mouse.move(0, 0);
      const editShown = () => page.$eval('#contact-list button[data-edit="c0000001"]', (b) => getComputedStyle(b).opacity);
      assert.equal(await editShown(), '0');
      await page.hover('#contact-list li[data-id="c0000001"]');
      assert.equal(await editShown(), '1');
    });
  });

  // The recent-calls list's Tab stop is its newest row until the user moves within the list, and
  // the row the user moved to stays the stop while it is listed, however many calls are added.
  // Names in a right-to-left script are shown in their own direction.
  it('keep the newest recent call as the Tab stop until the user moves, and names in their direction', async () => {
    const replies = {
      ...registering(),
      'store_get:calls': { value: [...RECENT, { id: 'r3', direction: 'in', number: '7003', name: 'דנה לוי', at: AT - 120_000, duration: 0, result: 'missed' }] },
      contacts_list: {
        value: [
          { id: 'c0000001', name: 'Ann Lee', number: '7011', blf: false },
          { id: 'c0000002', name: 'שלום כהן', number: '7012', blf: false },
        ],
      },
    };
    const stop = (page) => page.$eval('#recent-list', (list) => list.querySelector(':scope > li[tabindex="0"]')?.dataset.id ?? null);
    // A call to nobody, which fails at once and becomes the newest entry; its id.
    const failedCall = async (page, number) => {
      const count = await page.$$eval('#recent-list > li', (els) => els.length);
      await page.fill('#number', number);
      await page.click('#btn-call');
      await page.waitForFunction((n) => document.querySelectorAll('#recent-list > li').length === n, count + 1, { timeout: WAIT_MS });
      return page.$eval('#recent-list > li', (li) => li.dataset.id);
    };
    await withPage({ replies }, async (page) => {
      await registered(page);
      const directions = await page.$$eval('#contact-list .name, #recent-list .name', (els) =>
        els.map((e) => [e.textContent, getComputedStyle(e).direction]),
      );
      assert.deepEqual(directions, [
        ['7001', 'ltr'],
        ['Dana Lee', 'ltr'],
        ['דנה לוי', 'rtl'],
        ['Ann Lee', 'ltr'],
        ['שלום כהן', 'rtl'],
      ]);

      const newest = await failedCall(page, '7004');
      assert.equal(await stop(page), newest);
      // The user moves to r1; it stays the stop across the next call.
      await page.click('#btn-recent');
      await page.focus('#recent-list > li[data-id="r1"]');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowUp');
      await page.click('#btn-back-keypad');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'number');
      await failedCall(page, '7005');
      assert.equal(await stop(page), 'r1');
    });
  });

  it('show hostile names and numbers only as text', async () => {
    const evil = '<img src=x onerror="window.__pwned=1"><b id=injected>"\'&';
    const replies = {
      contacts_list: { value: [{ id: 'c0000001', name: evil, number: `7${evil}`, blf: true }] },
      'store_get:calls': { value: [{ id: 'r1', direction: 'in', number: evil, name: evil, at: AT, duration: 0, result: evil }] },
    };
    await withPage({ replies }, async (page, problems) => {
      await page.click('#btn-recent');
      const [contact] = await rows(page, 'contact-list');
      assert.equal(contact.name, evil);
      assert.equal(contact.num, `7${evil}`);
      const [recent] = await rows(page, 'recent-list');
      assert.equal(recent.name, evil);
      assert.equal(await page.getAttribute('#recent-list li', 'data-number'), evil);

      await edit(page, 'c0000001');
      assert.equal(await page.inputValue('#c-name'), evil);
      await page.click('#c-delete');
      assert.equal(await page.textContent('#cf-text'), `Delete ${evil}? It is removed on all your devices.`);
      await page.click('#cf-cancel');

      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.$('#injected'), null);
      assert.equal(await page.$$eval('img', (els) => els.filter((e) => !e.classList.contains('logo')).length), 0);
      assert.deepEqual(problems, []);
    });
  });
});
