// Whole-program figures: how long the real program takes from being started until its page has
// finished start-up, and how much memory its process tree (the program and its
// QtWebEngineProcess children) holds once idle. Each run has its own throw-away home, so every
// run is a first start (the account dialog open); with --account each home is provisioned with
// an account at a test PBX (Kamailio) that the phone registers at, the state it spends its day in.
// All runs share one Xvfb display.
//
// With --floor, a bare Qt WebEngine window (bench/qt_floor) is started in turns with the program
// under the same conditions, so the two can be compared on a busy machine: its figure is the
// time until its page's first script runs, and the memory of its process tree as idle.
//
//   node bench/startup.mjs [--runs N] [--settle-ms MS] [--program PATH] [--floor PATH]
//                          [--cpus LIST] [--account]
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import {
  makeHome,
  programPath,
  useProgram,
  sourceDir,
  startDisplay,
  startProgram,
  writeProvisioning,
} from '../testing/e2e/lib/app.mjs';
import { startPbx } from '../testing/kamailio/pbx.mjs';
import { processMemory, processTree, treeMemory } from './lib/process_tree.mjs';

const require = createRequire(join(sourceDir, 'web', 'package.json'));
const WebSocket = require('ws');

const { values: opts } = parseArgs({
  options: {
    runs: { type: 'string', default: '5' },
    // Idle is after the page's script engine has done its own clean-up of start-up's garbage,
    // which it does once the page has been quiet for a while (seen 15 to 20 s after start).
    'settle-ms': { type: 'string', default: '30000' },
    program: { type: 'string', default: programPath() },
    floor: { type: 'string' },
    cpus: { type: 'string' },
    account: { type: 'boolean', default: false },
  },
});
const runs = Number(opts.runs);
const settleMs = Number(opts['settle-ms']);
useProgram(opts.program);
if (!Number.isInteger(runs) || runs < 1 || !Number.isInteger(settleMs) || settleMs < 0) {
  console.error('--runs takes a whole number above 0, --settle-ms a whole number');
  process.exit(2);
}

// The same condition the page tests use: the phone view shown and start-up's own work done.
const READY = `document.readyState === 'complete' && !document.getElementById('app').hidden &&
  document.getElementById('app-version').textContent !== ''`;
// Notes the wall-clock time at which READY first holds, so the figure does not depend on how
// often it is polled. Every poll installs the watch into the document of the moment (the one first
// listed may be replaced while loading) and reads the time; a document found ready already when
// the watch is installed stands for that moment (which errs late).
const READY_AT = `(() => {
  if (!window.__benchWatch) {
    window.__benchWatch = true;
    const check = () => {
      if (window.__benchReadyAt) return;
      try { if (${READY}) window.__benchReadyAt = Date.now(); } catch {}
    };
    new MutationObserver(check).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    document.addEventListener('readystatechange', check);
    check();
  }
  return window.__benchReadyAt;
})()`;
// The ready time comes from the page's own clock; polling only finds it, so it need not be
// frequent (every poll of the target list is work for the engine's main thread).
const POLL_MS = 50;
const TIMEOUT_MS = 60000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, deadline) {
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch {
      // not there yet
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(POLL_MS);
  }
}

function evaluate(ws, expression) {
  return new Promise((resolve, reject) => {
    const id = Math.floor(Math.random() * 1e9);
    const onMessage = (data) => {
      const msg = JSON.parse(data.toString());
      if (msg.id !== id) return;
      ws.off('message', onMessage);
      if (msg.error || msg.result.exceptionDetails) reject(new Error('evaluation failed'));
      else resolve(msg.result.result.value);
    };
    ws.on('message', onMessage);
    ws.send(JSON.stringify({ id, method: 'Runtime.evaluate', params: { expression, returnByValue: true } }));
  });
}

