// Starts Debian's coturn as a TURN server on a loopback port with one long-term credential,
// relaying on loopback. Its log is kept so tests can read the allocations it made.
import dgram from 'node:dgram';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, startProcess, waitFor } from '../lib/proc.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function quote(text) {
  if (!/^[A-Za-z0-9._-]+$/.test(text)) throw new Error(`unsafe value for the TURN config: ${text}`);
  return text;
}

export function renderConfig({ port, minPort, maxPort, realm, username, password, dir }) {
  const template = fs.readFileSync(path.join(here, 'turnserver.conf.in'), 'utf8');
  return template
    .replace('@PORT@', String(port))
    .replace('@MIN_PORT@', String(minPort))
    .replace('@MAX_PORT@', String(maxPort))
    .replace('@REALM@', quote(realm))
    .replace('@USER@', quote(username))
    .replace('@PASSWORD@', quote(password))
    .replaceAll('@DIR@', dir);
}

// A loopback port free for both TCP and UDP (coturn listens on both).
async function freeTcpUdpPort() {
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    const udpFree = await new Promise((resolve) => {
      const socket = dgram.createSocket('udp4');
      socket.once('error', () => resolve(false));
      socket.bind(port, '127.0.0.1', () => socket.close(() => resolve(true)));
    });
    if (udpFree || attempt >= 20) return port;
  }
}

// A relay port range below the kernel's ephemeral ports (32768 and up), so relay endpoints
// do not collide with the other servers of a test; the base is random so that parallel runs
// rarely share a range.
function relayRange(size = 200) {
  const base = 20000 + Math.floor(Math.random() * ((32000 - 20000 - size) / size)) * size;
  return { minPort: base, maxPort: base + size - 1 };
}

export async function startTurn({ realm = 'turn.test', username = 'phone', password = 'turn-secret' } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvanta-turn-'));
  try {
    const port = await freeTcpUdpPort();
    const { minPort, maxPort } = relayRange();
    const cfg = path.join(dir, 'turnserver.conf');
    fs.writeFileSync(cfg, renderConfig({ port, minPort, maxPort, realm, username, password, dir }));
    // The log goes to stdout (for the test to read) only when named on the command line: from
    // the config file coturn reads it too late and first opens a file under /var/log.
    const proc = startProcess('turnserver', ['-c', cfg, '--log-file', 'stdout']);
    try {
      // coturn logs one line per listener it opened; wait for the UDP and the TCP one.
      const listening = (kind) =>
        proc.lines.some((l) => new RegExp(`${kind} listener opened on\\s*:?\\s*127\\.0\\.0\\.1:${port}`, 'i').test(l));
      await Promise.race([
        waitFor(() => listening('UDP') && listening('TCP'), { timeoutMs: 60_000, what: `coturn on port ${port}` }),
        proc.exited.then(({ code }) => {
          throw new Error(`turnserver exited (${code}):\n${proc.lines.slice(-20).join('\n')}`);
        }),
      ]);
    } catch (error) {
      await proc.stop();
      throw error;
    }
    return {
      port,
      pid: proc.child.pid,
      realm,
      username,
      password,
      relayPorts: { min: minPort, max: maxPort },
      // ICE server entries for a phone: TURN over UDP and/or TCP with the long-term credential.
      iceServer(transports = ['udp']) {
        return {
          urls: transports.map((t) => `turn:127.0.0.1:${port}?transport=${t}`),
          username,
          credential: password,
        };
      },
      get log() {
        return proc.lines;
      },
      async close() {
        try {
          await proc.stop();
        } finally {
          fs.rmSync(dir, { recursive: true, force: true });
        }
      },
    };
  } catch (error) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw error;
  }
}
