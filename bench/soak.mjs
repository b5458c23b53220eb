// Many calls in a row from the real program's window: does it stay lean and correct over a day
// of use? The program runs under its own Xvfb display, provisioned in direct mode against the
// test PBX; a far end registered there answers by itself and plays a tone. Calls are placed from
// the number field and the main button, held for about two seconds of call time and hung up
// from the main button; then the far end calls the program and the main button answers and
// ends those. After a warm-up and every 10 calls the script samples the memory of the program's
// process tree, the page's JS heap and DOM figures (after a forced collection), the live WebRTC
// and media objects, the recent calls kept, and the time from dialing until the call runs.
//
//   node bench/soak.mjs [--calls N] [--incoming M] [--warmup W] [--program PATH]
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { connectPage, makeHome, programPath, useProgram, startDisplay, writeProvisioning } from '../testing/e2e/lib/app.mjs';
import { startTonedProgram, text } from '../testing/e2e/lib/call.mjs';
import { startPbx } from '../testing/kamailio/pbx.mjs';
import { openFarEnd } from '../testing/sip-far-end/browser.mjs';
import { cleanupOnExit } from './lib/cleanup.mjs';
import { treeMemory } from './lib/process_tree.mjs';

const { values: opts } = parseArgs({
  options: {
    calls: { type: 'string', default: '40' },
    incoming: { type: 'string', default: '20' },
    warmup: { type: 'string', default: '2' },
    'hold-s': { type: 'string', default: '2' },
    'idle-s': { type: 'string', default: '40' },
    program: { type: 'string', default: programPath() },
    census: { type: 'boolean', default: false },
  },
});
// Heap snapshots at the first and last sample, to name what grew.
const withCensus = opts.census;
const outgoing = Number(opts.calls);
const incoming = Number(opts.incoming);
const warmup = Number(opts.warmup);
const holdSeconds = Number(opts['hold-s']);
const idleSeconds = Number(opts['idle-s']);
useProgram(opts.program);
if (![outgoing, incoming, warmup, holdSeconds, idleSeconds].every((n) => Number.isInteger(n) && n >= 0)) {
  console.error('--calls, --incoming, --warmup, --hold-s and --idle-s take whole numbers');
  process.exit(2);
}

const PHONE_HZ = 600;
const FAR_HZ = 1000;
const USERS = { 201: 'secret201', 202: 'secret202' };
const SAMPLE_EVERY = 10;
const POLL_MS = 20;
const SETTLE_MS = 1000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(POLL_MS);
  }
}

// ---- what runs, and its cleanup -------------------------------------------------------------

let pbx;
let far;
let display;
let home;
let app;
let page;
const cleanup = cleanupOnExit(() => ({
  app,
  home,
  stoppers: [() => display?.stop(), () => far?.close(), () => pbx?.close()],
}));

// ---- the page as the user sees it -----------------------------------------------------------

const callRunning = async () => /^0:\d\d$/.test((await text(page, '#call-state')) ?? '');
const noCallShown = () => page.evaluate(`document.getElementById('call-view').hidden`);
const mainButton = () => page.evaluate(`document.getElementById('btn-call').click()`);
const secondsShown = async () => Number(/^0:(\d\d)$/.exec((await text(page, '#call-state')) ?? '')?.[1] ?? -1);

function recentOnDisk() {
  try {
    return JSON.parse(fs.readFileSync(path.join(home.dataDir, 'calls.json'), 'utf8'));
  } catch {
    return [];
  }
}

async function holdAndHangUp(expected, direction) {
  await until(`${holdSeconds} seconds of call time`, async () => (await secondsShown()) >= holdSeconds, holdSeconds * 1000 + 10_000);
  await mainButton();
  await until('the call to end', noCallShown);
  const list = await until(`recent call ${expected} on disk`, () => {
    const l = recentOnDisk();
    return l.length >= expected ? l : null;
  });
  const last = list[0];
  if (last.direction !== direction || last.result !== 'answered' || last.number !== '202') {
    throw new Error(`call ${expected} was kept as ${JSON.stringify(last)}`);
  }
}

