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

// Binds `port` for `proto` ('udp' or 'tcp') on `host`. Resolves with a function that lets it go
// again, or null when something else holds the port; other errors reject.
export function bindPort(proto, port, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const onError = (error) => (error.code === 'EADDRINUSE' ? resolve(null) : reject(error));
    const bound = (handle) => resolve(() => new Promise((closed) => handle.close(() => closed())));
    if (proto === 'udp') {
      const socket = dgram.createSocket('udp4');
      socket.once('error', onError);
      socket.bind(port, host, () => bound(socket));
    } else {
      const server = net.createServer();
      server.once('error', onError);
      server.listen(port, host, () => bound(server));
    }
  });
}

// True when `port` can be bound for `proto` on `host` now.
async function isFree(proto, port, host) {
  if (port > 65535) return false;
  try {
    const release = await bindPort(proto, port, host);
    await release?.();
    return Boolean(release);
  } catch {
    return false;
  }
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
