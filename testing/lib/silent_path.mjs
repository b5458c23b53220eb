// A network path of a test's own to a server that the test can cut silently: packets are dropped
// on the way and nothing is closed or refused, as when a network goes away under a laptop. The
// server runs in a network namespace of its own with two addresses: `cutAddress` lies behind the
// router namespace that drops on request, `keptAddress` is reached through the same router but is
// never cut. This machine reaches both through a veth pair of the test's own. Needs root.
import { execFileSync } from 'node:child_process';

function ip(...args) {
  execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

function inNs(ns, command, ...args) {
  execFileSync('ip', ['netns', 'exec', ns, command, ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
}

// Both namespaces are removed with their veth ends, also when the test process ends abruptly.
const open = new Set();
process.on('exit', () => {
  for (const path of open) path.close();
});

export function openSilentPath() {
  const id = `${process.pid}`;
  const router = `corvanta-rt-${id}`;
  const server = `corvanta-srv-${id}`;
  // Two /24 networks of 10.0.0.0/8 that this process alone uses, told by its id.
  const a = 128 + (process.pid % 100);
  const b = (process.pid >> 7) % 127;
  const near = `10.${a}.${2 * b}`;
  const far = `10.${a}.${2 * b + 1}`;
  const path = {
    serverNs: server,
    cutAddress: `${far}.2`,
    keptAddress: `${far}.3`,
    cut: false,
    refused: false,
    close() {
      open.delete(path);
      for (const ns of [router, server]) {
        try {
          ip('netns', 'del', ns);
        } catch {
          // not made, or gone already
        }
      }
    },
    // Drops every packet from and to the cut address from now on.
    cutOff() {
      for (const rule of [['-s', path.cutAddress], ['-d', path.cutAddress]]) {
        inNs(router, 'iptables', '-I', 'FORWARD', ...rule, '-j', 'DROP');
      }
      path.cut = true;
    },
    restore() {
      for (const rule of [['-s', path.cutAddress], ['-d', path.cutAddress]]) {
        inNs(router, 'iptables', '-D', 'FORWARD', ...rule, '-j', 'DROP');
      }
      path.cut = false;
    },
    // Resets every connection to the cut address, as a network that drops them does.
    reset() {
      inNs(server, 'ss', '-K', '-t', 'state', 'established', 'src', path.cutAddress);
    },
    // As if the server at the cut address stopped: its connections are reset and new ones
    // refused, until `accept`.
    refuse() {
      inNs(router, 'iptables', '-I', 'FORWARD', '-d', path.cutAddress, '-p', 'tcp', '-j', 'REJECT', '--reject-with', 'tcp-reset');
      path.refused = true;
      path.reset();
    },
    accept() {
      inNs(router, 'iptables', '-D', 'FORWARD', '-d', path.cutAddress, '-p', 'tcp', '-j', 'REJECT', '--reject-with', 'tcp-reset');
      path.refused = false;
    },
  };
  open.add(path);
  try {
    ip('netns', 'add', router);
    ip('netns', 'add', server);
    const host = `cv${id}h`;
    const toServer = `cv${id}s`;
    ip('link', 'add', host, 'type', 'veth', 'peer', 'name', `cv${id}r`, 'netns', router);
    ip('link', 'add', toServer, 'netns', router, 'type', 'veth', 'peer', 'name', `cv${id}p`, 'netns', server);
    ip('addr', 'add', `${near}.1/24`, 'dev', host);
    ip('link', 'set', host, 'up');
    ip('route', 'add', `${far}.0/24`, 'via', `${near}.254`, 'dev', host);
    ip('-n', router, 'addr', 'add', `${near}.254/24`, 'dev', `cv${id}r`);
    ip('-n', router, 'addr', 'add', `${far}.254/24`, 'dev', toServer);
    for (const dev of ['lo', `cv${id}r`, toServer]) ip('-n', router, 'link', 'set', dev, 'up');
    inNs(router, 'sysctl', '-q', '-w', 'net.ipv4.ip_forward=1');
    ip('-n', server, 'addr', 'add', `${path.cutAddress}/24`, 'dev', `cv${id}p`);
    ip('-n', server, 'addr', 'add', `${path.keptAddress}/24`, 'dev', `cv${id}p`);
    for (const dev of ['lo', `cv${id}p`]) ip('-n', server, 'link', 'set', dev, 'up');
    ip('-n', server, 'route', 'add', 'default', 'via', `${far}.254`);
  } catch (error) {
    path.close();
    throw new Error(`cannot make the test's network path: ${error.stderr?.toString().trim() || error.message}`);
  }
  return path;
}
