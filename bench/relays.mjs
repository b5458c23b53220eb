// The tunnel's relays against their baselines, in one run, as ratios (the machine is noisy).
//
//   P1    WebSocket client -> gateway -> TCP echo                 (the straight path)
//   P2    TCP client -> plain Node relay -> gateway -> TCP echo   (a simple script relay)
//   SIP   WebSocket client -> the program's SIP relay -> gateway -> TCP echo
//   TURN  TCP client -> the program's TURN relay -> gateway -> TCP echo
//   HOP   WebSocket client -> bare TCP forwarder (no WebSocket; quellion_relay_host's hop_port)
//         -> gateway -> TCP echo: what any extra process on the path costs, the least a relay adds
//
// Each path: ping-pong of --rtt round trips of --size bytes (after --warmup untimed ones), p50,
// p99 and max in µs; then bulk: --bulk-mib MiB sent in 16 KiB writes/messages while the echo is
// read back (at most 8 MiB in flight), MB/s one way. Every connection begins with a STUN header,
// as a TURN client's does. Servers and every client run as separate processes; the order of the
// paths rotates from run to run.
//
//   node bench/relays.mjs --host build/default/bench/quellion_relay_host [--runs 3] [--rtt 20000]
//                         [--bulk-mib 256] [--cpus 0-3]
//
// Internal roles: --role echo|gateway|relay|client (started by the orchestrator).
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'web', 'package.json'));
const { WebSocket, WebSocketServer } = require('ws');

function args(argv, defaults) {
  const out = { ...defaults };
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i].replace(/^--/, '');
    if (!(key in defaults)) throw new Error(`unknown argument ${argv[i]}`);
    out[key] = typeof defaults[key] === 'boolean' ? true : argv[++i];
  }
  return out;
}

const a = args(process.argv.slice(2), {
  role: 'orchestrate', port: '0', target: '', gateway: '', url: '', origin: '', protocol: '',
  host: '', runs: '3', rtt: '20000', warmup: '1000', size: '200', 'bulk-mib': '256', cpus: '',
});

// Carries a WebSocket and a TCP socket into each other: Binary messages as bytes, bytes as
// Binary messages, with back-pressure both ways.
function bridge(tcp, ws) {
  tcp.setNoDelay(true);
  tcp.on('data', (b) => {
    ws.send(b);
    if (ws.bufferedAmount > 1 << 20) {
      tcp.pause();
      const resume = () => (ws.bufferedAmount > 1 << 18 ? setTimeout(resume, 1) : tcp.resume());
      setTimeout(resume, 1);
    }
  });
  ws.on('message', (m) => { if (!tcp.write(m)) { ws.pause(); tcp.once('drain', () => ws.resume()); } });
  tcp.on('close', () => ws.terminate());
  tcp.on('error', () => ws.terminate());
  ws.on('close', () => tcp.destroy());
  ws.on('error', () => tcp.destroy());
}

function listening(server, what) {
  server.on('listening', () => console.log(`${what} ${server.address().port}`));
}

// ---- servers ----
if (a.role === 'echo') {
  const s = net.createServer((c) => { c.setNoDelay(true); c.on('error', () => c.destroy()); c.pipe(c); });
  s.listen(+a.port, '127.0.0.1');
  listening(s, 'echo');
} else if (a.role === 'gateway') {
  const [host, port] = a.target.split(':');
  const wss = new WebSocketServer({
    host: '127.0.0.1', port: +a.port, perMessageDeflate: false,
    handleProtocols: (offered) => offered.values().next().value ?? false,
  });
  wss.on('connection', (ws, req) => {
    req.socket.setNoDelay(true);
    ws.pause();
    const tcp = net.connect(+port, host, () => { bridge(tcp, ws); ws.resume(); });
    tcp.on('error', () => ws.terminate());
  });
  listening(wss, 'gateway');
} else if (a.role === 'relay') {
  const s = net.createServer((tcp) => {
    tcp.pause();
    tcp.on('error', () => tcp.destroy());
    const ws = new WebSocket(a.gateway, { perMessageDeflate: false });
    ws.on('open', () => { ws._socket.setNoDelay(true); bridge(tcp, ws); tcp.resume(); });
    ws.on('error', () => tcp.destroy());
  });
  s.listen(+a.port, '127.0.0.1');
  listening(s, 'relay');
} else if (a.role === 'client') {
  console.log(JSON.stringify(await measure()));
  process.exit(0);
} else {
  await orchestrate();
}

