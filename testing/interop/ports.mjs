// Loopback ports free for UDP (and TCP), for the daemons that speak SIP, RTP or their control
// protocol over UDP, and for those that also open a port next to the one they are given.
import dgram from 'node:dgram';
import net from 'node:net';

export function freeUdpPort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket('udp4');
    socket.once('error', reject);
    socket.bind(0, host, () => {
      const { port } = socket.address();
      socket.close(() => resolve(port));
    });
  });
}

// True when `port` can be bound for `proto` ('udp' or 'tcp') on `host` now.
function isFree(proto, port, host) {
  return new Promise((resolve) => {
    if (port > 65535) {
      resolve(false);
      return;
    }
    if (proto === 'udp') {
      const socket = dgram.createSocket('udp4');
      socket.once('error', () => resolve(false));
      socket.bind(port, host, () => socket.close(() => resolve(true)));
    } else {
      const server = net.createServer();
      server.once('error', () => resolve(false));
      server.listen(port, host, () => server.close(() => resolve(true)));
    }
  });
}

// A port p such that every [proto, offset] of `uses` is free at p + offset: for a daemon that
// opens more than the one port it is told (SIPp's RTP echo also takes p + 2, baresip's TLS
// listener p + 1).
export async function freePortSet(uses, host = '127.0.0.1') {
  for (let attempt = 0; attempt < 100; attempt++) {
    const base = await freeUdpPort(host);
    const free = await Promise.all(uses.map(([proto, offset]) => isFree(proto, base + offset, host)));
    if (free.every(Boolean)) return base;
  }
  throw new Error(`no free set of ports ${JSON.stringify(uses)} on ${host} in 100 tries`);
}
