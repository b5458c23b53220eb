// A day in the tray: the program started hidden (as at log-on), provisioned in direct mode
// against the test PBX and registered there, left alone. It samples the memory of the program's
// process tree one minute after the registration and then every few minutes, and compares the
// last sample with the first. Run inside a private D-Bus session with a Secret Service
// (scripts/test-session), since the account's password lives there.
//
//   node bench/idle.mjs [--minutes 60] [--every 5] [--program PATH]
import { parseArgs } from 'node:util';
import { connectPage, makeHome, programPath, useProgram, startDisplay, startProgram, writeProvisioning } from '../testing/e2e/lib/app.mjs';
import { startTrayHost, startWindowManager } from '../testing/e2e/lib/desktop.mjs';
import { startPbx } from '../testing/kamailio/pbx.mjs';
import { cleanupOnExit } from './lib/cleanup.mjs';
import { treeMemory } from './lib/process_tree.mjs';

const { values: opts } = parseArgs({
  options: {
    minutes: { type: 'string', default: '60' },
    every: { type: 'string', default: '5' },
    program: { type: 'string', default: programPath() },
  },
});
const minutes = Number(opts.minutes);
const every = Number(opts.every);
useProgram(opts.program);
if (!(minutes >= 1) || !(every > 0)) {
  console.error('--minutes takes a number of at least 1, --every a number above 0');
  process.exit(2);
}

const USERS = { 201: 'secret201' };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, timeoutMs) {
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
    await sleep(200);
  }
}

let pbx;
let display;
let wm;
let tray;
let home;
let app;
let page;
const cleanup = cleanupOnExit(() => ({
  app,
  home,
  stoppers: [() => tray?.stop(), () => wm?.stop(), () => display?.stop(), () => pbx?.close()],
}));

const pill = () => page.evaluate(`document.querySelector('#reg-pill span')?.textContent ?? null`);

async function sample(label, since) {
  const mem = treeMemory(app.proc.pid);
  const registered = (await pill()) === 'Ready';
  const heap = await page.send('Runtime.getHeapUsage');
  return {
    label,
    minute: (Date.now() - since) / 60000,
    pssMiB: mem.pssMiB,
    ussMiB: mem.ussMiB,
    rssMiB: mem.rssMiB,
    processes: mem.pids.length,
    heapMiB: heap.usedSize / 1048576,
    registered,
  };
}

const samples = [];
let failure = null;
try {
  pbx = await startPbx({ users: USERS });
  home = makeHome();
  writeProvisioning(home.dataDir, {
    network_profile: { mode: 'direct', sip_domain: pbx.domain, wss_url: pbx.wsUrl, ice_servers: [] },
    service_token: 'idle-token',
    account: { extension: '201', display_name: 'Idle Test', password: USERS[201] },
  });
  display = await startDisplay();
  wm = await startWindowManager(display.display);
  tray = await startTrayHost(display.display);
  app = await startProgram({ home, display: display.display, args: ['--minimized'] });
  page = await connectPage(app);
  await until('the phone to register', async () => {
    const text = await pill();
    if (text === 'Ready') return true;
    throw new Error(`the status reads ${text}`);
  }, 60_000);
  if (await page.evaluate(`document.visibilityState`) !== 'hidden') throw new Error('the window is not hidden');
  const since = Date.now();
  console.log(`idle in the tray: started hidden, registered at the test PBX, sampled ${minutes} min from the registration`);
  console.log(`${'after'.padEnd(10)}${'PSS MiB'.padStart(10)}${'USS MiB'.padStart(10)}${'RSS MiB'.padStart(10)}${'procs'.padStart(7)}${'heap MiB'.padStart(10)}`);
  const marks = [1];
  for (let m = every; m < minutes; m += every) if (m > 1) marks.push(m);
  if (minutes > 1) marks.push(minutes);
  for (const m of marks) {
    await sleep(Math.max(0, since + m * 60000 - Date.now()));
    const s = await sample(`${m} min`, since);
    samples.push(s);
    console.log(
      `${s.label.padEnd(10)}${s.pssMiB.toFixed(1).padStart(10)}${s.ussMiB.toFixed(1).padStart(10)}${s.rssMiB.toFixed(1).padStart(10)}` +
        `${String(s.processes).padStart(7)}${s.heapMiB.toFixed(2).padStart(10)}  ${s.registered ? 'registered' : 'NOT REGISTERED'}`,
    );
  }
} catch (error) {
  failure = error;
  if (app) process.stderr.write(`${app.out.stderr.split('\n').slice(-30).join('\n')}\n`);
} finally {
  await cleanup();
}

if (samples.length > 1) {
  const first = samples[0];
  const last = samples.at(-1);
  const growth = (key) => `${(((last[key] - first[key]) / first[key]) * 100).toFixed(1)} %`;
  console.log('');
  console.log(`${'figure'.padEnd(34)}${'1 min'.padStart(10)}${last.label.padStart(10)}${'growth'.padStart(10)}`);
  for (const [name, key, digits] of [
    ['PSS, process tree (MiB)', 'pssMiB', 1],
    ['USS, process tree (MiB)', 'ussMiB', 1],
    ['RSS, process tree (MiB)', 'rssMiB', 1],
    ['page JS heap (MiB)', 'heapMiB', 2],
  ]) {
    console.log(`${name.padEnd(34)}${first[key].toFixed(digits).padStart(10)}${last[key].toFixed(digits).padStart(10)}${growth(key).padStart(10)}`);
  }
  if (!samples.every((s) => s.registered)) failure ??= new Error('the phone was not registered at every sample');
}
if (failure) {
  console.error(`idle stopped: ${failure.message}`);
  process.exitCode = 1;
}