// ---- the measuring client ----
function stunShaped(size) {
  const b = Buffer.alloc(size, 0x5a);
  b.writeUInt16BE(0x0001, 0);
  b.writeUInt16BE(size - 20, 2);
  b.writeUInt32BE(0x2112a442, 4);
  return b;
}

async function open(url) {
  if (url.startsWith('tcp://')) {
    const u = new URL(url);
    const sock = net.connect(+u.port, u.hostname);
    await once(sock, 'connect');
    sock.setNoDelay(true);
    return { onData: (f) => sock.on('data', f), send: (b) => (sock.write(b) ? null : once(sock, 'drain')), close: () => sock.destroy() };
  }
  const ws = new WebSocket(url, a.protocol ? [a.protocol] : [], { perMessageDeflate: false, ...(a.origin ? { origin: a.origin } : {}) });
  await once(ws, 'open');
  ws._socket.setNoDelay(true);
  return {
    onData: (f) => ws.on('message', f),
    send: (b) => (ws.bufferedAmount < 1 << 20 ? (ws.send(b), null) : new Promise((res, rej) => ws.send(b, (e) => (e ? rej(e) : res())))),
    close: () => ws.terminate(),
  };
}

async function measure() {
  const size = +a.size, rounds = +a.rtt, warmup = +a.warmup;
  const out = {};
  {
    const c = await open(a.url);
    const msg = stunShaped(size);
    const times = new Float64Array(rounds);
    let got = 0, wake = null;
    c.onData((b) => { got += b.length; if (got >= size && wake) { const w = wake; wake = null; w(); } });
    for (let i = -warmup; i < rounds; i++) {
      const arrived = new Promise((r) => { wake = r; });
      const t0 = process.hrtime.bigint();
      c.send(msg);
      await arrived;
      if (i >= 0) times[i] = Number(process.hrtime.bigint() - t0) / 1000;
      if (got !== size) throw new Error(`got ${got} bytes back, sent ${size}`);
      got = 0;
    }
    c.close();
    times.sort();
    const q = (p) => times[Math.max(0, Math.ceil(p * rounds) - 1)];
    out.p50 = q(0.5);
    out.p99 = q(0.99);
    out.max = times[rounds - 1];
  }
  const total = +a['bulk-mib'] * 2 ** 20;
  if (total > 0) {
    const c = await open(a.url);
    const chunk = 16384, window = 8 * 2 ** 20;
    const src = Buffer.alloc(chunk + 251);
    for (let i = 0; i < src.length; i++) src[i] = i % 251;
    let sent = 0, recv = 0, bad = 0, wake = null, preface = 20, prefaced;
    const ready = new Promise((r) => { prefaced = r; });
    const done = new Promise((resolve) => c.onData((b) => {
      if (preface > 0) {
        const k = Math.min(preface, b.length);
        preface -= k;
        b = b.subarray(k);
        if (preface === 0) prefaced();
        if (b.length === 0) return;
      }
      if (b[0] !== recv % 251 || b[b.length - 1] !== (recv + b.length - 1) % 251) bad++;
      recv += b.length;
      if (wake && sent - recv <= window / 2) { const w = wake; wake = null; w(); }
      if (recv >= total) resolve();
    }));
    const first = c.send(stunShaped(20));
    if (first) await first;
    await ready;
    const t0 = process.hrtime.bigint();
    while (sent < total) {
      if (sent - recv > window) await new Promise((r) => { wake = r; });
      const n = Math.min(chunk, total - sent), off = sent % 251;
      const p = c.send(src.subarray(off, off + n));
      sent += n;
      if (p) await p;
    }
    await done;
    const s = Number(process.hrtime.bigint() - t0) / 1e9;
    c.close();
    if (bad || recv !== total) throw new Error(`bulk: ${bad} corrupt reads, ${recv}/${total} bytes`);
    out.MBps = total / s / 1e6;
  }
  return out;
}

