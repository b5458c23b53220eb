// provisioning.json while the program runs: the account, the keyring and network_config follow
// it, and the page hears "account-changed".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { startDisplay, makeHome, startProgram, connectPage, waitFor, writeProvisioning, readJson } from './lib/app.mjs';
import { startPbx } from '../kamailio/pbx.mjs';
import { openFarEnd } from '../sip-far-end/browser.mjs';

let display;
before(async () => {
  display = await startDisplay();
});
after(async () => {
  await display?.stop();
});

function filesUnder(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    const st = statSync(p);
    if (st.isDirectory()) out.push(...filesUnder(p));
    else if (st.isFile()) out.push(p);
  }
  return out;
}

test('a provisioning change reaches the page as account-changed', { timeout: 120000 }, async () => {
  const home = makeHome();
  const domain = `e2e-${process.pid}.example`;
  const password = `pw-${process.pid}-${Date.now()}`;
  const app = await startProgram({ home, display: display.display });
  try {
    const page = await connectPage(app);
    assert.deepEqual(await page.invoke('network_config'), {
      ok: false,
      error: 'This device is not set up for the phone service yet. Sign in again or contact your administrator.',
    });
    await page.evaluate(`(window.__accountChanged = 0,
      window.__CORVANTA_IPC__.listen('account-changed', () => { window.__accountChanged += 1; }), true)`);

    writeProvisioning(home.dataDir, {
      network_profile: { mode: 'direct', sip_domain: domain, wss_url: 'wss://pbx.example/ws' },
      service_token: 'e2e-token-secret',
      account: { extension: '201', display_name: 'Front Desk', password },
    });
    await waitFor('account-changed on the page', () => page.evaluate('window.__accountChanged >= 1'), {
      timeout: 30000,
    }).catch((e) => {
      throw new Error(`${e.message}\n${app.out.stdout}`);
    });

    const account = readJson(join(home.dataDir, 'account.json'));
    assert.deepEqual(account, { authUser: '', displayName: 'Front Desk', extension: '201', provisioned: true });
    assert.deepEqual(await page.invoke('store_get', { name: 'account' }), { ok: true, value: account });
    assert.deepEqual(await page.invoke('sip_password_get', { account: `201@${domain}` }), { ok: true, value: password });
    assert.deepEqual(await page.invoke('network_config'), {
      ok: true,
      value: {
        mode: 'direct',
        sip_domain: domain,
        wss_url: 'wss://pbx.example/ws',
        ice_servers: [{ urls: ['stun:stun.l.google.com:19302'] }],
        relay_only: false,
      },
    });
    // Members reach the page in the documented order, not sorted.
    assert.equal(
      await page.invokeText('network_config'),
      `{"mode":"direct","sip_domain":"${domain}","wss_url":"wss://pbx.example/ws",` +
        '"ice_servers":[{"urls":["stun:stun.l.google.com:19302"]}],"relay_only":false}',
    );
    // The password is in the keyring only: the data folder holds it in no file but the input.
    for (const f of filesUnder(home.home)) {
      if (f.endsWith('provisioning.json')) continue;
      assert.ok(!readFileSync(f).includes(password), `password found in ${f}`);
    }
    assert.ok(!app.out.stdout.includes('e2e-token-secret') && !app.out.stdout.includes(password));

    // Withdrawn: the provisioned account goes, and the page hears of it again.
    writeProvisioning(home.dataDir, { network_profile: null, service_token: null, account: null });
    await waitFor('a second account-changed', () => page.evaluate('window.__accountChanged >= 2'), {
      timeout: 30000,
    });
    assert.equal(existsSync(join(home.dataDir, 'account.json')), false);
    assert.deepEqual(await page.invoke('sip_password_get', { account: `201@${domain}` }), { ok: true, value: null });
  } finally {
    await app.stop();
    home.cleanup();
  }
});

