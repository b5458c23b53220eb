// provisioning.json while the program runs: the account, the keyring and network_config follow
// it, and the page hears "account-changed".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { startDisplay, makeHome, startProgram, connectPage, waitFor, writeProvisioning, readJson } from './lib/app.mjs';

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
