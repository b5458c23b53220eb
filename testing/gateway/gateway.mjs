// A test stand-in for the phone service's gateway, on a loopback port: "/t/sip" carries SIP
// messages one for one to the test PBX's WebSocket (sub-protocol "sip"), "/t/turn" carries a
// byte stream to the TURN server's TCP port as Binary messages. Both require
// "Authorization: Bearer <token>" and answer 401 to anything else. Every opening request is
// recorded, so a test can tell that traffic went through here and with which credential. It can
// be frozen, as a gateway process stopped by a signal or cut off by a network that drops its
// packets would be: it then reads nothing, sends nothing, answers nothing and closes nothing.
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', '..', 'web', 'package.json'));
const { WebSocket, WebSocketServer } = require('ws');

const OPEN = 1;

function refuse(socket, status, reason) {
  socket.end(`HTTP/1.1 ${status} ${reason}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
  socket.destroy();
}

// Passes a Close on with its code and reason where the code may go on the wire again.
function closeWith(ws, code, reason) {
  if (ws.readyState !== OPEN) {
    ws.terminate();
    return;
  }
  try {
    ws.close(code, reason);
  } catch {
    ws.close();
  }
}

// `sipUrl`: the PBX's SIP WebSocket address. `turn`: { host, port } of the TURN server's TCP
// listener (optional). `token`: the one bearer credential accepted. `port`: the loopback port to
// listen on (a free one when not given), for a gateway that comes back where it was.
export async function startGateway({ token, sipUrl, turn, port: wantedPort = 0 }) {
  const connections = [];
  const live = new Set();
  // What a freeze stops reading: both ends of every relayed connection.
  const readers = new Set();
  let thawed = null;
  const reading = (stream) => {
    readers.add(stream);
    stream.once('close', () => readers.delete(stream));
    if (thawed) stream.pause();
  };
  const wss = new WebSocketServer({
    noServer: true,
    perMessageDeflate: false,
    maxPayload: 64 * 1024 * 1024,
    handleProtocols: (offered) => (offered.has('sip') ? 'sip' : false),
  });
  const server = http.createServer((req, res) => {
    res.writeHead(426, { 'content-type': 'text/plain' });
    res.end('WebSocket only\n');
  });

  const accept = (req, socket, head) =>
    new Promise((resolve) => {
      wss.handleUpgrade(req, socket, head, (ws) => {
        live.add(ws);
        ws.once('close', () => live.delete(ws));
        resolve(ws);
      });
    });

  async function relaySip(record, req, socket, head) {
    const upstream = new WebSocket(sipUrl, 'sip', { perMessageDeflate: false });
    live.add(upstream);
    upstream.once('close', () => live.delete(upstream));
    const opened = await new Promise((resolve) => {
      upstream.once('open', () => resolve(true));
      upstream.once('error', () => resolve(false));
    });
    if (!opened || socket.destroyed) {
      upstream.terminate();
      record.status = 502;
      refuse(socket, 502, 'Bad Gateway');
      return;
    }
    // Nothing from the PBX is lost while the page's side is being accepted.
    upstream.pause();
    const client = await accept(req, socket, head);
    record.status = 101;
    reading(client);
    Object.defineProperty(record, 'end', { value: (code, reason) => closeWith(client, code, reason) });
    client.on('message', (data, binary) => {
      record.up.push({ binary, text: binary ? null : data.toString('utf8') });
      if (upstream.readyState === OPEN) upstream.send(data, { binary });
    });
    upstream.on('message', (data, binary) => {
      record.down.push({ binary, text: binary ? null : data.toString('utf8') });
      if (client.readyState === OPEN) client.send(data, { binary });
    });
    client.once('close', (code, reason) => {
      record.closed = true;
      closeWith(upstream, code, reason);
    });
    upstream.once('close', (code, reason) => {
      record.closed = true;
      closeWith(client, code, reason);
    });
    client.on('error', () => {});
    upstream.on('error', () => {});
    upstream.resume();
    reading(upstream);
  }

  async function relayTurn(record, req, socket, head) {
    if (!turn) {
      record.status = 404;
      refuse(socket, 404, 'Not Found');
      return;
    }
    const tcp = net.connect(turn.port, turn.host);
    tcp.on('error', () => {});
    const connected = await new Promise((resolve) => {
      tcp.once('connect', () => resolve(true));
      tcp.once('error', () => resolve(false));
    });
    if (!connected || socket.destroyed) {
      tcp.destroy();
      record.status = 502;
      refuse(socket, 502, 'Bad Gateway');
      return;
    }
    tcp.pause();
    const client = await accept(req, socket, head);
    record.status = 101;
    Object.defineProperty(record, 'end', { value: (code, reason) => closeWith(client, code, reason) });
    live.add(tcp);
    tcp.once('close', () => live.delete(tcp));
    reading(client);
    tcp.on('data', (chunk) => {
      record.bytesDown += chunk.length;
      if (client.readyState === OPEN) client.send(chunk, { binary: true });
    });
    client.on('message', (data, binary) => {
      if (!binary) return;
      record.bytesUp += data.length;
      tcp.write(data);
    });
    tcp.once('close', () => {
      record.closed = true;
      closeWith(client);
    });
    client.once('close', () => {
      record.closed = true;
      tcp.end();
      tcp.destroySoon?.();
    });
    client.on('error', () => {});
    tcp.resume();
    reading(tcp);
  }

  server.on('upgrade', async (req, socket, head) => {
    socket.on('error', () => {});
    live.add(socket);
    socket.once('close', () => live.delete(socket));
    // A frozen gateway answers no opening request until it thaws.
    while (thawed) await thawed.promise;
    if (socket.destroyed) return;
    const url = new URL(req.url, 'http://gateway.invalid');
    const record = {
      path: url.pathname,
      authorized: req.headers.authorization === `Bearer ${token}`,
      protocol: req.headers['sec-websocket-protocol'] ?? null,
      status: 0,
      up: [],
      down: [],
      bytesUp: 0,
      bytesDown: 0,
      closed: false,
    };
    connections.push(record);
    if (!record.authorized) {
      record.status = 401;
      refuse(socket, 401, 'Unauthorized');
      return;
    }
    const relay = { '/t/sip': relaySip, '/t/turn': relayTurn }[record.path];
    if (!relay) {
      record.status = 404;
      refuse(socket, 404, 'Not Found');
      return;
    }
    relay(record, req, socket, head).catch(() => {
      record.status = record.status || 500;
      socket.destroy();
    });
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(wantedPort, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    port,
    url: `ws://127.0.0.1:${port}`,
    token,
    // One record per opening request, oldest first.
    connections,
    // Ends every open connection on `path` with a Close towards the program, as a gateway that
    // goes away would; the far side follows.
    endConnections(path, code = 1001, reason = 'going away') {
      for (const c of connections) if (c.path === path && c.end && !c.closed) c.end(code, reason);
    },
    // Stops reading on every connection (so no Ping is answered and nothing is passed on) and
    // holds every new opening request, until thaw().
    freeze() {
      if (thawed) return;
      let resolve;
      thawed = { promise: new Promise((r) => (resolve = r)), resolve };
      for (const stream of readers) stream.pause();
    },
    thaw() {
      if (!thawed) return;
      const { resolve } = thawed;
      thawed = null;
      for (const stream of readers) stream.resume();
      resolve();
    },
    async close() {
      this.thaw();
      for (const c of live) (c.terminate ?? c.destroy).call(c);
      live.clear();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(() => resolve()));
      wss.close();
    },
  };
}