// The service withdraws the account while the program is registered with it: the program must
// sign off at the PBX, or calls to the extension would still ring on a desk it no longer serves.
test('a withdrawn account unregisters: its calls no longer reach the program', { timeout: 240000 }, async () => {
  const users = { 201: 'secret201', 202: 'secret202' };
  const pbx = await startPbx({ users });
  const home = makeHome();
  let far;
  let app;
  const pill = (page) => page.evaluate(`document.querySelector('#reg-pill span')?.textContent ?? ''`);
  const farState = () => far.page.evaluate(() => ({ ...window.farEnd.state }));
  try {
    far = await openFarEnd({ register: { pbx, extension: '202', password: users[202] } });
    const profile = { mode: 'direct', sip_domain: pbx.domain, wss_url: pbx.wsUrl, ice_servers: [] };
    writeProvisioning(home.dataDir, {
      network_profile: profile,
      service_token: 'e2e-token',
      account: { extension: '201', display_name: 'Front Desk', password: users[201] },
    });
    app = await startProgram({ home, display: display.display });
    const page = await connectPage(app);
    await waitFor('the pill to read Ready', async () => (await pill(page)) === 'Ready', { timeout: 60000 });

    // While registered, a call to 201 rings in the program.
    await far.page.evaluate((t) => window.farEnd.call(t), `sip:201@${pbx.domain}`);
    await waitFor('the call from 202 to ring', async () => /^Incoming call from 202$/.test(await pill(page)));
    await far.page.evaluate(() => window.farEnd.hangup());
    await waitFor('the ringing to end', async () => (await far.page.evaluate(() => window.farEnd.sessionState())) === null);

    writeProvisioning(home.dataDir, { network_profile: profile, service_token: 'e2e-token', account: null });
    await waitFor('the pill to read "Offline: No account"', async () => (await pill(page)) === 'Offline: No account', {
      timeout: 30000,
    });
    const unregister = await waitFor(
      'the un-REGISTER at the PBX',
      () => pbx.requests('REGISTER').find((m) => m.header('authorization') && /expires=0/.test(m.header('contact') ?? '')),
      { timeout: 30000 },
    );
    assert.match(unregister.header('contact'), /^<sip:201@[^>]*>;expires=0$/);

    // The PBX no longer knows where 201 is: the call is refused there and never reaches the program.
    await far.page.evaluate((t) => window.farEnd.call(t), `sip:201@${pbx.domain}`);
    await waitFor('the PBX to refuse the call to 201', async () => (await farState()).lastEndCode !== null, { timeout: 30000 });
    assert.equal((await farState()).lastEndCode, 404);
    assert.equal(await pill(page), 'Offline: No account');
  } finally {
    await app?.stop();
    await far?.close().catch(() => {});
    await pbx.close().catch(() => {});
    home.cleanup();
  }
});

test('the stores and the password commands answer the page', async () => {
  const home = makeHome();
  const app = await startProgram({ home, display: display.display });
  try {
    const page = await connectPage(app);
    assert.deepEqual(await page.invoke('store_get', { name: 'settings' }), { ok: true, value: null });
    assert.deepEqual(await page.invoke('store_set', { name: 'settings', value: { b: 1, a: 'é' } }), {
      ok: true,
      value: null,
    });
    assert.equal(readFileSync(join(home.dataDir, 'settings.json'), 'utf8'), '{\n  "a": "é",\n  "b": 1\n}');
    assert.deepEqual(await page.invoke('store_get', { name: 'Account' }), { ok: false, error: 'unknown store Account' });
    // Arguments nested deeper than a stored document may be are refused whole; nothing is written.
    const deep = JSON.parse('['.repeat(200) + ']'.repeat(200));
    assert.deepEqual(await page.invoke('store_set', { name: 'calls', value: deep }), {
      ok: false,
      error: 'invalid args for command `store_set`: nested deeper than 128 levels',
    });
    assert.equal(existsSync(join(home.dataDir, 'calls.json')), false);
    const acct = `e2e-${process.pid}@pbx.example`;
    assert.deepEqual(await page.invoke('sip_password_set', { account: acct, password: ' p ' }), { ok: true, value: null });
    assert.deepEqual(await page.invoke('sip_password_get', { account: acct }), { ok: true, value: ' p ' });
    assert.deepEqual(await page.invoke('sip_password_set', { account: acct }), { ok: true, value: null });
    assert.deepEqual(await page.invoke('sip_password_get', { account: acct }), { ok: true, value: null });
  } finally {
    await app.stop();
    home.cleanup();
  }
});
