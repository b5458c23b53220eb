// Starts Kamailio as a small in-memory PBX (registrar and proxy for SIP over WebSocket) on a
// loopback port, with a fixed set of extensions and passwords. Every request it receives is
// logged whole, so tests can read what a client sent.
import dgram from 'node:dgram';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WAIT_MS, freePort, startProcess, waitFor, waitForPort } from '../lib/proc.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function quote(text) {
  if (!/^[A-Za-z0-9._-]+$/.test(text)) throw new Error(`unsafe value for the PBX config: ${text}`);
  return text;
}

// `voicemail`: the extension that answers every voicemail (message-summary) subscription.
// `rtpenginePort`: the control port of an rtpengine that bridges browser and plain RTP media.
export function renderConfig({ domain, users, voicemail, rtpenginePort }) {
  const template = fs.readFileSync(path.join(here, 'kamailio.cfg.in'), 'utf8');
  const lines = Object.entries(users)
    .map(([ext, password]) => `\t$sht(users=>${quote(ext)}) = "${quote(password)}";`)
    .join('\n');
  const mailbox = voicemail
    ? `\t\tif ($hdr(Event) =~ "^message-summary") {\n\t\t\t$rU = "${quote(voicemail)}";\n\t\t}`
    : '';
  return template
    .replaceAll('@DOMAIN@', quote(domain))
    .replace('@USERS@', lines)
    .replace('@VOICEMAIL@', mailbox)
    .replace('@RTPENGINE_PORT@', String(rtpenginePort ?? 0));
}

// One SIP message: { firstLine, method, headers: Map(lower name -> [values]), body, header(name) }.
export function parseSip(text) {
  const split = text.indexOf('\r\n\r\n');
  const head = split >= 0 ? text.slice(0, split) : text;
  const body = split >= 0 ? text.slice(split + 4) : '';
  const [firstLine, ...rest] = head.split('\r\n');
  const headers = new Map();
  for (const line of rest) {
    const colon = line.indexOf(':');
    if (colon < 0) continue;
    const name = line.slice(0, colon).trim().toLowerCase();
    const value = line.slice(colon + 1).trim();
    if (!headers.has(name)) headers.set(name, []);
    headers.get(name).push(value);
  }
  const method = /^([A-Z]+) /.exec(firstLine)?.[1] ?? '';
  return { firstLine, method, headers, body, header: (n) => headers.get(n.toLowerCase())?.[0] };
}

// A loopback port free for both TCP and UDP.
async function freeTcpUdpPort() {
  for (;;) {
    const candidate = await freePort();
    const free = await new Promise((resolve) => {
      const socket = dgram.createSocket('udp4');
      socket.once('error', () => resolve(false));
      socket.bind(candidate, '127.0.0.1', () => socket.close(() => resolve(true)));
    });
    if (free) return candidate;
  }
}

// Options: `udp` also listens for SIP over UDP on the same port (for plain SIP phones);
// `rtpengine` is the control port of a running rtpengine that the PBX puts into every call;
// `netns` runs it in that network namespace, listening on each of `addresses` (the first one
// makes `wsUrl`); `unansweredOptions` leaves every OPTIONS to the PBX itself unanswered.
export async function startPbx({ domain = 'pbx.test', users, port, voicemail, udp = false, rtpengine, netns, addresses = ['127.0.0.1'], unansweredOptions = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvanta-pbx-'));
  const cfg = path.join(dir, 'kamailio.cfg');
  fs.writeFileSync(cfg, renderConfig({ domain, users, voicemail, rtpenginePort: rtpengine }));
  const listenPort = port ?? (udp ? await freeTcpUdpPort() : await freePort());
  const messages = [];

  let proc = null;
  const launch = async () => {
    const command = ['kamailio',
      '-f', cfg,
      ...addresses.flatMap((address) => ['-l', `tcp:${address}:${listenPort}`]),
      ...(udp ? ['-l', `udp:127.0.0.1:${listenPort}`] : []),
      ...(rtpengine ? ['-A', 'WITH_RTPENGINE'] : []),
      ...(unansweredOptions ? ['-A', 'WITH_OPTIONS_UNANSWERED'] : []),
      '-P', path.join(dir, 'kamailio.pid'),
      '-Y', dir,
      '-E', '-DD',
      '-m', '64', '-M', '8',
    ];
    proc = netns ? startProcess('ip', ['netns', 'exec', netns, ...command]) : startProcess(command[0], command.slice(1));
    proc.onLine((line) => {
      const m = /SIPMSG (\S+)/.exec(line);
      if (m) messages.push(parseSip(Buffer.from(m[1], 'base64').toString('utf8')));
    });
    try {
      await Promise.race([
        waitForPort(listenPort, { host: addresses[0], timeoutMs: 60_000 }),
        proc.exited.then(({ code }) => {
          throw new Error(`kamailio exited (${code}):\n${proc.lines.slice(-20).join('\n')}`);
        }),
      ]);
    } catch (error) {
      await proc.stop();
      throw error;
    }
  };
  try {
    await launch();
  } catch (error) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw error;
  }

  return {
    domain,
    port: listenPort,
    wsUrl: `ws://${addresses[0]}:${listenPort}/ws`,
    wsUrlAt: (address) => `ws://${address}:${listenPort}/ws`,
    // Where plain SIP phones send their requests (with `udp`).
    udpAddress: `127.0.0.1:${listenPort}`,
    messages,
    // The process (group) of the running Kamailio.
    get pid() {
      return proc?.child.pid;
    },
    // Requests of a method, oldest first.
    requests(method) {
      return messages.filter((m) => m.method === method);
    },
    waitForRequest(predicate, what, timeoutMs = WAIT_MS) {
      return waitFor(() => messages.find(predicate), { timeoutMs, what });
    },
    get log() {
      return proc ? proc.lines : [];
    },
    async stop() {
      if (proc) await proc.stop();
    },
    async restart() {
      await proc.stop();
      await launch();
    },
    async close() {
      if (proc) await proc.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
