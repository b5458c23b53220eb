// The servers the tests start depend on nothing of the machine's: each starts while the ports a
// system configuration would give it are taken, and listens only on the ports its starter chose
// free (or ones the system handed out), so two runs on one machine, or a system service, never
// meet a test's server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { bindPort } from './interop/ports.mjs';
import { startRtpengine } from './interop/rtpengine.mjs';
import { startBaresip } from './interop/baresip.mjs';
import { runSipp } from './interop/sipp.mjs';
import { startPbx } from './kamailio/pbx.mjs';
import { startTurn } from './coturn/turn.mjs';
import { startDisplay } from './e2e/lib/app.mjs';
import { startWindowManager, xdotool } from './e2e/lib/desktop.mjs';
import { waitFor } from './lib/proc.mjs';
import { listeningSockets } from './lib/sockets.mjs';

// Holds `port` on loopback for `proto` until release(); a port something else holds already is
// just as taken.
async function hold(proto, port) {
  return (await bindPort(proto, port)) ?? (async () => {});
}

test('rtpengine starts while the ports of its packaged configuration are taken', { timeout: 120_000 }, async () => {
  // Debian's /etc/rtpengine/rtpengine.conf: control (ng) 2223, CLI 2224, HTTP and WebSocket 2225.
  const releases = await Promise.all([hold('udp', 2223), hold('tcp', 2224), hold('tcp', 2225)]);
  let rtpengine;
  try {
    rtpengine = await startRtpengine();
    assert.ok(rtpengine.port > 0);
  } finally {
    await rtpengine?.stop();
    for (const release of releases) await release();
  }
});

// A socket the starter did not choose is one the system handed out (bound to port 0 on any
// address: a resolver's or a client's), never a fixed one.
function unchosen(sockets, ports) {
  const [low, high] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  return sockets.filter((s) => {
    const m = /^(tcp|udp) (.*):(\d+)$/.exec(s);
    const port = Number(m[3]);
    if (ports.includes(port)) return false;
    const anyAddress = ['*', '0.0.0.0', '[::]'].includes(m[2]);
    return !(anyAddress && port >= low && port <= high);
  });
}

test('every server listens only on the ports its starter chose', { timeout: 240_000 }, async (t) => {
  const stops = [];
  try {
    const rtpengine = await startRtpengine();
    stops.push(() => rtpengine.stop());
    const pbx = await startPbx({ users: { 202: 'pw202' }, udp: true, rtpengine: rtpengine.port });
    stops.push(() => pbx.close());
    const turn = await startTurn();
    stops.push(() => turn.close());
    const baresip = await startBaresip({ pbx, accounts: [{ extension: '202', password: 'pw202', codecs: 'PCMU/8000/1' }] });
    stops.push(() => baresip.stop());
    const sipp = await runSipp({ pbx, scenario: 'mailbox.xml', keys: { user: '299', domain: pbx.domain, counts: '0/0 (0/0)' }, uas: true });
    stops.push(() => sipp.stop());

    // Each is checked once it is up: SIPp (not waited for by its starter) once its four
    // sockets (SIP, RTP echo for audio and video, remote control) are open.
    const servers = [
      ['rtpengine', rtpengine.pid, rtpengine.ports, 1],
      ['kamailio', pbx.pid, [pbx.port], 2],
      ['coturn', turn.pid, [turn.port], 2],
      ['baresip', baresip.pid, baresip.ports, 3],
      ['sipp', sipp.pid, sipp.ports, 4],
    ];
    for (const [name, pid, ports, count] of servers) {
      await t.test(name, async () => {
        const sockets = await waitFor(
          () => {
            const found = listeningSockets(pid);
            return found.length >= count && found;
          },
          { what: `${name} to open its sockets` },
        );
        assert.deepEqual(unchosen(sockets, ports), [], `${name} listens on ${sockets.join(', ')}; chosen: ${ports.join(', ')}`);
      });
    }
  } finally {
    for (const stop of stops.reverse()) await stop();
  }
});

test('openbox reads the configuration the tests give it, not the user\'s or the machine\'s', { timeout: 120_000 }, async () => {
  // A user's configuration that differs in something the window manager announces: its number of
  // desktops. The tests' own configuration has four.
  const home = fs.mkdtempSync('/tmp/corvanta-openbox-user-');
  const saved = process.env.XDG_CONFIG_HOME;
  fs.mkdirSync(`${home}/openbox`);
  fs.writeFileSync(
    `${home}/openbox/rc.xml`,
    '<openbox_config xmlns="http://openbox.org/3.4/rc"><desktops><number>7</number></desktops></openbox_config>\n',
  );
  process.env.XDG_CONFIG_HOME = home;
  const display = await startDisplay();
  let wm;
  try {
    wm = await startWindowManager(display.display);
    const desktops = xdotool(display.display, 'get_num_desktops');
    assert.equal(desktops.status, 0, desktops.stderr);
    assert.equal(desktops.stdout.trim(), '4');
  } finally {
    if (saved === undefined) delete process.env.XDG_CONFIG_HOME;
    else process.env.XDG_CONFIG_HOME = saved;
    await wm?.stop();
    await display.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
