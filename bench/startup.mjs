// Whole-program figures: how long the real program takes from being started until its page has
// finished start-up, and how much memory its process tree (the program and its
// QtWebEngineProcess children) holds once idle. Each run has its own throw-away home, so every
// run is a first start; all runs share one Xvfb display.
//
//   node bench/startup.mjs [--runs N] [--settle-ms MS] [--program PATH]
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { makeHome, program as defaultProgram, sourceDir, startDisplay, startProgram } from '../testing/e2e/lib/app.mjs';
import { processTree, treeMemory } from './lib/process_tree.mjs';

const require = createRequire(join(sourceDir, 'web', 'package.json'));
const WebSocket = require('ws');

const { values: opts } = parseArgs({
  options: {
    runs: { type: 'string', default: '5' },
    'settle-ms': { type: 'string', default: '3000' },
    program: { type: 'string', default: defaultProgram },
  },
});
const runs = Number(opts.runs);
const settleMs = Number(opts['settle-ms']);
process.env.CORVANTA_PROGRAM = opts.program;

// The same condition the page tests use: the phone view shown and start-up's own work done.
const READY = `document.readyState === 'complete' && !document.getElementById('app').hidden &&
  document.getElementById('app-version').textContent !== ''`;
const POLL_MS = 10;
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

async function oneRun(display) {
  const home = makeHome();
  const started = performance.now();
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
    const listedMs = performance.now() - started;
    ws = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false });
    await new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('error', reject);
    });
    await until('the page to finish start-up', () => evaluate(ws, READY), deadline);
    const readyMs = performance.now() - started;
    ws.close();
    ws = null;
    await sleep(settleMs);
    const memory = treeMemory(app.proc.pid);
    return { listedMs, readyMs, ...memory };
  } finally {
    if (ws) ws.close();
    const leftovers = processTree(app.proc.pid);
    await app.stop();
    for (const pid of leftovers) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    home.cleanup();
  }
}

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  const median = sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  return [sorted[0], median, sorted.at(-1)];
}

const display = await startDisplay();
const results = [];
try {
  // One start first that is not counted: it warms the file cache like a second launch would.
  await oneRun(display.display);
  for (let i = 0; i < runs; ++i) results.push(await oneRun(display.display));
} finally {
  await display.stop();
}

const rows = [
  ['start-up until page ready (ms)', results.map((r) => r.readyMs), 0],
  ['  of which until page listed (ms)', results.map((r) => r.listedMs), 0],
  ['idle RSS, process tree (MiB)', results.map((r) => r.rssMiB), 1],
  ['idle PSS, process tree (MiB)', results.map((r) => r.pssMiB), 1],
  ['processes in the tree', results.map((r) => r.pids.length), 0],
];
console.log(`whole program: ${runs} runs after 1 warm-up, idle figures ${settleMs} ms after ready`);
console.log(`${'figure'.padEnd(36)}${'min'.padStart(10)}${'median'.padStart(10)}${'max'.padStart(10)}`);
for (const [name, values, digits] of rows) {
  const cells = stats(values).map((v) => v.toFixed(digits).padStart(10));
  console.log(`${name.padEnd(36)}${cells.join('')}`);
}
