// The real program under Xvfb, provisioned in tunnel mode: its page reaches the PBX and the TURN
// server only through the program's two loopback relays, which carry every connection over an
// authenticated WebSocket to a test gateway that passes SIP on to Kamailio and TURN bytes on to
// coturn. A call to the far end is heard both ways with its media relayed through TURN; a SIP
// connection that the gateway ends is made again through a new relay; a gateway that goes away
// and comes back on its port is signed in through at the first reconnect after its return; a
// gateway that goes silent (no close, nothing answered) is noticed and the program reconnects
// once it answers again; a program with the wrong service token is refused by the gateway and
// never signs in.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { connectPage, makeHome, startDisplay, writeProvisioning } from './lib/app.mjs';
import { dialFromWindow, recordRunningCall, startTonedProgram, text } from './lib/call.mjs';
import { startTurn } from '../coturn/turn.mjs';
import { startGateway } from '../gateway/gateway.mjs';
import { startPbx } from '../kamailio/pbx.mjs';
import { WAIT_MS, waitFor } from '../lib/proc.mjs';
import { openFarEnd } from '../sip-far-end/browser.mjs';

const PHONE_HZ = 600;
const FAR_HZ = 1000;
const USERS = { 201: 'secret201', 202: 'secret202', 203: 'secret203' };
const TOKEN = 'tunnel-e2e-token';

let pbx;
let turn;
let gateway;
let far;
let display;
const homes = [];
const apps = [];
let page;
let refused;

// A profile in tunnel mode: the gateway is the way in; the PBX's own address is never used by
// the page. The TURN entry is only a credential to the page, which reaches it through its relay.
function provision(home, extension, token) {
  writeProvisioning(home.dataDir, {
    network_profile: {
      mode: 'tunnel',
      sip_domain: pbx.domain,
      wss_url: 'wss://pbx.invalid/ws',
      gateway_url: `${gateway.url}/`,
      ice_servers: [{ urls: ['stun:stun.invalid:3478'] }, turn.iceServer(['udp', 'tcp'])],
    },
    service_token: token,
    account: { extension, display_name: 'Zov Vod', password: USERS[extension] },
  });
}

async function launch(extension, token) {
  const home = makeHome();
  homes.push(home);
  provision(home, extension, token);
  const app = await startTonedProgram({ home, display: display.display, toneHz: PHONE_HZ });
  apps.push(app);
  return connectPage(app);
}

const sipConnections = (authorized) =>
  gateway.connections.filter((c) => c.path === '/t/sip' && c.authorized === authorized);

const startOurGateway = (port) =>
  startGateway({ token: TOKEN, sipUrl: pbx.wsUrl, turn: { host: '127.0.0.1', port: turn.port }, port });

const pillText = () => text(page, '#reg-pill span');

async function waitForReady(what, timeoutMs = 2 * WAIT_MS) {
  await waitFor(async () => (await pillText()) === 'Ready', {
    timeoutMs,
    what: `${what} (the pill reads ${await pillText()})`,
  });
}

// Records every text and class the pill shows from now on, in window.__pills.
async function watchPill() {
  await page.evaluate(`(() => {
    const pill = document.getElementById('reg-pill');
    const seen = (window.__pills = [pill.className + ' | ' + pill.textContent.trim()]);
    window.__pillObserver?.disconnect();
    window.__pillObserver = new MutationObserver(() => seen.push(pill.className + ' | ' + pill.textContent.trim()));
    window.__pillObserver.observe(pill, { subtree: true, childList: true, characterData: true, attributes: true });
  })()`);
}

// The program's log lines of relays that ended with an error, from `from` on.
const endedRelays = (from = 0) =>
  (apps[0].out.stdout + apps[0].out.stderr).split('\n').filter((l) => l.includes('tunnel connection ended: ')).slice(from);

