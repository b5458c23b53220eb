// Starts of the real program as a user meets them: provisioned on its first start, with a damaged
// or an older account on disk, with a keyring that unlocks late, and by a link that comes before
// the phone is connected. The phone the user sees is signed in with the provisioned account from
// the first REGISTER, with no settings dialog over it and no toast about a file that the
// provisioned account replaced; a link's call is placed once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { START_MS, connectPage, makeHome, startDisplay, startProgram, writeProvisioning } from './lib/app.mjs';
import { openDialogs, pressKeyOn, text, waitForReadyPhone } from './lib/call.mjs';
import { startSlowKeyringBus } from './lib/desktop.mjs';
import { startPbx } from '../kamailio/pbx.mjs';
import { waitFor, within } from '../lib/proc.mjs';
import { openFarEnd } from '../sip-far-end/browser.mjs';

const USERS = { 201: 'secret201', 202: 'secret202', 203: 'secret203' };
let display;
let pbx;
// 203 rings and never answers: a call to it stays up until the test ends it.
let far203;

before(async () => {
  display = await startDisplay();
  pbx = await startPbx({ users: USERS });
  far203 = await openFarEnd({ register: { pbx, extension: '203', password: USERS[203], autoAnswer: false } });
});

after(async () => {
  await far203?.close().catch(() => {});
  await pbx?.close().catch(() => {});
  await display?.stop();
});

const provisioning = (extension) => ({
  network_profile: { mode: 'direct', sip_domain: pbx.domain, wss_url: pbx.wsUrl, ice_servers: [] },
  service_token: 'e2e-token',
  account: { extension, display_name: 'Front Desk', password: USERS[extension] },
});

// The user part of a SIP header's address.
const userOf = (header) => /sip:([^@>;]+)@/.exec(header ?? '')?.[1] ?? null;

// What the PBX heard since `from` (an index into its messages): REGISTERs by extension, whether
// any of them signed off, and the new calls (INVITEs without a tag in To) by callee.
function heardSince(from) {
  const messages = pbx.messages.slice(from);
  const registers = messages.filter((m) => m.method === 'REGISTER');
  return {
    // Sign-ins only: a program stopped just before may still sign off.
    registeredAs: [...new Set(registers.filter((m) => !/expires=0/.test(m.header('contact') ?? '')).map((m) => userOf(m.header('from'))))],
    // Each sign-in starts with a REGISTER that carries no credentials yet.
    signIns: registers.filter((m) => !m.header('authorization')).length,
    signOffs: registers.filter((m) => /expires=0/.test(m.header('contact') ?? '')).length,
    // One per call: an INVITE the PBX challenged comes again with credentials in the same call.
    calls: [...new Map(messages.filter((m) => m.method === 'INVITE' && !/;tag=/.test(m.header('to') ?? '')).map((m) => [m.header('call-id'), userOf(m.header('to'))])).values()],
    cancels: messages.filter((m) => m.method === 'CANCEL').length,
  };
}

function start(home, bus, args = []) {
  return startProgram({ home, display: display.display, args, env: { ...bus.env, CORVANTA_LOG: 'info,quellion_lib::shell=debug' } });
}

// Ends the call the window shows (ringing out to 203) and waits until 203 has none.
// Waits for the link's call to ring at 203; a failure names what the phone shows instead.
async function ringsAt203(page) {
  await waitFor(async () => (await far203.page.evaluate(() => window.farEnd.sessionState())) === 'Initial', {
    timeoutMs: 2 * START_MS,
    what: 'the call to 203 to ring there',
  }).catch(async (error) => {
    throw new Error(`${error.message}; the toast reads "${await text(page, '#toast')}", the pill "${await text(page, '#reg-pill span')}"`);
  });
}

async function endCallTo203(page) {
  await page.evaluate(`document.getElementById('call-view').hidden || document.getElementById('btn-call').click()`);
  await waitFor(async () => (await far203.page.evaluate(() => window.farEnd.sessionState())) === null, {
    what: '203 to have no call',
  });
}

