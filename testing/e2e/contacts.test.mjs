// Contacts in the real window: edits made offline reach the phone service once the device is
// provisioned, and contacts added on the service reach the page with "contacts-changed".
// The program's service address is the build default, http://localhost:4000, where the fake
// phone service listens for this test.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDisplay, makeHome, startProgram, connectPage, waitFor, writeProvisioning } from './lib/app.mjs';
import { startFakeService } from '../fake_service/fake_service.mjs';

const token = `e2e-contacts-${process.pid}`;
let display;
let service;
let unavailable = '';

before(async () => {
  display = await startDisplay();
  try {
    service = await startFakeService({ port: 4000, token });
  } catch (e) {
    unavailable = `port 4000 is not free for the fake phone service: ${e.message}`;
  }
});
after(async () => {
  await service?.stop();
  await display?.stop();
});

function fileText(dir, name) {
  return readFileSync(join(dir, name), 'utf8');
}

test('offline edits reach the service and service contacts reach the page', { timeout: 180000 }, async (t) => {
  if (unavailable) return t.skip(unavailable);
  const home = makeHome();
  const app = await startProgram({ home, display: display.display });
  try {
    const page = await connectPage(app);
    const saved = await page.invoke('contacts_save', { name: '  Zoë "Z"  ', number: ' 201 ', blf: true });
    assert.equal(saved.ok, true, saved.error);
    const zoe = saved.value;
    assert.match(zoe.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual(zoe, { id: zoe.id, name: 'Zoë "Z"', number: '201', blf: true });
    // Members reach the page in the documented order, not sorted.
    const zoeText = `{"id":"${zoe.id}","name":"Zoë \\"Z\\"","number":"201","blf":true}`;
    assert.equal(await page.invokeText('contacts_list'), `[${zoeText}]`);
    assert.equal(await page.invokeText('contacts_sync'), `{"contacts":[${zoeText}],"online":false,"changed":false}`);
    assert.deepEqual(await page.invoke('contacts_sync'), {
      ok: true,
      value: { contacts: [zoe], online: false, changed: false },
    });
    assert.deepEqual(await service.control('GET', '/_control/requests'), []);

    await page.evaluate(`(window.__contactEvents = [],
      window.__CORVANTA_IPC__.listen('contacts-changed', (list) => window.__contactEvents.push(JSON.stringify(list))), true)`);
    writeProvisioning(home.dataDir, {
      network_profile: { mode: 'direct', sip_domain: 'contacts.example', wss_url: 'wss://pbx.example/ws' },
      service_token: token,
    });
    // Once provisioned, a synchronisation (here the page's own, as on a window focus) uploads the
    // contact made offline.
    await waitFor(
      'an online synchronisation',
      async () => (await page.invoke('contacts_sync')).value?.online,
      { timeout: 60000, interval: 500 },
    ).catch((e) => {
      throw new Error(`${e.message}\n${app.out.stdout}`);
    });
    const onService = (await service.control('GET', '/_control/contacts')).find((c) => c.id === zoe.id);
    assert.equal(onService.name, 'Zoë "Z"');
    assert.equal(onService.number, '201');
    await waitFor('the queue to drain', () => fileText(home.dataDir, 'contacts.pending.json') === '[]');
    assert.equal(fileText(home.dataDir, 'contacts.synced.v2'), '1');

    // A contact added on the service comes to the page.
    const adam = { id: 'adam-0001', name: 'adam', number: '202', blf: false };
    const current = await service.control('GET', '/_control/contacts');
    await service.control('PUT', '/_control/contacts', [...current, { ...adam, updated_at: 5 }]);
    const synced = await page.invoke('contacts_sync');
    assert.deepEqual(synced, { ok: true, value: { contacts: [adam, zoe], online: true, changed: true } });
    await waitFor('contacts-changed on the page', () => page.evaluate('window.__contactEvents.length >= 1'));
    const events = await page.evaluate('window.__contactEvents');
    assert.deepEqual(JSON.parse(events.at(-1)), [adam, zoe]);
    assert.equal(events.at(-1), `[{"id":"adam-0001","name":"adam","number":"202","blf":false},${zoeText}]`);

    assert.equal(
      fileText(home.dataDir, 'contacts.json'),
      '[\n' +
        '  {\n    "id": "adam-0001",\n    "name": "adam",\n    "number": "202",\n    "blf": false\n  },\n' +
        `  {\n    "id": "${zoe.id}",\n    "name": "Zoë \\"Z\\"",\n    "number": "201",\n    "blf": true\n  }\n` +
        ']',
    );
    assert.equal(fileText(home.dataDir, 'contacts.pending.json'), '[]');

    // Every request carried the token; no log line shows it.
    for (const r of await service.control('GET', '/_control/requests')) {
      assert.ok(r.headers.some(([k, v]) => k === 'Authorization' && v === `Bearer ${token}`), r.target);
    }
    assert.ok(!app.out.stdout.includes(token));
  } finally {
    await app.stop();
    home.cleanup();
  }
});
