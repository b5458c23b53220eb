// The real program under Xvfb, provisioned in direct mode against the test PBX: it registers
// by itself, places a call that the far end answers and hears, hangs up from the main button
// and keeps the call in recent calls.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { connectPage, makeHome, startDisplay, startProgram, writeProvisioning } from './lib/app.mjs';
import { startPbx } from '../kamailio/pbx.mjs';
import { waitFor } from '../lib/proc.mjs';
import { amplitudeAt, parseWav } from '../lib/wav.mjs';
import { makeToneWav, openFarEnd } from '../sip-far-end/browser.mjs';

const PHONE_HZ = 600;
const FAR_HZ = 1000;
const USERS = { 201: 'secret201', 202: 'secret202' };

let pbx;
let far;
let display;
let home;
let app;
let page;

const text = (selector) => page.evaluate(`document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);

describe('the program against the test PBX', { timeout: 240_000 }, () => {
  before(async () => {
    pbx = await startPbx({ users: USERS });
    far = await openFarEnd({ toneHz: FAR_HZ });
    assert.equal(
      await far.page.evaluate((o) => window.farEnd.start(o), {
        wsUrl: pbx.wsUrl,
        domain: pbx.domain,
        extension: '202',
        password: USERS[202],
        autoAnswer: true,
      }),
      true,
    );
    home = makeHome();
    writeProvisioning(home.dataDir, {
      network_profile: { mode: 'direct', sip_domain: pbx.domain, wss_url: pbx.wsUrl, ice_servers: [] },
      service_token: 'e2e-token',
      account: { extension: '201', display_name: 'Zov Vod', password: USERS[201] },
    });
    const wav = makeToneWav(home.home, PHONE_HZ);
    display = await startDisplay();
    app = await startProgram({
      home,
      display: display.display,
      chromiumFlags: [
        '--allow-loopback-in-peer-connection',
        '--disable-features=WebRtcHideLocalIpsWithMdns',
        `--use-file-for-fake-audio-capture=${wav}`,
      ].join(' '),
    });
    page = await connectPage(app);
  });

  after(async () => {
    await app?.stop().catch(() => {});
    await display?.stop().catch(() => {});
    await far?.close().catch(() => {});
    await pbx?.close().catch(() => {});
    home?.cleanup();
  });

  test('registers by itself and shows Ready with the account', async () => {
    await waitFor(async () => (await text('#reg-pill span')) === 'Ready', {
      timeoutMs: 30_000,
      what: `the pill to read Ready (it reads ${await text('#reg-pill span')})`,
    });
    assert.equal(await page.evaluate(`document.getElementById('reg-pill').className`), 'status registered');
    assert.equal(await text('#me-name'), 'Zov');
    assert.equal(await text('#me-ext'), 'Extension 201');
    const reg = pbx.requests('REGISTER').filter((m) => m.header('authorization')).at(-1);
    assert.equal(reg.header('contact'), '<sip:201@192.168.255.254;transport=ws>;expires=300');
    assert.equal(reg.header('user-agent'), 'Corvanta Desktop App (Linux) 0.4.0');
  });

  test('a call from the main button is answered, heard, hung up and kept in recent calls', async () => {
    await page.evaluate(`(() => { const f = document.getElementById('number'); f.value = '202'; document.getElementById('btn-call').click(); })()`);
    await waitFor(async () => /^0:\d\d$/.test((await text('#call-state')) ?? ''), {
      timeoutMs: 20_000,
      what: 'the call screen to show a running call',
    });
    assert.match(await text('#reg-pill span'), /^On call with 202$/);
    await waitFor(
      async () => {
        const h = await far.page.evaluate((f) => window.farEnd.hearing(f), PHONE_HZ);
        return h && Math.abs(h.peakHz - PHONE_HZ) < 30 && h.peakDb > -60;
      },
      { timeoutMs: 15_000, what: "the far end to hear the program's microphone" },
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
  });

  test('the record button saves the call as a WAV with the far end in it', async () => {
    await page.evaluate(`(() => { const f = document.getElementById('number'); f.value = '202'; document.getElementById('btn-call').click(); })()`);
    await waitFor(async () => /^0:\d\d$/.test((await text('#call-state')) ?? ''), {
      timeoutMs: 20_000,
      what: 'the call screen to show a running call',
    });
    await waitFor(
      async () => {
        const h = await far.page.evaluate((f) => window.farEnd.hearing(f), PHONE_HZ);
        return h && h.nearDb > -60;
      },
      { timeoutMs: 15_000, what: 'audio both ways' },
    );
    const record = `document.querySelector('#call-controls button[data-act="record"]')`;
    await page.evaluate(`${record}.click()`);
    await waitFor(async () => (await page.evaluate(`!document.getElementById('rec-indicator').hidden`)) === true, {
      what: 'the recording indicator',
    });
    assert.equal(await text('#call-controls button[data-act="record"] span'), 'Stop rec.');
    const seconds = async () => Number(/:(\d\d)$/.exec((await text('#call-state')) ?? '')?.[1] ?? 0);
    const from = await seconds();
    await waitFor(async () => (await seconds()) >= from + 3, { timeoutMs: 10_000, what: 'three seconds of call' });
    await page.evaluate(`${record}.click()`);
    const saved = await waitFor(
      async () => {
        const toast = await text('#toast');
        return toast?.startsWith('Recording saved: ') ? toast.slice('Recording saved: '.length) : null;
      },
      { timeoutMs: 15_000, what: 'the saved recording' },
    );
    assert.equal(await page.evaluate(`document.getElementById('rec-indicator').hidden`), true);
    assert.match(path.basename(saved), /^\d{4}-\d\d-\d\d \d{6} 202\.wav$/);
    const { header, samples } = parseWav(fs.readFileSync(saved));
    assert.deepEqual([header.rate, header.channels, header.bits, header.dataSize], [16000, 1, 16, samples.length * 2]);
    assert.ok(samples.length >= 2 * 16000, `at least two seconds recorded (${samples.length} samples)`);
    const tail = samples.subarray(samples.length - 16000);
    const farTone = amplitudeAt(tail, FAR_HZ);
    const noise = amplitudeAt(tail, 1730);
    assert.ok(farTone > 1000 && farTone > 20 * noise, `the far end's tone is in the file (${farTone}, noise ${noise})`);
    await page.evaluate(`document.getElementById('btn-call').click()`);
    await waitFor(async () => (await text('#reg-pill span'))?.startsWith('Call with 202 ended'), { what: 'the end summary' });
  });
});
