// The sockets a process group listens on, read from ss(8): for tests that check a server opens
// only the ports its starter chose.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';

// Every process whose process group is `pgid`.
function groupPids(pgid) {
  const pids = new Set();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      // Fields after the command name (which may hold spaces) in parentheses: state, ppid, pgrp.
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) === pgid) pids.add(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  return pids;
}

// Listening TCP and bound UDP sockets of the process group led by `pgid`, as sorted strings
// "tcp 127.0.0.1:5060" (UDP sockets connected to a peer are left out: they are clients).
export function listeningSockets(pgid) {
  const pids = groupPids(pgid);
  const out = new Set();
  for (const [proto, flag] of [
    ['tcp', '-tlnp'],
    ['udp', '-ulnp'],
  ]) {
    const text = execFileSync('ss', ['-H', flag], { encoding: 'utf8' });
    for (const line of text.split('\n')) {
      const owners = [...line.matchAll(/pid=(\d+)/g)].map((m) => Number(m[1]));
      if (!owners.some((p) => pids.has(p))) continue;
      const local = line.trim().split(/\s+/)[3];
      out.add(`${proto} ${local}`);
    }
  }
  return [...out].sort();
}
