// Starts rtpengine in userspace (no kernel table) on loopback: the media bridge that the test PBX
// puts between browsers (ICE, DTLS-SRTP) and plain SIP phones (RTP).
import dgram from 'node:dgram';
import { freePort, startProcess, waitFor } from '../lib/proc.mjs';
import { freeUdpPort } from './ports.mjs';

// One ping over the control protocol (bencode); true when rtpengine answers "pong".
function ping(port) {
  return new Promise((resolve) => {
    const socket = dgram.createSocket('udp4');
    const cookie = `c${process.pid}`;
    const timer = setTimeout(() => {
      socket.close();
      resolve(false);
    }, 500);
    socket.once('message', (msg) => {
      clearTimeout(timer);
      socket.close();
      resolve(msg.toString().includes('pong'));
    });
    socket.send(`${cookie} d7:command4:pinge`, port, '127.0.0.1');
  });
}

export async function startRtpengine() {
  const port = await freeUdpPort();
  // Media ports from a range of its own, away from the ports the system hands out, so that two
  // suites on one machine rarely meet; rtpengine skips a port that is taken.
  const base = 20_000 + ((await freePort()) % 200) * 50;
  // No configuration file: the system's (/etc/rtpengine/rtpengine.conf) would add its own fixed
  // control, CLI and HTTP ports, and a start fails while any other rtpengine holds them.
  const proc = startProcess('rtpengine', [
    '--config-file=none',
    '--foreground',
    '--log-stderr',
    '--log-level=5',
    '--table=-1',
    '--interface=127.0.0.1',
    `--listen-ng=127.0.0.1:${port}`,
    `--port-min=${base}`,
    `--port-max=${base + 999}`,
    '--delete-delay=0',
  ]);
  await Promise.race([
    waitFor(() => ping(port), { timeoutMs: 15_000, what: 'rtpengine to answer on its control port' }),
    proc.exited.then(({ code }) => {
      throw new Error(`rtpengine exited (${code}):\n${proc.lines.slice(-20).join('\n')}`);
    }),
  ]);
  return {
    port,
    pid: proc.child.pid,
    // The ports it was given: its control port, and its media ports from `mediaPorts`.
    ports: [port],
    mediaPorts: { min: base, max: base + 999 },
    get log() {
      return proc.lines;
    },
    stop: () => proc.stop(),
  };
}