// Kills what is left of a process tree (children that outlived their parent).
function killAll(pids) {
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

// The memory of each process in the tree, by kind (the program, a renderer, a utility service by
// its name), to see which one grew.
function byKind(pids) {
  const kinds = {};
  for (const pid of pids) {
    let cmd;
    try {
      cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ');
    } catch {
      continue;
    }
    const type = /--type=(\S+)/.exec(cmd)?.[1];
    const service = /--utility-sub-type=(\S+)/.exec(cmd)?.[1]?.split('.').at(-1);
    const kind = pid === pids[0] ? 'program' : service ?? type ?? cmd.split(' ')[0].split('/').at(-1);
    kinds[kind] = (kinds[kind] ?? 0) + processMemory(pid).pssMiB;
  }
  return kinds;
}

const USERS = { 201: 'secret201' };
let pbx = null;

async function phoneRun(display) {
  const home = makeHome();
  if (pbx) {
    writeProvisioning(home.dataDir, {
      network_profile: { mode: 'direct', sip_domain: pbx.domain, wss_url: pbx.wsUrl, ice_servers: [] },
      service_token: 'bench-token',
      account: { extension: '201', display_name: 'Bench', password: USERS[201] },
    });
  }
  const started = Date.now();
  const app = await startProgram({ home, display });
  const deadline = Date.now() + TIMEOUT_MS;
  let ws;
  try {
    const target = await until(
      'the page to be listed',
      async () => {
        if (app.proc.exitCode !== null) throw new Error(`program exited: ${app.out.stderr}`);
        const list = await (await fetch(`http://127.0.0.1:${app.port}/json/list`)).json();
        return list.find((t) => t.type === 'page' && t.url.startsWith('app://localhost/'));
      },
      deadline,
    ).catch((e) => {
      throw new Error(`${e.message}\n${app.out.stderr}`);
    });
    const listedMs = Date.now() - started;
    ws = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false });
    await new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('error', reject);
    });
    const readyAt = await until('the page to finish start-up', () => evaluate(ws, READY_AT), deadline);
    const readyMs = readyAt - started;
    ws.close();
    ws = null;
    await sleep(settleMs);
    const memory = treeMemory(app.proc.pid);
    return { listedMs, readyMs, ...memory, kinds: byKind(memory.pids) };
  } finally {
    if (ws) ws.close();
    const leftovers = processTree(app.proc.pid);
    await app.stop();
    killAll(leftovers);
    home.cleanup();
  }
}