// The running call: heard on both sides, its media relayed by coturn through the TURN relay
// and the gateway's /t/turn.
async function checkCall(turnFrom, logFrom) {
  assert.equal(await text(page, '#reg-pill span'), 'On call with 202');

  await waitFor(
    async () => {
      const h = await far.page.evaluate((f) => window.farEnd.hearing(f), PHONE_HZ);
      return h && Math.abs(h.peakHz - PHONE_HZ) < 30 && h.peakDb > -60;
    },
    { what: "the far end to hear the program's microphone" },
  );

  // The window's connection details name the route the call's media took.
  await page.evaluate(`document.getElementById('call-quality').click()`);
  const rows = await waitFor(
    async () => {
      const r = await page.evaluate(
        `[...document.querySelectorAll('#conn-info dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])`,
      );
      // Until the statistics report a selected pair the route reads "Connecting".
      const shown = Object.fromEntries(r ?? []);
      return shown.Route && shown.Route !== 'Connecting' ? shown : null;
    },
    { what: 'the connection details to name a route' },
  );
  assert.equal(rows['Network mode'], 'Tunnel');
  assert.equal(rows.Route, 'Relayed (TURN over TCP)');
  await page.evaluate(`document.getElementById('conn-close').click()`);

  // The TURN client's bytes went through an authenticated /t/turn connection, and coturn made
  // the allocation for the profile's credential.
  const turnConnections = gateway.connections.slice(turnFrom).filter((c) => c.path === '/t/turn');
  assert.ok(turnConnections.length > 0, 'the gateway carried a TURN connection');
  assert.ok(turnConnections.every((c) => c.authorized && c.status === 101 && c.protocol === null));
  assert.ok(turnConnections.some((c) => c.bytesUp > 0 && c.bytesDown > 0));
  // (coturn's log lines may reach this process a little after the media flows.)
  const allocated = `user <${turn.username}>: incoming packet ALLOCATE processed, success`;
  const log = await waitFor(() => {
    const l = turn.log.slice(logFrom).join('\n');
    return l.includes(allocated) ? l : null;
  }, { what: "coturn's log of the allocation" }).catch(() => turn.log.slice(logFrom).join('\n'));
  assert.ok(log.includes(allocated), log);

  const heard = await recordRunningCall(page, { hz: FAR_HZ, seconds: 2 });
  assert.ok(heard.samples.length >= 16000, `a second or more recorded (${heard.samples.length} samples)`);
  assert.ok(heard.tone > 1000 && heard.tone > 20 * heard.noise, `the far end's tone is heard (${heard.tone}, noise ${heard.noise})`);
}

