// The built page's layout, brand and colour scheme, and its handling of hostile texts from
// outside, against a stand-in native side. Its computed style is checked by the shared list in
// support/style_checks.mjs, which the end-to-end suite runs in the program's window as well.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { pageSuite } from './support/harness.mjs';
import { WINDOW, runStyleChecks } from './support/style_checks.mjs';

const suite = pageSuite();

const { withPage } = suite;

describe('brand', () => {
  it('names the product everywhere it is marked', async () => {
    await withPage({ replies: { 'store_get:account': { value: { extension: '201' } } } }, async (page) => {
      assert.equal(await page.title(), 'Corvanta Phone');
      const marked = await page.$$eval('[data-brand="product"]', (els) => els.map((e) => e.textContent));
      assert.ok(marked.length >= 2);
      assert.deepEqual(new Set(marked), new Set(['Corvanta Phone']));
      const autostart = await page.$eval('#s-autostart', (el) => el.parentElement.textContent.replace(/\s+/g, ' ').trim());
      assert.equal(autostart, 'Start Corvanta Phone when I sign in to my computer');
      assert.equal(await page.getAttribute('#s-recdir', 'placeholder'), 'Documents\\Corvanta Phone\\Recordings');
      assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--brand')), '#1746D1');
    });
  });

  for (const mica of [false, true]) {
    it(`applies the Mica backdrop ${mica ? 'when' : 'only when'} the window asks for it`, async () => {
      await withPage({ mica }, async (page, problems) => {
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains('mica')), mica);
        assert.deepEqual(await page.evaluate(() => window.__violations), []);
        assert.deepEqual(problems, []);
      });
    });
  }
});

// Colours, sizes and what is shown: one list of checks, run here and in the program's own window
// (testing/e2e/page_style.test.mjs).
describe('style', () => {
  it('gives every element checked its colour, size and display', async () => {
    await withPage({}, async (page, problems) => {
      await page.setViewportSize(WINDOW);
      const { seen, expected } = await runStyleChecks({
        setScheme: (colorScheme) => page.emulateMedia({ colorScheme }),
        setSize: (size) => page.setViewportSize(size),
        evaluate: (probe, arg) => page.evaluate(probe, arg),
      });
      assert.deepEqual(seen, expected);
      assert.deepEqual(problems, []);
    });
  });
});

describe('layout', () => {
  it('starts with the documented hidden state, names and controls', async () => {
    await withPage({}, async (page) => {
      const hidden = await page.evaluate(() => {
        const ids = [
          'vm-badge', 'waiting', 'call-view', 'call-quality', 'rec-indicator', 'recent-view', 'conn-pop',
          'btn-decline', 'tab-messages', 'sms-badge', 'btn-new-sms', 'messages-view', 'sms-thread',
          'sms-to-row', 'sms-from-row', 'sms-opted-out', 'net-badge', 'update-btn',
        ];
        return ids.filter((id) => !document.getElementById(id)?.hidden);
      });
      assert.deepEqual(hidden, [], 'these should start hidden');

      const named = await page.evaluate(() =>
        ['btn-voicemail', 'btn-recent', 'btn-help', 'btn-settings', 'btn-call', 'btn-decline', 'btn-back', 'conn-close', 'sms-back'].map(
          (id) => [id, document.getElementById(id).getAttribute('aria-label'), document.getElementById(id).title],
        ),
      );
      assert.deepEqual(named, [
        ['btn-voicemail', 'Voicemail', 'Voicemail'],
        ['btn-recent', 'Recent calls', 'Recent calls'],
        ['btn-help', 'Help and support', 'Help and support'],
        ['btn-settings', 'Settings', 'Settings'],
        ['btn-call', 'Call', 'Call'],
        ['btn-decline', 'Decline', 'Decline'],
        ['btn-back', 'Delete digit', 'Delete'],
        ['conn-close', 'Close', ''],
        ['sms-back', 'Back to messages', 'Back to messages'],
      ]);

      const controls = await page.$$eval('#call-controls .ctl', (els) => els.map((e) => [e.dataset.act, e.querySelector('span').textContent]));
      assert.deepEqual(controls, [
        ['mute', 'Mute'],
        ['hold', 'Hold'],
        ['transfer', 'Transfer'],
        ['add', 'Add call'],
        ['record', 'Record'],
        ['keypad', 'Keypad'],
      ]);
      const dialogs = await page.$$eval('dialog.modal', (els) => els.map((e) => [e.id, e.querySelector('form').method]));
      assert.deepEqual(dialogs, [
        ['contact-dialog', 'dialog'],
        ['transfer-dialog', 'dialog'],
        ['confirm-dialog', 'dialog'],
        ['settings-dialog', 'dialog'],
      ]);
    });
  });
});

describe('texts from outside', () => {
  const evil = (tag) => `<img src=x onerror="window.__pwned='${tag}'">"'&`;
  it('are never turned into markup', async () => {
    const contacts = [
      { id: 'c0000001', name: evil('contact-name'), number: '201', blf: true },
      { id: 'c0000002', name: 'Dana', number: evil('contact-number'), blf: false },
    ];
    const replies = {
      'store_get:account': { value: { extension: '201', authUser: evil('auth'), displayName: evil('display') } },
      'store_get:calls': {
        value: [{ id: '1', direction: 'in', number: evil('call-number'), name: evil('call-name'), at: 1, duration: 0, result: 'missed' }],
      },
      contacts_list: { value: contacts },
      contacts_sync: { value: { contacts, online: true, changed: true } },
      app_info: { value: { version: evil('version') } },
      network_config: {
        value: { mode: 'direct', sip_domain: 'pbx.test', wss_url: 'ws://127.0.0.1:9/ws', ice_servers: [], relay_only: false },
      },
    };
    await withPage({ replies }, async (page, problems) => {
      await page.waitForFunction(() => document.getElementById('app-version').textContent !== '');
      await page.evaluate(() => {
        window.__ipc.emit('external-command', { kind: 'dial', value: '<img src=x onerror="window.__pwned=1">' });
        window.__ipc.emit('contacts-changed', [{ id: 'c0000003', name: '<b id=injected>x</b>', number: '7', blf: true }]);
      });
      // Both were handled: the new contact is listed (as text), and the dial of a number that is
      // not one was answered with a notice.
      await page.waitForFunction(
        () =>
          [...document.querySelectorAll('#contact-list .name')].some((e) => e.textContent === '<b id=injected>x</b>') &&
          !document.getElementById('toast').hidden,
      );
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.$$eval('img', (els) => els.filter((e) => !e.classList.contains('logo')).length), 0);
      assert.equal(await page.$('#injected'), null);
      assert.equal(await page.textContent('#app-version'), `Version ${evil('version')}`);
      // The identity comes from the stored account and the network configuration.
      await page.waitForFunction(() => document.getElementById('me-ext').textContent !== '');
      assert.equal(await page.getAttribute('#me-name', 'title'), evil('display'));
      assert.deepEqual(problems.filter((p) => !p.includes('WebSocket')), []);
    });
  });
});