// The bare window: ready is its page's first script (the page's own Date.now(), printed through
// the console), memory is taken the same time after it as for the program.
async function floorRun(display) {
  const home = makeHome();
  const page = join(sourceDir, 'bench', 'qt_floor', 'page.html');
  const started = Date.now();
  const proc = spawn(opts.floor, [page, '--stay', String(TIMEOUT_MS + settleMs + 10000)], {
    env: { ...process.env, ...home.env, DISPLAY: display, QTWEBENGINE_DISABLE_SANDBOX: '1', QT_QPA_PLATFORM: 'xcb' },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let out = '';
  proc.stdout.on('data', (d) => (out += d));
  proc.stderr.on('data', () => {});
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  try {
    const deadline = Date.now() + TIMEOUT_MS;
    const firstAt = await until(
      "the floor's first script",
      async () => {
        if (proc.exitCode !== null) throw new Error(`the floor exited: ${out}`);
        const m = /FIRST_SCRIPT page_ms=(\d+)/.exec(out);
        return m ? Number(m[1]) : null;
      },
      deadline,
    );
    await sleep(settleMs);
    const memory = treeMemory(proc.pid);
    return { readyMs: firstAt - started, ...memory, kinds: byKind(memory.pids) };
  } finally {
    const leftovers = processTree(proc.pid);
    try {
      process.kill(proc.pid, 'SIGTERM');
    } catch {
      // gone
    }
    await Promise.race([exited, sleep(5000)]);
    killAll(leftovers);
    home.cleanup();
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return [sorted[0], median(values), sorted.at(-1)];
}

// Everything started from here on (the display, both programs) inherits the processors.
if (opts.cpus) {
  const pinned = spawnSync('taskset', ['-a', '-p', '-c', opts.cpus, String(process.pid)], { encoding: 'utf8' });
  if (pinned.status !== 0) {
    console.error(`cannot pin to processors ${opts.cpus}: ${pinned.stderr}`);
    process.exit(2);
  }
}
const display = await startDisplay();
const phone = [];
const floor = [];
try {
  if (opts.account) pbx = await startPbx({ users: USERS });
  // One start of each first that is not counted: it warms the file cache like a second launch would.
  await phoneRun(display.display);
  if (opts.floor) await floorRun(display.display);
  // In turns, so a busy spell of the machine falls on both.
  for (let i = 0; i < runs; ++i) {
    if (opts.floor && i % 2 === 1) floor.push(await floorRun(display.display));
    phone.push(await phoneRun(display.display));
    if (opts.floor && i % 2 === 0) floor.push(await floorRun(display.display));
  }
} finally {
  await display.stop();
  await pbx?.close();
}

const line = (name, values, digits) => {
  const cells = stats(values).map((v) => v.toFixed(digits).padStart(10));
  console.log(`${name.padEnd(40)}${cells.join('')}`);
};
const kindNames = (list) => [...new Set(list.flatMap((r) => Object.keys(r.kinds)))].sort();
console.log(
  `whole program: ${runs} runs after 1 warm-up${opts.floor ? ', in turns with the bare Qt WebEngine window' : ''}, ` +
    `idle figures ${settleMs} ms after ready${opts.cpus ? `, on processors ${opts.cpus}` : ''}` +
    (opts.account ? ', the phone provisioned with an account at a test PBX (no dialog open)' : ', first starts (the account dialog open)'),
);
console.log(`${'figure'.padEnd(40)}${'min'.padStart(10)}${'median'.padStart(10)}${'max'.padStart(10)}`);
line('start-up until page ready (ms)', phone.map((r) => r.readyMs), 0);
line('  of which until page listed (ms)', phone.map((r) => r.listedMs), 0);
line('idle RSS, process tree (MiB)', phone.map((r) => r.rssMiB), 1);
line('idle PSS, process tree (MiB)', phone.map((r) => r.pssMiB), 1);
for (const kind of kindNames(phone)) line(`  PSS of ${kind} (MiB)`, phone.map((r) => r.kinds[kind] ?? 0), 1);
line('processes in the tree', phone.map((r) => r.pids.length), 0);
if (opts.floor) {
  line('floor: until first script (ms)', floor.map((r) => r.readyMs), 0);
  line('floor: idle RSS, process tree (MiB)', floor.map((r) => r.rssMiB), 1);
  line('floor: idle PSS, process tree (MiB)', floor.map((r) => r.pssMiB), 1);
  for (const kind of kindNames(floor)) line(`  floor: PSS of ${kind} (MiB)`, floor.map((r) => r.kinds[kind] ?? 0), 1);
  line('floor: processes in the tree', floor.map((r) => r.pids.length), 0);
  // Each program run against the floor run next to it, and the ratio of the medians.
  const pairs = (key) => phone.map((r, i) => r[key] / floor[i][key]);
  console.log('');
  console.log(`${'program / floor'.padEnd(40)}${'min'.padStart(10)}${'median'.padStart(10)}${'max'.padStart(10)}${'of medians'.padStart(12)}`);
  for (const [name, key] of [
    ['page ready / first script', 'readyMs'],
    ['idle PSS', 'pssMiB'],
  ]) {
    const cells = stats(pairs(key)).map((v) => v.toFixed(2).padStart(10));
    const ofMedians = (median(phone.map((r) => r[key])) / median(floor.map((r) => r[key]))).toFixed(2);
    console.log(`${name.padEnd(40)}${cells.join('')}${ofMedians.padStart(12)}`);
  }
}
