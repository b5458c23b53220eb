// Start-up of the built page against a stand-in native side: the order of its native calls, the
// guarded fallbacks for damaged documents, the toast, and the brand.
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { after, before, describe, it } from 'node:test';
import { ipcLog, pageSuite, waitStarted } from './support/harness.mjs';

const suite = pageSuite();

const key = (entry) => (entry.name === 'store_get' ? `store_get:${entry.args.name}` : entry.name);

// The start-up's own calls, in order, up to the last listener. A window focus may add contact
// syncs anywhere, so those are checked apart.
const STARTUP_ORDER = [
  'store_get:account',
  'store_get:settings',
  'plugin:window|set_always_on_top',
  'contacts_list',
  'listen:contacts-changed',
  'store_get:calls',
  'app_info',
  'listen:account-changed',
  'listen:external-command',
  'listen:app-quitting',
];

// Every text the toast shows from the page's first script on, however briefly (it hides after
// 3.5 s, which on a loaded machine may pass before a test reads it).
function recordToasts() {
  window.__toasts = [];
  let shown = null;
  new MutationObserver(() => {
    const el = document.getElementById('toast');
    const now = el && !el.hidden ? el.textContent : null;
    if (now !== null && now !== shown) window.__toasts.push(now);
    shown = now;
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
}

async function toastText(page) {
  return page.evaluate(() => {
    const el = document.getElementById('toast');
    return el.hidden ? null : el.textContent;
  });
}

describe('start-up', () => {
  it('reads account, settings, contacts and calls in order, then shows the phone', async () => {
    const { page, context, problems } = await suite.open({
      replies: { 'store_get:settings': { value: { alwaysOnTop: true } } },
    });
    try {
      await waitStarted(page);
      const log = await ipcLog(page);
      const keys = log.map(key);
      // The update button is started without being awaited, so its second subscription may
      // interleave with the later steps; its first one comes right after the calls are read.
      const updates = ['listen:update-available', 'listen:update-progress'];
      const own = keys
        .filter((k) => k !== 'contacts_sync' && !updates.includes(k))
        .slice(0, STARTUP_ORDER.length);
      assert.deepEqual(own, STARTUP_ORDER);
      const updateAt = keys.indexOf('listen:update-available');
      assert.ok(updateAt > keys.indexOf('store_get:calls') && updateAt < keys.indexOf('app_info'), `${keys}`);
      assert.ok(keys.includes('listen:update-progress'), `${keys}`);
      const syncAt = keys.indexOf('contacts_sync', keys.indexOf('listen:contacts-changed'));
      assert.ok(syncAt > 0 && syncAt < keys.indexOf('store_get:calls'), `contact sync at ${syncAt}: ${keys}`);
      const onTop = log.find((e) => e.name === 'plugin:window|set_always_on_top');
      assert.deepEqual(onTop.args, { label: 'main', value: true });

      await page.waitForFunction(() => document.getElementById('app-version').textContent !== '');
      assert.equal(await page.textContent('#app-version'), 'Version 0.4.0');
      assert.equal(await toastText(page), null);
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  // Each case: what the native side answers, and the one toast the user gets.
  const damaged = [
    ['unreadable settings', { 'store_get:settings': { error: 'expected value at line 1 column 1' } }, 'Could not load settings.'],
    ['settings that are a list', { 'store_get:settings': { value: [1, 2] } }, 'Could not load settings.'],
    [
      'settings with wrongly typed keys',
      { 'store_get:settings': { value: { alwaysOnTop: 'yes', micId: 7 } } },
      'Could not load settings.',
    ],
    ['calls that are not a list', { 'store_get:calls': { value: { at: 1 } } }, 'Could not load recent calls.'],
    ['unreadable calls', { 'store_get:calls': { error: 'trailing characters at line 3' } }, 'Could not load recent calls.'],
    ['failed contact load', { contacts_list: { error: 'contacts unavailable' } }, 'Could not load contacts.'],
    ['unreadable account', { 'store_get:account': { error: 'EOF while parsing' } }, 'Could not load account.'],
    [
      'several at once',
      {
        'store_get:settings': { error: 'bad settings' },
        'store_get:calls': { value: 'calls' },
        contacts_list: { value: { not: 'a list' } },
      },
      'Could not load settings, contacts and recent calls.',
    ],
    [
      'a refused event subscription',
      { 'listen:external-command': { error: 'event plug-in missing' } },
      'Some app events are unavailable.',
    ],
    ['everything fine', {}, null],
  ];

  for (const [label, replies, toast] of damaged) {
    it(`survives ${label}`, async () => {
      const { page, context, problems } = await suite.open({ replies, beforeLoad: (p) => p.addInitScript(recordToasts) });
      try {
        await waitStarted(page);
        assert.deepEqual(await page.evaluate(() => window.__toasts), toast === null ? [] : [toast]);
        const keys = (await ipcLog(page)).map(key);
        // Start-up went on to the end: every listener after the failure was still installed.
        assert.ok(keys.includes('listen:app-quitting'), keys.join(' '));
        // Damaged settings fall back to the defaults: the window is not kept on top.
        const onTop = (await ipcLog(page)).find((e) => e.name === 'plugin:window|set_always_on_top');
        assert.deepEqual(onTop.args, { label: 'main', value: false });
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }
});

describe('toast', () => {
  it('shows a failed help request, a newer toast replaces it and each stays 3.5 s', async () => {
    const { page, context } = await suite.open({
      replies: { open_support: { error: 'Cannot open the support site.' } },
      // The page's clock moves only when the test moves it, so the toast's 3.5 s are measured
      // exactly however slowly the machine runs. The installed clock runs in real time until it
      // is paused, so it is paused far enough ahead that a slow machine cannot have passed that
      // point already; no page timer exists yet to fire on the jump.
      beforeLoad: async (p) => {
        await p.clock.install({ time: 1_000_000 });
        await p.clock.pauseAt(1_000_000 + 3_600_000);
      },
    });
    try {
      await page.clock.runFor(100);
      await waitStarted(page);
      await page.click('#btn-help');
      await page.waitForFunction(() => !document.getElementById('toast').hidden);
      assert.equal(await toastText(page), 'Cannot open the support site.');
      const log = await ipcLog(page);
      assert.ok(log.some((e) => e.name === 'open_support'));

      await page.clock.runFor(1000);
      await page.evaluate(() => {
        window.__ipc.replies.open_support = { error: 'Second failure.' };
      });
      await page.click('#btn-help');
      await page.waitForFunction(() => document.getElementById('toast').textContent === 'Second failure.');
      // The first toast's time has run out, the second's has not.
      await page.clock.runFor(3000);
      assert.equal(await toastText(page), 'Second failure.');
      await page.clock.runFor(600);
      assert.equal(await toastText(page), null);
    } finally {
      await context.close();
    }
  });
});

describe('identity and network badge', () => {
  // A PBX address that takes the connection and never answers: the engine's start waits for it.
  let silent;
  const sockets = new Set();
  before(async () => {
    silent = createServer((socket) => {
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
    });
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  });
  after(async () => {
    for (const socket of sockets) socket.destroy();
    await new Promise((resolve) => silent.close(resolve));
  });

  const config = (wss) => ({ mode: 'direct', sip_domain: 'pbx.test', wss_url: wss, ice_servers: [], relay_only: false });
  // [case, native replies, the pill's class word once the start has gone as far as it can]
  const starts = [
    ['the password lookup fails', () => ({ network_config: { value: config('ws://127.0.0.1:9/ws') }, sip_password_get: { error: 'No keyring.' } }), 'failed'],
    ['the engine refuses the address', () => ({ network_config: { value: config('not an address') }, sip_password_get: { value: 'pw' } }), 'failed'],
    ['the PBX does not answer', () => ({ network_config: { value: config(`ws://127.0.0.1:${silent.address().port}/ws`) }, sip_password_get: { value: 'pw' } }), 'connecting'],
  ];
  for (const [label, replies, word] of starts) {
    it(`are shown once the network configuration is known, when ${label}`, async () => {
      await suite.withPage({ replies: replies() }, async (page) => {
        await page.waitForFunction((w) => document.getElementById('reg-pill').classList.contains(w), word, { timeout: 15_000 });
        const shown = await page.evaluate(() => {
          const el = (id) => document.getElementById(id);
          return {
            name: [el('me-name').textContent, el('me-name').title],
            ext: [el('me-ext').textContent, el('me-ext').title],
            badge: [el('net-badge').hidden, el('net-badge').textContent, el('net-badge').title],
          };
        });
        assert.deepEqual(shown, {
          name: ['Zov', 'Zov Vod'],
          ext: ['Extension 201', 'pbx.test'],
          badge: [false, 'Secure connection', 'Calls use encrypted connections on port 443'],
        });
      });
    });
  }
});