// Dials 202 from the window; returns ms from the click until the call runs.
async function outgoingCall(expected) {
  await page.evaluate(`document.getElementById('number').value = '202'`);
  const t0 = performance.now();
  await mainButton();
  await until('the call to run', callRunning);
  const ms = performance.now() - t0;
  await holdAndHangUp(expected, 'out');
  return ms;
}

// The far end calls the program; the main button answers. Returns ms from the far end's
// INVITE until the window rings, and from the answer click until the call runs.
async function incomingCall(expected) {
  const t0 = performance.now();
  await far.page.evaluate(() => window.farEnd.call('sip:201@pbx.test'));
  await until('the window to ring', () => page.evaluate(`document.getElementById('btn-call').classList.contains('answer')`));
  const ringMs = performance.now() - t0;
  const t1 = performance.now();
  await mainButton();
  await until('the call to run', callRunning);
  const answerMs = performance.now() - t1;
  await holdAndHangUp(expected, 'in');
  return { ringMs, answerMs };
}

// ---- samples ---------------------------------------------------------------------------------

const LIVE = ['RTCPeerConnection', 'MediaStream', 'MediaStreamTrack', 'HTMLAudioElement', 'AudioContext'];

// How many instances of a class are alive in the page (after a collection).
async function liveCount(className) {
  const proto = await page.send('Runtime.evaluate', { expression: `${className}.prototype`, objectGroup: 'soak' });
  const found = await page.send('Runtime.queryObjects', { prototypeObjectId: proto.result.objectId, objectGroup: 'soak' });
  const length = await page.send('Runtime.callFunctionOn', {
    objectId: found.objects.objectId,
    functionDeclaration: 'function () { return this.length; }',
    returnByValue: true,
  });
  return length.result.value;
}

// Where the chunks of a heap snapshot being taken go.
let snapshotChunks = null;

// Object counts by constructor name in a heap snapshot of the page (taken after a collection).
async function heapCensus() {
  snapshotChunks = [];
  await page.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  const snap = JSON.parse(snapshotChunks.join(''));
  snapshotChunks = null;
  const fields = snap.snapshot.meta.node_fields;
  const types = snap.snapshot.meta.node_types[0];
  const [typeAt, nameAt, sizeAt] = ['type', 'name', 'self_size'].map((f) => fields.indexOf(f));
  const census = new Map();
  for (let i = 0; i < snap.nodes.length; i += fields.length) {
    const type = types[snap.nodes[i + typeAt]];
    if (type !== 'object' && type !== 'closure' && type !== 'native') continue;
    const key = `${type === 'closure' ? 'closure ' : ''}${snap.strings[snap.nodes[i + nameAt]]}`;
    const entry = census.get(key) ?? { count: 0, bytes: 0 };
    entry.count += 1;
    entry.bytes += snap.nodes[i + sizeAt];
    census.set(key, entry);
  }
  return census;
}