const DAMAGED_ACCOUNT = '{\n  "authUser": "",\n  "extension": "20';

// A provisioning document on disk at the first start: the page reads the provisioned account
// from its first look. Had it found none, it would have shown "No account" and opened the settings
// dialog, which stays open (modal, over the phone) until the user closes it. A keyring that answers
// late holds back the provisioning's password and, with it, the account file.
const FIRST_STARTS = [
  { name: 'fresh', keyringDelayMs: 0 },
  { name: 'fresh, again', keyringDelayMs: 0 },
  { name: 'fresh, the keyring 3 s late', keyringDelayMs: 3000 },
  { name: 'over a damaged account file, the keyring 3 s late', keyringDelayMs: 3000, account: DAMAGED_ACCOUNT },
  {
    name: 'over the withdrawn provisioned 201, now 202, the keyring 3 s late',
    keyringDelayMs: 3000,
    account: JSON.stringify({ authUser: '', displayName: 'Front Desk', extension: '201', provisioned: true }, null, 2),
    provisioned: '202',
  },
];

test('a provisioned start shows the phone signed in with the provisioned account, no dialog over it', { timeout: 400_000 }, async () => {
  const outcomes = [];
  for (const row of FIRST_STARTS) {
    const home = makeHome();
    const extension = row.provisioned ?? '201';
    writeProvisioning(home.dataDir, provisioning(extension));
    if (row.account) writeFileSync(join(home.dataDir, 'account.json'), row.account);
    const bus = await startSlowKeyringBus(home, row.keyringDelayMs);
    const from = pbx.messages.length;
    const app = await start(home, bus);
    try {
      const page = await connectPage(app);
      const ready = await waitForReadyPhone(page).then(
        () => 'Ready',
        (error) => error.message,
      );
      // The last toast the page showed, if any (its text stays in the element once hidden).
      const toast = await text(page, '#toast');
      await waitFor(() => pbx.messages.slice(from).some((m) => m.method === 'REGISTER' && m.header('authorization')), {
        what: 'the authenticated REGISTER at the PBX',
      }).catch(() => {});
      const heard = heardSince(from);
      outcomes.push({ row: row.name, ready, dialogs: await openDialogs(page), toast, registeredAs: heard.registeredAs });
    } finally {
      await app.stop();
      await bus.stop();
      home.cleanup();
    }
  }
  assert.deepEqual(
    outcomes,
    FIRST_STARTS.map((row) => ({ row: row.name, ready: 'Ready', dialogs: [], toast: '', registeredAs: [row.provisioned ?? '201'] })),
  );
});

// The instance's socket: a later start hands its arguments over there once it exists.
const instanceSocket = (home) => join(home.env.XDG_RUNTIME_DIR, 'com.corvanta.phone', 'instance.sock');

test('a link handed over while the phone is still starting places its call once', { timeout: 240_000 }, async () => {
  const home = makeHome();
  writeProvisioning(home.dataDir, provisioning('201'));
  const bus = await startSlowKeyringBus(home, 0);
  const from = pbx.messages.length;
  const app = await start(home, bus);
  let second;
  try {
    await waitFor(() => existsSync(instanceSocket(home)), { timeoutMs: START_MS, what: 'the running instance to listen' });
    await new Promise((resolve) => setTimeout(resolve, 200));
    second = await startProgram({ home, display: display.display, args: ['tel:203'], debug: false, env: bus.env });
    const { code } = await within(second.exited, START_MS, 'the second start to end');
    assert.equal(code, 0, second.out.stderr);
    const page = await connectPage(app);
    await ringsAt203(page);
    assert.deepEqual(heardSince(from).calls, ['203']);
    assert.notEqual(await text(page, '#toast'), 'Not connected.');
    await endCallTo203(page);
  } finally {
    await second?.stop();
    await app.stop();
    await bus.stop();
    home.cleanup();
  }
});

