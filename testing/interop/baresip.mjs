// Starts baresip (Debian's, an independent SIP phone) headless from a folder of its own, echoing
// every call's audio back to the caller, with scripted control over ctrl_tcp: commands in, call
// events out.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { freePort, startProcess, waitFor } from '../lib/proc.mjs';
import { freePortSet } from './ports.mjs';

// accounts: [{ extension, password, codecs }] registered at `pbx` (started with `udp`), each
// answering calls by itself; `codecs` is baresip's list such as "opus/48000/2" or "PCMU/8000/1".
export async function startBaresip({ pbx, accounts }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvanta-baresip-'));
  // This baresip listens for SIP over UDP and TCP on the port it is given and over TLS on the
  // next one, whatever sip_transports says.
  const sipPort = await freePortSet([
    ['udp', 0],
    ['tcp', 0],
    ['tcp', 1],
  ]);
  const ctrlPort = await freePort();
  fs.writeFileSync(
    path.join(dir, 'config'),
    [
      'poll_method epoll',
      `sip_listen 127.0.0.1:${sipPort}`,
      'sip_transports udp',
      // What baresip plays of a call goes back into the call as its microphone: the far end hears
      // its own audio only when it went both ways through baresip.
      'audio_source aubridge,echo',
      'audio_player aubridge,echo',
      'audio_alert aubridge,alert',
      // No ring and ring-back tones: they would take the player that the echo pairs with.
      `audio_path ${dir}`,
      'rtp_tos 0',
      'module_path /usr/lib/baresip/modules',
      'module g711.so',
      'module opus.so',
      'module aubridge.so',
      'module_app account.so',
      'module_app menu.so',
      'module_app ctrl_tcp.so',
      `ctrl_tcp_listen 127.0.0.1:${ctrlPort}`,
      '',
    ].join('\n'),
  );
  fs.writeFileSync(
    path.join(dir, 'accounts'),
    accounts
      .map(
        ({ extension, password, codecs }) =>
          `<sip:${extension}@${pbx.domain}>;auth_pass=${password};outbound="sip:${pbx.udpAddress};transport=udp"` +
          `;regint=600;answermode=auto;audio_codecs=${codecs}\n`,
      )
      .join(''),
  );
  fs.writeFileSync(path.join(dir, 'contacts'), '');

  const proc = startProcess('baresip', ['-f', dir], { cwd: dir });
  const events = [];
  let socket = null;
  let buffer = Buffer.alloc(0);
  const waiting = new Map();
  let token = 0;

  const onData = (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (;;) {
      const colon = buffer.indexOf(':');
      if (colon < 0) return;
      const length = Number(buffer.subarray(0, colon).toString());
      if (buffer.length < colon + 1 + length + 1) return;
      const message = JSON.parse(buffer.subarray(colon + 1, colon + 1 + length).toString());
      buffer = buffer.subarray(colon + 1 + length + 1);
      if (message.event) events.push(message);
      else if (message.response && waiting.has(message.token)) {
        waiting.get(message.token)(message);
        waiting.delete(message.token);
      }
    }
  };

  const stop = async () => {
    socket?.destroy();
    await proc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  };

  // Sends one command; resolves with baresip's reply ({ ok, data }), rejects when none comes.
  const command = (name, params = '') =>
    new Promise((resolve, reject) => {
      const id = `t${++token}`;
      const timer = setTimeout(() => {
        waiting.delete(id);
        reject(new Error(`baresip did not answer "${name}"`));
      }, 10_000);
      waiting.set(id, (reply) => {
        clearTimeout(timer);
        resolve(reply);
      });
      const body = Buffer.from(JSON.stringify({ command: name, params, token: id }));
      socket.write(Buffer.concat([Buffer.from(`${body.length}:`), body, Buffer.from(',')]));
    });

  try {
    socket = await waitFor(
      () =>
        new Promise((resolve) => {
          if (!proc.running) throw new Error(`baresip exited:\n${proc.lines.slice(-20).join('\n')}`);
          const s = net.connect(ctrlPort, '127.0.0.1');
          s.once('connect', () => resolve(s));
          s.once('error', () => resolve(null));
        }),
      { timeoutMs: 15_000, what: 'baresip control port' },
    );
    socket.on('data', onData);
    // Registration may end before the control connection is up; the registration list tells.
    await waitFor(
      async () => {
        // Colour escapes stripped.
        const data = ((await command('reginfo')).data ?? '').replace(/\x1b\[[0-9;]*m/g, ' ');
        return accounts.every(({ extension }) =>
          data.split('\n').some((line) => line.includes(`sip:${extension}@`) && /\bOK\b/.test(line)),
        );
      },
      { timeoutMs: 20_000, intervalMs: 250, what: 'baresip accounts to register' },
    );
  } catch (error) {
    await stop();
    throw new Error(`${error.message}\n${proc.lines.slice(-20).join('\n')}`);
  }

  return {
    dir,
    pid: proc.child.pid,
    // Every port baresip was given or takes next to one, for tests that check it opens no other.
    ports: [sipPort, sipPort + 1, ctrlPort],
    events,
    command,
    get log() {
      return proc.lines;
    },
    // Events of a type since index `from`.
    eventsOf(type, from = 0) {
      return events.slice(from).filter((e) => e.type === type);
    },
    stop,
  };
}
