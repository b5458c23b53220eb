// The settings dialog of the built page: opening by itself without an account, its checks, what a
// save writes (account, password, settings, start at log-on), when it reconnects the phone to a
// real PBX (Kamailio), provisioned accounts, the device lists and the recordings folder.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { WAIT_MS } from '../../../testing/lib/proc.mjs';
import { ipcLog, pageSuite } from './support/harness.mjs';

const USERS = { 201: 'pw-201' };
const SETTING_KEYS = [
  'micId', 'speakerId', 'ringerId', 'pickupCode', 'bringToFront', 'voicemailCode', 'recordDir', 'autoRecord', 'alwaysOnTop',
];

const suite = pageSuite({ users: USERS });

const networkConfig = () => ({
  value: { mode: 'direct', sip_domain: suite.pbx.domain, wss_url: suite.pbx.wsUrl, ice_servers: [], relay_only: false },
});

// Native state that outlives one command: stores answer what was last set, passwords are kept per
// credential account, start at log-on is on or off.
function installNativeState({ passwords, autostart }) {
  const ipc = window.__CORVANTA_IPC__;
  const base = ipc.invoke.bind(ipc);
  const state = { passwords: { ...passwords }, autostart };
  window.__native = state;
  ipc.invoke = (name, args, headers) => {
    const reply = base(name, args, headers);
    const refused = (key) => 'error' in (window.__ipc.replies[key] ?? {});
    if (name === 'store_set' && !refused('store_set')) {
      window.__ipc.replies[`store_get:${args.name}`] = { value: args.value };
    }
    if (name === 'sip_password_set' && !refused('sip_password_set')) state.passwords[args.account] = args.password;
    if (name === 'sip_password_get') return Promise.resolve(state.passwords[args.account] ?? null);
    if (name === 'plugin:autostart|is_enabled') return Promise.resolve(state.autostart);
    if (name === 'plugin:autostart|enable') state.autostart = true;
    if (name === 'plugin:autostart|disable') state.autostart = false;
    return reply;
  };
}

const withPage = ({ replies = {}, passwords = {}, autostart = false, script } = {}, fn) =>
  suite.withPage(
    {
      replies,
      beforeLoad: async (p) => {
        await p.addInitScript(installNativeState, { passwords, autostart });
        if (script) await p.addInitScript(script);
      },
    },
    fn,
  );

const dialogOpen = (page) => page.evaluate(() => document.getElementById('settings-dialog').open);
const waitOpen = (page) => page.waitForFunction(() => document.getElementById('settings-dialog').open);
const waitClosed = (page) => page.waitForFunction(() => !document.getElementById('settings-dialog').open);
const registered = (page) =>
  page.waitForFunction(() => document.getElementById('reg-pill').classList.contains('registered'), null, {
    timeout: WAIT_MS,
  });
const save = (page) => page.click('#settings-form button[type="submit"]');
const errorLine = (page) => page.textContent('#s-error');
const calls = async (page, name) => (await ipcLog(page)).filter((e) => e.name === name);
const stores = async (page, store) => (await calls(page, 'store_set')).filter((e) => e.args.name === store);
const accountReads = async (page) =>
  (await calls(page, 'store_get')).filter((e) => e.args.name === 'account').length;