// ---- the orchestrator ----
async function orchestrate() {
  if (!a.host) throw new Error('--host: the quellion_relay_host program is needed');
  const node = process.execPath, self = fileURLToPath(import.meta.url);
  const pin = (cmd, list) => (a.cpus ? ['taskset', ['-c', a.cpus, cmd, ...list]] : [cmd, list]);
  const children = [];
  const stop = () => { for (const c of children) if (c.exitCode === null) c.kill('SIGTERM'); };
  process.on('exit', stop);
  for (const s of ['SIGINT', 'SIGTERM']) process.on(s, () => { stop(); process.exit(130); });

  // Starts a process and waits for its first output line (its port, or the relay host's ports).
  async function start(cmd, list) {
    const [c, l] = pin(cmd, list);
    const child = spawn(c, l, { stdio: ['pipe', 'pipe', 'inherit'] });
    children.push(child);
    let text = '';
    for await (const piece of child.stdout) {
      text += piece;
      if (text.includes('\n')) break;
    }
    if (!text.includes('\n')) throw new Error(`${cmd} ended before it was ready`);
    return text.split('\n')[0];
  }
  const port = (line) => +line.split(' ').pop();
  const echo = port(await start(node, [self, '--role', 'echo']));
  const gateway = port(await start(node, [self, '--role', 'gateway', '--target', `127.0.0.1:${echo}`]));
  const gatewayUrl = `ws://127.0.0.1:${gateway}/`;
  const relay = port(await start(node, [self, '--role', 'relay', '--gateway', gatewayUrl]));
  const ports = Object.fromEntries((await start(a.host, [gatewayUrl])).split(' ').map((kv) => kv.split('=')).map(([k, v]) => [k, +v]));

  const paths = [
    { name: 'P1', what: 'WebSocket -> gateway', url: gatewayUrl },
    { name: 'P2', what: 'TCP -> Node relay -> gateway', url: `tcp://127.0.0.1:${relay}` },
    { name: 'SIP', what: 'WebSocket -> SIP relay -> gateway', url: `ws://127.0.0.1:${ports.sip_port}/`, extra: ['--origin', 'app://localhost', '--protocol', 'sip'] },
    { name: 'TURN', what: 'TCP -> TURN relay -> gateway', url: `tcp://127.0.0.1:${ports.turn_port}` },
    { name: 'HOP', what: 'WebSocket -> bare TCP forwarder -> gateway', url: `ws://127.0.0.1:${ports.hop_port}/` },
  ];
  const client = (p) => {
    const [c, l] = pin(node, [self, '--role', 'client', '--url', p.url, '--rtt', a.rtt, '--warmup', a.warmup,
      '--size', a.size, '--bulk-mib', a['bulk-mib'], ...(p.extra ?? [])]);
    return JSON.parse(execFileSync(c, l, { encoding: 'utf8', timeout: 600e3 }).trim().split('\n').pop());
  };

  const load = os.loadavg().map((x) => x.toFixed(1)).join(' ');
  console.log(`relays: ${os.cpus().length} CPUs${a.cpus ? ` (pinned to ${a.cpus})` : ''}, load ${load}, node ${process.version}; ` +
    `ping-pong ${a.rtt} x ${a.size} B after ${a.warmup}, bulk ${a['bulk-mib']} MiB in 16 KiB pieces`);
  const f = (x) => (x >= 100 ? x.toFixed(0) : x.toFixed(1));
  const r = (x) => x.toFixed(2);
  const runs = [];
  for (let run = 0; run < +a.runs; run++) {
    const res = {};
    for (const p of paths.map((_, i) => paths[(i + run) % paths.length])) res[p.name] = client(p);
    runs.push(res);
    console.log(`\nrun ${run + 1}\n| path | p50 µs | p99 µs | max µs | MB/s |\n|---|---|---|---|---|`);
    for (const p of paths) console.log(`| ${p.name} ${p.what} | ${f(res[p.name].p50)} | ${f(res[p.name].p99)} | ${f(res[p.name].max)} | ${f(res[p.name].MBps)} |`);
    const sip = res.SIP, turn = res.TURN, p1 = res.P1, p2 = res.P2;
    console.log(`SIP relay vs P1: +${f(sip.p50 - p1.p50)} µs p50, +${f(sip.p99 - p1.p99)} µs p99, ${r(sip.MBps / p1.MBps)}x MB/s` +
      `   (target: <= 20, <= 100, >= 0.95)`);
    console.log(`TURN relay vs P2: ${r(turn.p50 / p2.p50)}x p50, ${r(turn.p99 / p2.p99)}x p99, ${r(turn.MBps / p2.MBps)}x MB/s` +
      `   (target: < 1, < 1, > 1)`);
    const hop = res.HOP;
    console.log(`bare forwarder vs P1: +${f(hop.p50 - p1.p50)} µs p50, +${f(hop.p99 - p1.p99)} µs p99, ${r(hop.MBps / p1.MBps)}x MB/s` +
      `   (the least an extra process adds here)`);
  }
  stop();
  process.exit(0);
}