describe('a call through the tunnel relays', { timeout: 600_000 }, () => {
  before(async () => {
    const servers = Promise.all([startPbx({ users: USERS }).then((p) => (pbx = p)), startTurn().then((t) => (turn = t))]).then(async () => {
      gateway = await startOurGateway();
    });
    const screen = startDisplay().then((d) => (display = d));
    await Promise.all([servers, screen]);
    const farEnd = openFarEnd({
      toneHz: FAR_HZ,
      register: { pbx, extension: '202', password: USERS[202], autoAnswer: true },
    }).then((f) => (far = f));
    [page, refused] = await Promise.all([launch('201', TOKEN), launch('203', 'not-the-token'), farEnd]);
    // Everything the refused program's status pill shows from here on.
    await refused.evaluate(`(() => {
      const pill = document.getElementById('reg-pill');
      const seen = (window.__seen = [pill.className + ' | ' + pill.textContent.trim()]);
      new MutationObserver(() => seen.push(pill.className + ' | ' + pill.textContent.trim())).observe(pill, {
        subtree: true, childList: true, characterData: true, attributes: true,
      });
    })()`);
  });

  after(async () => {
    await Promise.all([
      Promise.all(apps.map((app) => app.stop().catch(() => {}))).then(() => display?.stop().catch(() => {})),
      far?.close().catch(() => {}),
    ]);
    await gateway?.close().catch(() => {});
    await Promise.all([pbx?.close().catch(() => {}), turn?.close().catch(() => {})]);
    for (const home of homes) home.cleanup();
  });

  test('registers through the SIP relay and the gateway', async () => {
    await waitFor(async () => (await text(page, '#reg-pill span')) === 'Ready', {
      timeoutMs: 2 * WAIT_MS,
      what: `the pill to read Ready (it reads ${await text(page, '#reg-pill span')})`,
    });
    assert.equal(await text(page, '#net-badge'), 'Tunnel');

    const config = await page.invoke('network_config');
    assert.ok(config.ok, config.error);
    const relayPort = Number(/^ws:\/\/127\.0\.0\.1:(\d+)$/.exec(config.value.wss_url)?.[1]);
    assert.ok(relayPort > 0, config.value.wss_url);
    assert.match(config.value.ice_servers[0].urls[0], /^turn:127\.0\.0\.1:\d+\?transport=tcp$/);

    // The REGISTER went as a Text message through an authenticated /t/sip connection.
    const carried = sipConnections(true).find((c) => c.up.some((m) => m.text?.startsWith('REGISTER ')));
    assert.ok(carried, JSON.stringify(gateway.connections.map((c) => [c.path, c.authorized, c.status])));
    assert.equal(carried.status, 101);
    assert.equal(carried.protocol, 'sip');
    assert.ok(carried.up.every((m) => !m.binary) && carried.down.every((m) => !m.binary));
    assert.ok(carried.down.some((m) => /^SIP\/2\.0 200 /.test(m.text) && / REGISTER\r\n/.test(m.text)));
    await pbx.waitForRequest(
      (m) => m.method === 'REGISTER' && m.header('authorization') && m.header('from')?.includes('sip:201@'),
      'Kamailio to log the authenticated REGISTER',
    );
  });

  test('a call to the far end is relayed through TURN over the tunnel and heard both ways', async () => {
    const turnFrom = gateway.connections.length;
    const logFrom = turn.log.length;
    await dialFromWindow(page, '202');
    try {
      await checkCall(turnFrom, logFrom);
    } finally {
      // Hung up whatever happened, so that the next cases find the program idle.
      await page.evaluate(`document.getElementById('btn-call').click()`);
      await waitFor(async () => (await text(page, '#reg-pill span'))?.startsWith('Call with 202 ended'), { what: 'the end summary' });
      await waitFor(async () => (await far.page.evaluate(() => window.farEnd.sessionState())) === null, { what: 'far end idle' });
    }
  });

  test('when the gateway ends the SIP connection the program reconnects through the relay and registers again', async () => {
    const from = gateway.connections.length;
    await page.evaluate(`(() => {
      const pill = document.getElementById('reg-pill');
      const classes = (window.__pillClasses = [pill.className]);
      new MutationObserver(() => classes.push(pill.className)).observe(pill, { attributes: true });
    })()`);
    gateway.endConnections('/t/sip');
    // Registered again after the drop: the pill reads Ready, or still shows the last call's end
    // summary, which it only does while registered.
    await waitFor(
      async () => {
        const seen = await page.evaluate('window.__pillClasses');
        const dropped = seen.indexOf('status connecting');
        return dropped >= 0 && /^status (registered|ended)$/.test(seen.at(-1)) && dropped < seen.length - 1 ? seen : null;
      },
      { timeoutMs: 2 * WAIT_MS, what: 'the pill to go through Connecting back to registered' },
    );
    const again = gateway.connections
      .slice(from)
      .find((c) => c.path === '/t/sip' && c.authorized && c.up.some((m) => m.text?.startsWith('REGISTER ')));
    assert.ok(again, 'a new authenticated /t/sip connection carried the REGISTER');
  });

  test('a gateway away for a while and back on its port signs the program in at the first reconnect after its return', async () => {
    await waitForReady('the program to be registered before the gateway goes');
    await watchPill();
    const port = gateway.port;
    const endedBefore = endedRelays().length;
    await gateway.close();
    // Away until the program has reconnected twice in vain: each time the relay opened the
    // page's socket, the page sent a REGISTER, and the gateway could not be reached.
    await waitFor(() => endedRelays(endedBefore).filter((l) => /refused/i.test(l)).length >= 2, {
      timeoutMs: 2 * WAIT_MS,
      what: 'two reconnects while the gateway is away',
    });
    gateway = await startOurGateway(port);
    const back = Date.now();
    await waitForReady('the program to be registered again after the gateway came back');
    const seconds = (Date.now() - back) / 1000;

    // The first connection after the return carried the REGISTER that signed the program in,
    // and the program kept that connection.
    const first = gateway.connections.find((c) => c.path === '/t/sip' && c.authorized);
    assert.ok(first, JSON.stringify(gateway.connections.map((c) => [c.path, c.status])));
    assert.ok(first.up.some((m) => m.text?.startsWith('REGISTER ')), 'the first connection carried a REGISTER');
    assert.ok(first.down.some((m) => /^SIP\/2\.0 200 /.test(m.text) && / REGISTER\r\n/.test(m.text)), 'answered 200');
    assert.equal(first.closed, false, 'the connection that signed the program in is kept');
    const seen = await page.evaluate('window.__pills');
    assert.ok(!seen.some((p) => /in progress|Registration failed/.test(p)), JSON.stringify(seen));
    console.log(`# from the gateway's return to Ready: ${seconds.toFixed(1)} s`);
  });

  test('a gateway that goes silent is noticed, and the program signs in again once it answers', async () => {
    await waitForReady('the program to be registered before the gateway goes silent');
    await watchPill();
    const endedBefore = endedRelays().length;
    const silent = Date.now();
    gateway.freeze();
    try {
      // The relay's Pings go unanswered: its gateway connection is given up, the page's link
      // ends, and the pill leaves Ready. (Pings every 20 s: within 40 s, plus a loaded machine's
      // delays.)
      await waitFor(async () => (await page.evaluate(`document.getElementById('reg-pill').className`)) !== 'status registered', {
        timeoutMs: 40_000 + 2 * WAIT_MS,
        what: 'the pill to leave Ready while the gateway is silent',
      });
      console.log(`# from the gateway's silence to the pill leaving Ready: ${((Date.now() - silent) / 1000).toFixed(1)} s`);
      const seen = await page.evaluate('window.__pills');
      assert.ok(seen.includes('status connecting | Connecting: Connection lost, reconnecting'), JSON.stringify(seen));
      assert.ok(endedRelays(endedBefore).some((l) => l.includes('no answer to a Ping within 20 s')), endedRelays(endedBefore).join('\n'));
    } finally {
      gateway.thaw();
    }
    await waitForReady('the program to be registered again once the gateway answers', 60_000 + 2 * WAIT_MS);
  });

  test('a wrong service token is refused by the gateway and the program does not sign in', async () => {
    const from = sipConnections(false).length;
    // The page retries after 1, 2, 4, 8, 15 and then every 30 s, so by now two more attempts may
    // be up to a minute away; a loaded machine may add to that.
    await waitFor(() => sipConnections(false).length >= from + 2, {
      timeoutMs: 60_000 + WAIT_MS,
      what: 'refused /t/sip attempts',
    });
    assert.ok(sipConnections(false).every((c) => c.status === 401 && c.up.length === 0));
    assert.equal(pbx.requests('REGISTER').filter((m) => m.header('from')?.includes('sip:203@')).length, 0);

    // The relay has already opened the page's WebSocket when the gateway refuses, so the page
    // sees its connection drop and keeps retrying; it never reads Ready.
    const seen = await refused.evaluate('window.__seen');
    assert.ok(seen.includes('status connecting | Connecting: Connection lost, reconnecting'), JSON.stringify(seen));
    assert.ok(seen.every((p) => /^status( offline| connecting| failed)? \| (?!Ready)/.test(p)), JSON.stringify(seen));
    assert.match(await refused.evaluate(`document.getElementById('reg-pill').className`), /^status (connecting|failed)$/);

    // The refusal is in the program's log, naming the status; no token is ever logged.
    const log = apps[1].out.stdout + apps[1].out.stderr;
    assert.match(log, /WARN quellion_lib::tunnel: tunnel connection ended: .*\b401\b/);
    for (const app of apps) {
      const all = app.out.stdout + app.out.stderr;
      assert.ok(!all.includes(TOKEN) && !all.includes('not-the-token'), 'a service token in the log');
    }
  });
});