describe('settings dialog', () => {
  it('opens by itself without an account, checks extension and password, then saves and connects', async () => {
    const replies = { 'store_get:account': { value: null }, network_config: networkConfig() };
    await withPage({ replies }, async (page) => {
      await waitOpen(page);
      assert.equal(await page.getAttribute('#s-pass', 'placeholder'), 'Required');
      assert.equal(await page.textContent('#s-domain'), '(connect to load)');
      assert.equal(await page.isVisible('#s-account'), true);
      assert.equal(await errorLine(page), '');

      await page.fill('#s-ext', '   ');
      await save(page);
      assert.equal(await errorLine(page), 'Extension is required.');
      assert.equal(await dialogOpen(page), true);

      // A new extension needs a password when the credential store has none.
      await page.fill('#s-ext', ' 201 ');
      await page.fill('#s-display', ' Zov Vod ');
      await save(page);
      await page.waitForFunction(() => document.getElementById('s-error').textContent === 'Password is required.');
      assert.deepEqual((await calls(page, 'sip_password_get')).at(-1).args, { account: `201@${suite.pbx.domain}` });
      assert.equal((await stores(page, 'account')).length, 0);
      assert.equal(await dialogOpen(page), true);

      await page.fill('#s-pass', USERS[201]);
      await save(page);
      await waitClosed(page);
      assert.deepEqual((await calls(page, 'sip_password_set')).map((e) => e.args), [
        { account: `201@${suite.pbx.domain}`, password: USERS[201] },
      ]);
      assert.deepEqual((await stores(page, 'account')).map((e) => e.args.value), [
        { extension: '201', authUser: '', displayName: 'Zov Vod' },
      ]);
      const [settings] = await stores(page, 'settings');
      assert.deepEqual(Object.keys(settings.args.value), SETTING_KEYS);
      assert.equal(settings.args.value.voicemailCode, '*97');
      assert.equal(await page.inputValue('#s-pass'), '', 'the typed password does not stay in the page');

      await registered(page);
      assert.equal(await page.textContent('#me-name'), 'Zov');
      assert.equal(await page.textContent('#me-ext'), 'Extension 201');
    });
  });

  // A damaged account.json (or settings.json) fails to load: the phone is then as without an
  // account. The native store sets the damaged account aside as it reads it and names the copy in
  // its answer; the dialog that opens for it shows that in its own error line and stores nothing
  // until the user saves. The save that moves the damaged settings aside names that copy.
  it('treats an unreadable account as none, names its kept copy in the dialog, and the kept settings when saving', async () => {
    const replies = {
      'store_get:account': { error: 'The account could not be read; the old file was kept as account.json.bad.' },
      'store_get:settings': { error: 'EOF while parsing an object at line 3 column 0' },
      network_config: networkConfig(),
    };
    // The native store's answer to the first write of each: the name it moved the old file to.
    const script = () => {
      const ipc = window.__CORVANTA_IPC__;
      const base = ipc.invoke.bind(ipc);
      const moved = { settings: 'settings.json.bad.2' };
      window.__toasts = [];
      new MutationObserver(() => {
        const el = document.getElementById('toast');
        if (el && !el.hidden && window.__toasts.at(-1) !== el.textContent) window.__toasts.push(el.textContent);
      }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
      ipc.invoke = (name, args, headers) => {
        const reply = base(name, args, headers);
        if (name !== 'store_set' || !(args.name in moved)) return reply;
        const kept_as = moved[args.name];
        delete moved[args.name];
        return reply.then(() => ({ kept_as }));
      };
    };
    await withPage({ replies, script }, async (page) => {
      await waitOpen(page);
      assert.equal(await page.textContent('#reg-pill span'), 'Offline: No account');
      assert.equal(await page.getAttribute('#reg-pill', 'class'), 'status offline');
      const kept = 'The account could not be read; the old file was kept as account.json.bad.';
      await page.waitForFunction((text) => document.getElementById('s-error').textContent === text, kept);
      assert.deepEqual(await stores(page, 'account'), [], 'nothing is stored while the user only looks');
      await page.fill('#s-ext', '201');
      await page.fill('#s-pass', USERS[201]);
      await save(page);
      await waitClosed(page);
      await page.waitForFunction(() => window.__toasts.length >= 2);
      assert.deepEqual(await page.evaluate(() => window.__toasts), [
        'Could not load account and settings.',
        'Settings could not be read; the old file was kept as settings.json.bad.2.',
      ]);
      await registered(page);
    });
  });

  it('reconnects only when the account changed, and stores the call settings', async () => {
    const replies = {
      'store_get:account': { value: { extension: '201', authUser: '', displayName: 'Zov Vod' } },
      'store_get:settings': { value: { pickupCode: '*8', voicemailCode: '*98', extra: 'kept in memory' } },
      network_config: networkConfig(),
    };
    await withPage({ replies, passwords: { [`201@${suite.pbx.domain}`]: USERS[201] } }, async (page) => {
      await registered(page);
      const reads = await accountReads(page);

      await page.click('#btn-settings');
      await waitOpen(page);
      assert.equal(await page.getAttribute('#s-pass', 'placeholder'), 'Unchanged');
      assert.equal(await page.textContent('#s-domain'), suite.pbx.domain);
      assert.deepEqual(
        [await page.inputValue('#s-ext'), await page.inputValue('#s-display'), await page.inputValue('#s-pickup'), await page.inputValue('#s-vm')],
        ['201', 'Zov Vod', '*8', '*98'],
      );
      await page.fill('#s-vm', ' ');
      await page.fill('#s-pickup', ' ');
      await page.fill('#s-recdir', ' /tmp/rec ');
      await page.check('#s-autorec');
      await save(page);
      await waitClosed(page);
      // A save that needs no reconnection asks nothing more of the account.
      assert.equal(await accountReads(page), reads);
      assert.equal((await calls(page, 'sip_password_set')).length, 0);
      const stored = (await stores(page, 'settings')).at(-1).args.value;
      assert.deepEqual(Object.keys(stored), SETTING_KEYS);
      assert.deepEqual(
        [stored.voicemailCode, stored.pickupCode, stored.recordDir, stored.autoRecord, stored.bringToFront],
        ['*97', '', '/tmp/rec', true, true],
      );

      const registers = suite.pbx.requests('REGISTER').length;
      await page.click('#btn-settings');
      await waitOpen(page);
      assert.equal(await page.inputValue('#s-vm'), '*97');
      await page.fill('#s-display', 'Zov');
      await save(page);
      await waitClosed(page);
      assert.equal(await accountReads(page), reads + 1);
      assert.deepEqual((await stores(page, 'account')).at(-1).args.value, { extension: '201', authUser: '', displayName: 'Zov' });
      await page.waitForFunction(() => document.getElementById('me-name').title === 'Zov', null, { timeout: WAIT_MS });
      await registered(page);
      assert.ok(suite.pbx.requests('REGISTER').length > registers, 'the phone registered again');
    });
  });

  it('shows Save as busy while the reconnection of the previous save runs', async () => {
    const replies = { network_config: networkConfig() };
    await withPage({ replies, passwords: { [`201@${suite.pbx.domain}`]: USERS[201] } }, async (page) => {
      await registered(page);
      // The next connection waits for the network configuration until the test lets it go.
      await page.evaluate(() => {
        window.__ipc.replies.network_config = { gate: 'reconnect' };
      });
      await page.click('#btn-settings');
      await waitOpen(page);
      await page.fill('#s-display', 'Another Name');
      await save(page);
      await waitClosed(page);
      await page.waitForFunction(() => window.__ipc.log.filter((e) => e.name === 'network_config').length === 2);

      await page.click('#btn-settings');
      await waitOpen(page);
      const button = () =>
        page.$eval('#settings-form button[type="submit"]', (b) => ({ disabled: b.disabled, text: b.textContent }));
      assert.deepEqual(await button(), { disabled: true, text: 'Saving…' });

      await page.evaluate((config) => window.__ipc.release('reconnect', config), networkConfig());
      await page.waitForFunction(() => !document.querySelector('#settings-form button[type="submit"]').disabled);
      assert.deepEqual(await button(), { disabled: false, text: 'Save' });
      await save(page);
      await waitClosed(page);
    });
  });

  it('finds a password already stored for a new extension', async () => {
    const replies = { 'store_get:account': { value: null }, network_config: networkConfig() };
    await withPage({ replies, passwords: { [`201@${suite.pbx.domain}`]: USERS[201] } }, async (page) => {
      await waitOpen(page);
      await page.fill('#s-ext', '201');
      await save(page);
      await waitClosed(page);
      assert.equal((await calls(page, 'sip_password_set')).length, 0);
      await registered(page);
    });
  });

  // Each case: what the native side refuses, and what must not have been written.
  const refusals = [
    ['network configuration', () => ({ network_config: { error: 'No network profile has been provisioned.' } }), 'No network profile has been provisioned.', ['sip_password_set', 'store_set']],
    ['password store', () => ({ network_config: networkConfig(), sip_password_set: { error: 'The credential store is locked.' } }), 'The credential store is locked.', ['store_set']],
    ['account store', () => ({ network_config: networkConfig(), store_set: { error: 'Cannot save account: disk full' } }), 'Cannot save account: disk full', []],
  ];
  for (const [what, refusal, text, unwritten] of refusals) {
    it(`shows a refused ${what} in the dialog and stays open`, async () => {
      await withPage({ replies: { 'store_get:account': { value: null }, ...refusal() } }, async (page) => {
        await waitOpen(page);
        const reads = await accountReads(page);
        await page.fill('#s-ext', '201');
        await page.fill('#s-pass', 'secret');
        await save(page);
        await page.waitForFunction((t) => document.getElementById('s-error').textContent === t, text);
        assert.equal(await dialogOpen(page), true);
        assert.equal(await page.inputValue('#s-ext'), '201');
        for (const name of unwritten) assert.deepEqual(await calls(page, name), [], `${name} must not run`);
        assert.equal(await accountReads(page), reads, 'no reconnection');
      });
    });
  }

  it('turns start at log-on on and off with its check box', async () => {
    const replies = {
      'store_get:account': { value: { extension: '201', authUser: '', displayName: '' } },
      network_config: networkConfig(),
    };
    await withPage({ replies, autostart: true, passwords: { [`201@${suite.pbx.domain}`]: USERS[201] } }, async (page) => {
      await registered(page);
      const changes = async () =>
        (await ipcLog(page)).filter((e) => e.name === 'plugin:autostart|enable' || e.name === 'plugin:autostart|disable').map((e) => e.name);

      await page.click('#btn-settings');
      await page.waitForFunction(() => document.getElementById('s-autostart').checked);
      await save(page);
      await waitClosed(page);
      assert.deepEqual(await changes(), []);

      await page.click('#btn-settings');
      await page.waitForFunction(() => document.getElementById('s-autostart').checked);
      await page.uncheck('#s-autostart');
      await save(page);
      await waitClosed(page);
      assert.deepEqual(await changes(), ['plugin:autostart|disable']);
      assert.equal(await page.evaluate(() => window.__native.autostart), false);

      await page.click('#btn-settings');
      await waitOpen(page);
      await page.waitForFunction(() => !document.getElementById('s-autostart').checked);
      await page.check('#s-autostart');
      await save(page);
      await waitClosed(page);
      assert.deepEqual(await changes(), ['plugin:autostart|disable', 'plugin:autostart|enable']);
    });
  });

  it('keeps a provisioned account out of the dialog and never reconnects for it', async () => {
    const account = { extension: '201', authUser: '', displayName: 'Zov Vod', provisioned: true };
    const replies = { 'store_get:account': { value: account }, network_config: networkConfig() };
    await withPage({ replies, passwords: { [`201@${suite.pbx.domain}`]: USERS[201] } }, async (page) => {
      await registered(page);
      const reads = await accountReads(page);
      await page.click('#btn-settings');
      await waitOpen(page);
      assert.equal(await page.isVisible('#s-account'), false);
      assert.deepEqual(
        await page.evaluate(() => ['s-ext', 's-pass', 's-display', 's-auth'].map((id) => document.getElementById(id).disabled)),
        [true, true, true, true],
      );
      await page.check('#s-ontop');
      await save(page);
      await waitClosed(page);
      assert.equal((await stores(page, 'account')).length, 0);
      assert.equal((await calls(page, 'sip_password_set')).length, 0);
      assert.equal(await accountReads(page), reads);
      assert.equal((await stores(page, 'settings')).at(-1).args.value.alwaysOnTop, true);
      assert.deepEqual((await calls(page, 'plugin:window|set_always_on_top')).at(-1).args, { label: 'main', value: true });
    });
  });

  it('hides the account group when the service provisions an account while the dialog is open', async () => {
    const replies = { 'store_get:account': { value: null }, network_config: networkConfig() };
    await withPage({ replies, passwords: { [`201@${suite.pbx.domain}`]: USERS[201] } }, async (page) => {
      await waitOpen(page);
      assert.equal(await page.isVisible('#s-account'), true);
      await page.check('#s-ontop');
      await page.evaluate(() => {
        window.__ipc.replies['store_get:account'] = {
          value: { extension: '201', authUser: '', displayName: 'Zov Vod', provisioned: true },
        };
        window.__ipc.emit('account-changed', null);
      });
      await page.waitForFunction(() => document.getElementById('s-account').hidden);
      assert.equal(await dialogOpen(page), true);
      assert.equal(await page.isChecked('#s-ontop'), true, 'what the user set stays');
      await registered(page);
      await save(page);
      await waitClosed(page);
      assert.equal((await stores(page, 'account')).length, 0);
      assert.equal((await stores(page, 'settings')).at(-1).args.value.alwaysOnTop, true);
    });
  });

  it('lists the devices with System default first and falls back to it for a device that is gone', async () => {
    const replies = { 'store_get:settings': { value: { micId: 'gone-mic' } } };
    await withPage({ replies }, async (page) => {
      await page.click('#btn-settings');
      await page.waitForFunction(() => document.getElementById('s-mic').options.length > 1);
      const mic = await page.$eval('#s-mic', (el) => ({ value: el.value, options: [...el.options].map((o) => [o.value, o.text]) }));
      assert.equal(mic.value, '');
      assert.deepEqual(mic.options[0], ['', 'System default']);
      assert.ok(!mic.options.some(([v]) => v === 'default' || v === 'communications'), 'no system aliases');
      await page.click('#s-cancel');
      await waitClosed(page);
      assert.equal((await stores(page, 'settings')).length, 0, 'Cancel stores nothing');
    });
  });

  it('keeps the chosen devices when the lists could not be filled before saving', async () => {
    const replies = {
      'store_get:account': { value: { extension: '201', authUser: '', displayName: '' } },
      'store_get:settings': { value: { micId: 'mic-x', speakerId: 'spk-x', ringerId: 'rng-x' } },
      network_config: networkConfig(),
    };
    // Listing the devices fails.
    const script = () => {
      navigator.mediaDevices.enumerateDevices = () => Promise.reject(new DOMException('busy', 'AbortError'));
    };
    await withPage({ replies, script, passwords: { [`201@${suite.pbx.domain}`]: USERS[201] } }, async (page) => {
      await registered(page);
      await page.click('#btn-settings');
      await waitOpen(page);
      await save(page);
      await waitClosed(page);
      const stored = (await stores(page, 'settings')).at(-1).args.value;
      assert.deepEqual([stored.micId, stored.speakerId, stored.ringerId], ['mic-x', 'spk-x', 'rng-x']);
    });
  });

  it('opens the typed or the default recordings folder, and toasts a failure', async () => {
    const folder = '/home/u/Documents/Corvanta Phone/Recordings';
    await withPage({ replies: { recordings_folder: { value: folder } } }, async (page) => {
      await page.click('#btn-settings');
      await page.waitForFunction((f) => document.getElementById('s-recdir').placeholder === f, folder);
      await page.click('#s-recopen');
      await page.fill('#s-recdir', ' /tmp/calls ');
      await page.click('#s-recopen');
      await page.waitForFunction(() => window.__ipc.log.filter((e) => e.name === 'open_recordings').length === 2);
      assert.deepEqual((await calls(page, 'open_recordings')).map((e) => e.args), [{ dir: null }, { dir: '/tmp/calls' }]);

      await page.evaluate(() => {
        window.__ipc.replies.open_recordings = { error: 'Cannot open /tmp/calls: permission denied' };
      });
      await page.click('#s-recopen');
      await page.waitForFunction(() => document.getElementById('toast').textContent === 'Cannot open /tmp/calls: permission denied');
    });
  });
});