// The provisioning source's first look at an unchanged document must not tell the page that the
// account changed: a late look (the keyring unlocks 4 s late) would connect the phone a second
// time and cancel the call the link placed.
test('a start by a link with a stored account and a late keyring signs in once and keeps the call', { timeout: 300_000 }, async () => {
  const home = makeHome();
  writeProvisioning(home.dataDir, provisioning('201'));
  let bus = await startSlowKeyringBus(home, 0);
  let app = await start(home, bus);
  try {
    // The first start stores the account and its password.
    await waitForReadyPhone(await connectPage(app));
    await app.stop();
    await bus.stop();

    bus = await startSlowKeyringBus(home, 4000);
    const from = pbx.messages.length;
    app = await start(home, bus, ['tel:203']);
    const page = await connectPage(app);
    await ringsAt203(page);
    await waitFor(async () => /^(Calling|Ringing) 203$/.test(await text(page, '#reg-pill span')), { what: 'the pill to show the call' });
    // Time for a second connection, had one been asked for, to reach the PBX.
    await new Promise((resolve) => setTimeout(resolve, 2000));
    const heard = heardSince(from);
    const calls = existsSync(join(home.dataDir, 'calls.json')) ? JSON.parse(readFileSync(join(home.dataDir, 'calls.json'), 'utf8')) : [];
    assert.deepEqual(
      { signIns: heard.signIns, signOffs: heard.signOffs, calls: heard.calls, cancels: heard.cancels, cancelled: calls.filter((c) => c.result === 'cancelled') },
      { signIns: 1, signOffs: 0, calls: ['203'], cancels: 0, cancelled: [] },
    );
    assert.equal(await far203.page.evaluate(() => window.farEnd.sessionState()), 'Initial');
    await endCallTo203(page);
  } finally {
    await app.stop();
    await bus.stop();
    home.cleanup();
  }
});

// An account file that cannot be read is set aside by the store as it is read, and the settings
// dialog that opens names the copy. Cancelled (Escape, or Cancel), the dialog stores nothing, and
// the next start names the copy again, until the user saves an account.
test('the dialog for an unreadable account stores nothing when cancelled and names the kept copy again', { timeout: 240_000 }, async () => {
  const home = makeHome();
  const account = join(home.dataDir, 'account.json');
  const kept = 'The account could not be read; the old file was kept as account.json.bad.';
  const bus = await startSlowKeyringBus(home, 0);
  mkdirSync(home.dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(account, DAMAGED_ACCOUNT);
  const seen = [];
  try {
    for (const close of ['Escape', 'Cancel']) {
      const app = await start(home, bus);
      try {
        const page = await connectPage(app);
        await waitFor(async () => (await openDialogs(page)).includes('settings-dialog'), { timeoutMs: START_MS, what: 'the settings dialog' });
        await waitFor(async () => (await text(page, '#s-error')) !== '', { what: 'the dialog to say what it found' }).catch(() => {});
        const said = await text(page, '#s-error');
        if (close === 'Escape') await pressKeyOn(page, '#s-ext', 'Escape');
        else await pressKeyOn(page, '#s-cancel', 'Enter');
        await waitFor(async () => (await openDialogs(page)).length === 0, { what: `the dialog to close by ${close}` });
        // A late write would come within the page's next turn; the store command answers at once.
        await page.evaluate('new Promise((resolve) => setTimeout(resolve, 500))');
        seen.push({ close, said, stored: existsSync(account) ? readFileSync(account, 'utf8') : null, copy: readFileSync(`${account}.bad`, 'utf8') });
      } finally {
        await app.stop();
      }
    }
    assert.deepEqual(seen, [
      { close: 'Escape', said: kept, stored: null, copy: DAMAGED_ACCOUNT },
      { close: 'Cancel', said: kept, stored: null, copy: DAMAGED_ACCOUNT },
    ]);
    assert.equal(existsSync(`${account}.bad.2`), false, 'kept once');
  } finally {
    await bus.stop();
    home.cleanup();
  }
});