async function sample(label, calls, dialMs) {
  await sleep(SETTLE_MS);
  await page.send('HeapProfiler.collectGarbage');
  const heap = await page.send('Runtime.getHeapUsage');
  const { metrics } = await page.send('Performance.getMetrics');
  const metric = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
  const live = {};
  for (const name of LIVE) live[name] = await liveCount(name);
  await page.send('Runtime.releaseObjectGroup', { objectGroup: 'soak' });
  const census = withCensus ? await heapCensus() : null;
  const recentShown = await page.evaluate(`document.querySelectorAll('#recent-list > li').length`);
  const mem = treeMemory(app.proc.pid);
  return {
    label,
    calls,
    rssMiB: mem.rssMiB,
    pssMiB: mem.pssMiB,
    processes: mem.pids.length,
    heapMiB: heap.usedSize / 1048576,
    nodes: metric('Nodes'),
    listeners: metric('JSEventListeners'),
    ...live,
    recentOnDisk: recentOnDisk().length,
    recentShown,
    dialMs: dialMs.length ? median(dialMs) : NaN,
    census,
  };
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

// Least-squares slope of `key` over the samples, per 10 calls.
function slopePer10(samples, key) {
  const xs = samples.map((s) => s.calls);
  const ys = samples.map((s) => s[key]);
  const n = xs.length;
  if (n < 2) return NaN;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let num = 0;
  let den = 0;
  for (let i = 0; i < n; ++i) {
    num += (xs[i] - mx) * (ys[i] - my);
    den += (xs[i] - mx) ** 2;
  }
  return den ? (num / den) * 10 : NaN;
}

// ---- the run ---------------------------------------------------------------------------------

const samples = [];
let idleSample = null;
const timings = { dialMs: [], ringMs: [], answerMs: [] };
let failure = null;
try {
  pbx = await startPbx({ users: USERS });
  far = await openFarEnd({ toneHz: FAR_HZ, register: { pbx, extension: '202', password: USERS[202], autoAnswer: true } });
  home = makeHome();
  writeProvisioning(home.dataDir, {
    network_profile: { mode: 'direct', sip_domain: pbx.domain, wss_url: pbx.wsUrl, ice_servers: [] },
    service_token: 'soak-token',
    account: { extension: '201', display_name: 'Soak Test', password: USERS[201] },
  });
  display = await startDisplay();
  app = await startTonedProgram({ home, display: display.display, toneHz: PHONE_HZ });
  page = await connectPage(app);
  await page.send('Performance.enable');
  page.on((msg) => {
    if (msg.method === 'HeapProfiler.addHeapSnapshotChunk') snapshotChunks?.push(msg.params.chunk);
  });
  await until('the pill to read Ready', async () => {
    const pill = await text(page, '#reg-pill span');
    if (pill === 'Ready') return true;
    throw new Error(`it reads ${pill}`);
  }, 30_000);

  let done = 0;
  const phase = [];
  for (let i = 0; i < warmup; ++i) await outgoingCall(++done);
  samples.push(await sample('after warm-up', 0, []));
  for (let i = 1; i <= outgoing; ++i) {
    phase.push(await outgoingCall(++done));
    timings.dialMs.push(phase.at(-1));
    if (i % SAMPLE_EVERY === 0 || i === outgoing) {
      samples.push(await sample(`outgoing ${i}`, i, phase.splice(0)));
    }
  }
  for (let i = 1; i <= incoming; ++i) {
    const t = await incomingCall(++done);
    timings.ringMs.push(t.ringMs);
    timings.answerMs.push(t.answerMs);
    phase.push(t.answerMs);
    if (i % SAMPLE_EVERY === 0 || i === incoming) {
      samples.push(await sample(`incoming ${i}`, outgoing + i, phase.splice(0)));
    }
  }
  // What ended calls leave behind for a while (transactions, their media) is gone after this.
  if (idleSeconds > 0) {
    await sleep(idleSeconds * 1000);
    idleSample = await sample(`idle ${idleSeconds} s`, done - warmup, []);
  }
  const farState = await far.page.evaluate(() => ({ ...window.farEnd.state, infos: undefined }));
  if (farState.established !== done) failure = new Error(`the far end saw ${farState.established} of ${done} calls established`);
} catch (error) {
  failure = error;
  if (app) process.stderr.write(`${app.out.stderr.split('\n').slice(-30).join('\n')}\n`);
} finally {
  await cleanup();
}

// ---- the table -------------------------------------------------------------------------------

const columns = [
  ['after', (s) => s.label, 15],
  ['RSS MiB', (s) => s.rssMiB.toFixed(1), 9],
  ['PSS MiB', (s) => s.pssMiB.toFixed(1), 9],
  ['procs', (s) => s.processes, 6],
  ['heap MiB', (s) => s.heapMiB.toFixed(2), 9],
  ['nodes', (s) => s.nodes, 7],
  ['listen.', (s) => s.listeners, 8],
  ['PCs', (s) => s.RTCPeerConnection, 5],
  ['streams', (s) => s.MediaStream, 8],
  ['tracks', (s) => s.MediaStreamTrack, 7],
  ['<audio>', (s) => s.HTMLAudioElement, 8],
  ['AudioCtx', (s) => s.AudioContext, 9],
  ['recent', (s) => `${s.recentOnDisk}/${s.recentShown}`, 8],
  ['to active ms', (s) => (Number.isNaN(s.dialMs) ? '-' : s.dialMs.toFixed(0)), 13],
];
console.log(`soak: ${warmup} warm-up calls, ${outgoing} outgoing and ${incoming} incoming calls of ${holdSeconds} s, figures after each ${SAMPLE_EVERY}`);
console.log(`machine: ${(await import('node:os')).availableParallelism()} processors, ${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC`);
if (samples.length) {
  console.log(columns.map(([h, , w], i) => (i === 0 ? h.padEnd(w) : h.padStart(w))).join(''));
  for (const s of idleSample ? [...samples, idleSample] : samples) console.log(columns.map(([, f, w], i) => (i === 0 ? String(f(s)).padEnd(w) : String(f(s)).padStart(w))).join(''));
  const first = samples[0];
  const last = samples.at(-1);
  const growth = [
    ['RSS, process tree (MiB)', 'rssMiB', 1],
    ['PSS, process tree (MiB)', 'pssMiB', 1],
    ['page JS heap (MiB)', 'heapMiB', 2],
    ['DOM nodes', 'nodes', 0],
    ['JS event listeners', 'listeners', 0],
    ['live RTCPeerConnection', 'RTCPeerConnection', 1],
    ['live MediaStream', 'MediaStream', 1],
    ['live MediaStreamTrack', 'MediaStreamTrack', 1],
    ['live HTMLAudioElement', 'HTMLAudioElement', 1],
  ];
  console.log('');
  const slope = (list, key, digits) => {
    const v = slopePer10(list, key);
    return Number.isNaN(v) ? '-' : v.toFixed(digits + 1);
  };
  // The first calls grow the program to its working size; what counts is the trend after them.
  const steady = samples.filter((s) => s.calls >= SAMPLE_EVERY);
  console.log(
    `${'figure'.padEnd(28)}${'first'.padStart(10)}${'last'.padStart(10)}${'per 10 calls'.padStart(14)}` +
      `${'after 10th'.padStart(12)}`,
  );
  for (const [name, key, digits] of growth) {
    console.log(
      `${name.padEnd(28)}${first[key].toFixed(digits).padStart(10)}${last[key].toFixed(digits).padStart(10)}` +
        `${slope(samples, key, digits).padStart(14)}${slope(steady, key, digits).padStart(12)}`,
    );
  }
  // Against the idle sample when there is one: what ended calls still hold for a while is gone then.
  const end = idleSample ?? last;
  if (first.census && end.census) {
    const grown = [...end.census]
      .map(([key, e]) => {
        const before = first.census.get(key) ?? { count: 0, bytes: 0 };
        return { key, count: e.count - before.count, bytes: e.bytes - before.bytes };
      })
      .filter((g) => g.count > 0)
      .sort((a, b) => b.bytes - a.bytes)
      .slice(0, 15);
    console.log('');
    console.log(`heap objects grown from the first sample to "${end.label}" (${end.calls - first.calls} calls), largest first`);
    for (const g of grown) console.log(`  ${String(g.count).padStart(7)}  ${String(g.bytes).padStart(9)} B  ${g.key.slice(0, 70)}`);
  }
  const ms = (v) => (v.length ? `median ${median(v).toFixed(0)}, max ${Math.max(...v).toFixed(0)}` : '-');
  console.log('');
  console.log(`dial until active (ms):            ${ms(timings.dialMs)}`);
  console.log(`far end INVITE until ringing (ms): ${ms(timings.ringMs)}`);
  console.log(`answer until active (ms):          ${ms(timings.answerMs)}`);
}
if (failure) {
  console.error(`soak stopped: ${failure.message}`);
  process.exitCode = 1;
}
