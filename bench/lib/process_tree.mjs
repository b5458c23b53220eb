// Memory of a process and everything below it (the program and its QtWebEngineProcess children).
import { readFileSync, readdirSync } from 'node:fs';

// Every process below `root`, and `root` itself.
export function processTree(root) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parent.set(Number(name), ppid);
    } catch {
      // gone meanwhile
    }
  }
  const tree = [root];
  for (let i = 0; i < tree.length; ++i) {
    for (const [pid, ppid] of parent) if (ppid === tree[i]) tree.push(pid);
  }
  return tree;
}

// kB of a "Name:   123 kB" line, 0 when the process is gone.
function kbField(file, field) {
  try {
    const m = readFileSync(file, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// The sum of RSS (shared pages once per process), of PSS (shared pages split between processes)
// and of USS (pages no other process maps). PSS and USS both fall while some other program on the
// machine maps the same libraries (another Qt WebEngine program, say): the engine's pages are then
// shared with it. RSS does not, which makes it the figure to follow over time on a shared machine;
// USS on a quiet one is what the tree alone holds.
export function treeMemory(root) {
  const pids = processTree(root);
  let rss = 0;
  let pss = 0;
  let uss = 0;
  for (const pid of pids) {
    rss += kbField(`/proc/${pid}/status`, 'VmRSS');
    pss += kbField(`/proc/${pid}/smaps_rollup`, 'Pss');
    uss += kbField(`/proc/${pid}/smaps_rollup`, 'Private_Clean') + kbField(`/proc/${pid}/smaps_rollup`, 'Private_Dirty');
  }
  return { pids, rssMiB: rss / 1024, pssMiB: pss / 1024, ussMiB: uss / 1024 };
}

// The same for one process alone.
export function processMemory(pid) {
  return {
    rssMiB: kbField(`/proc/${pid}/status`, 'VmRSS') / 1024,
    pssMiB: kbField(`/proc/${pid}/smaps_rollup`, 'Pss') / 1024,
  };
}
