// Runs one SIPp scenario (Debian's sip-tester) over UDP against the test PBX, for requests that no
// phone of ours sends. The scenario's <log> actions land in a file that tests can watch.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startProcess } from '../lib/proc.mjs';
import { freePortSet, freeUdpPort } from './ports.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// scenario: a file name in sipp/; keys: the scenario's [key] values; auth: { user, password };
// uas: wait for the first request instead of sending one; rtpEcho: send back the RTP that reaches
// its media port. Resolves once SIPp runs, with
// `exited` (its exit code: 0 when the whole scenario passed), `logged()` and `stop()`.
export async function runSipp({ pbx, scenario, keys = {}, auth, port, uas = false, rtpEcho = false }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvanta-sipp-'));
  const logFile = path.join(dir, 'log.txt');
  const localPort = port ?? (await freeUdpPort());
  // SIPp's RTP echo takes the media port and the one two above it (for video); its remote control
  // socket listens on every address, on 8888 or the next free one unless told.
  const mediaPort = await freePortSet([
    ['udp', 0],
    ['udp', 2],
  ]);
  const controlPort = await freeUdpPort('0.0.0.0');
  const args = [
    '-sf', path.join(here, 'sipp', scenario),
    '-i', '127.0.0.1',
    '-p', String(localPort),
    '-mi', '127.0.0.1',
    '-mp', String(mediaPort),
    '-cp', String(controlPort),
    '-m', '1',
    '-nostdin',
    '-timeout', '120s',
    '-timeout_error',
    '-trace_logs',
    '-log_file', logFile,
    '-trace_err',
    '-error_file', path.join(dir, 'errors.txt'),
  ];
  for (const [key, value] of Object.entries(keys)) args.push('-key', key, String(value));
  if (auth) args.push('-au', auth.user, '-ap', auth.password);
  if (rtpEcho) args.push('-rtp_echo');
  if (!uas) args.push(pbx.udpAddress);
  const proc = startProcess('sipp', args, { cwd: dir });
  const read = (file) => {
    try {
      return fs.readFileSync(path.join(dir, file), 'utf8');
    } catch {
      return '';
    }
  };
  return {
    port: localPort,
    pid: proc.child.pid,
    // Every port SIPp was given, for tests that check it opens no other.
    ports: [localPort, mediaPort, mediaPort + 2, controlPort],
    exited: proc.exited.then(({ code }) => code),
    logged: () => read('log.txt'),
    errors: () => read('errors.txt'),
    async stop() {
      await proc.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
