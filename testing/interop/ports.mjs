// A loopback port free for UDP, for the daemons that speak SIP, RTP or their control protocol
// over UDP.
import dgram from 'node:dgram';

export function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket('udp4');
    socket.once('error', reject);
    socket.bind(0, '127.0.0.1', () => {
      const { port } = socket.address();
      socket.close(() => resolve(port));
    });
  });
}
