// Headless Chromium (Debian's) with a fake microphone that plays a known tone, serving a
// bundled script page on loopback. Used for the far end of test calls and for driving the
// phone engine in a real browser engine.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitFor, within } from '../lib/proc.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// How long a browser may take to start and run its page's script on a loaded machine.
const START_MS = 60_000;
export const sourceDir = path.resolve(here, '../..');
const webRequire = createRequire(path.join(sourceDir, 'web', 'package.json'));

export function chromiumArgs(toneWav) {
  const args = [
    '--no-sandbox',
    '--headless',
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--use-fake-device-for-media-stream',
    '--use-fake-ui-for-media-stream',
    '--allow-loopback-in-peer-connection',
    '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--autoplay-policy=no-user-gesture-required',
  ];
  if (toneWav) args.push(`--use-file-for-fake-audio-capture=${toneWav}`);
  return args;
}

// A WAV of a steady sine at `hz` that the fake microphone loops.
export function makeToneWav(dir, hz) {
  const file = path.join(dir, `tone-${hz}.wav`);
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', file, 'synth', '10', 'sine', String(hz), 'vol', '0.5']);
  return file;
}

// Bundles are made once per entry and process: every far end of a test file runs the same script.
const bundles = new Map();

export function bundle(entry) {
  if (!bundles.has(entry)) {
    const made = buildBundle(entry);
    made.catch(() => bundles.delete(entry));
    bundles.set(entry, made);
  }
  return bundles.get(entry);
}

async function buildBundle(entry) {
  const esbuild = webRequire('esbuild');
  const result = await esbuild.build({
    entryPoints: [entry],
    bundle: true,
    format: 'esm',
    target: 'chrome102',
    write: false,
    nodePaths: [path.join(sourceDir, 'web', 'node_modules')],
    logLevel: 'silent',
    // The page's modules import their style sheets; a script page needs none of them.
    loader: { '.css': 'empty' },
  });
  return result.outputFiles[0].text;
}

function serve(script) {
  const html = '<!doctype html><meta charset="utf-8"><title>test peer</title><script type="module" src="/app.js"></script>';
  const server = http.createServer((req, res) => {
    if (req.url === '/app.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(script);
    } else {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(html);
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Opens `entry` (bundled) in a fresh headless Chromium whose microphone plays `toneHz`.
// `ready` names the global the page defines once its script has run.
export async function openPeer({ entry, toneHz, ready }) {
  const { chromium } = webRequire('playwright-core');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvanta-peer-'));
  const wav = toneHz ? makeToneWav(dir, toneHz) : null;
  const script = await bundle(entry);
  const server = await serve(script);
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: process.env.CORVANTA_CHROMIUM ?? '/usr/bin/chromium',
      headless: true,
      args: chromiumArgs(wav),
      timeout: START_MS,
    });
    const page = await browser.newPage();
    const consoleLines = [];
    page.on('console', (m) => {
      consoleLines.push(m.text());
      if (process.env.CORVANTA_TEST_VERBOSE) process.stderr.write(`[peer ${toneHz}] ${m.text()}\n`);
    });
    page.on('pageerror', (e) => consoleLines.push(`pageerror: ${e.message}`));
    await page.goto(`http://127.0.0.1:${server.address().port}/`, { timeout: START_MS });
    await page.waitForFunction((name) => Boolean(window[name]), ready, { timeout: START_MS });
    return {
      page,
      consoleLines,
      async close() {
        try {
          await browser.close();
        } finally {
          server.close();
          fs.rmSync(dir, { recursive: true, force: true });
        }
      },
    };
  } catch (error) {
    await browser?.close().catch(() => {});
    server.close();
    fs.rmSync(dir, { recursive: true, force: true });
    throw error;
  }
}

// A far end; with `register` ({ pbx, extension, password, autoAnswer }) it is registered at
// the test PBX before it is returned, and an error is thrown when it cannot register.
export async function openFarEnd({ toneHz, register }) {
  const far = await openPeer({ entry: path.join(here, 'far_end.js'), toneHz, ready: 'farEnd' });
  if (!register) return far;
  const { pbx, extension, password, autoAnswer = false, domain = pbx.domain } = register;
  const ok = await within(
    far.page.evaluate((o) => window.farEnd.start(o), { wsUrl: pbx.wsUrl, domain, extension, password, autoAnswer }),
    START_MS,
    `the far end ${extension} to register`,
  ).catch((error) => error);
  if (ok !== true) {
    await far.close().catch(() => {});
    throw new Error(`the far end ${extension} could not register: ${ok?.message ?? ok}`);
  }
  return far;
}

// The page's phone engine alone in a browser (engine_page.js, as `window.phone`); closing it
// stops the engine first, so the PBX sees it unregister.
export async function openPhone({ toneHz }) {
  const phone = await openPeer({ entry: path.join(here, 'engine_page.js'), toneHz, ready: 'phone' });
  const closeBrowser = phone.close;
  phone.close = async () => {
    await phone.page.evaluate(() => window.phone.engine.stop()).catch(() => {});
    await closeBrowser();
  };
  return phone;
}

// What a page from openPhone or openFarEnd hears around `hz`.
function hearing(peer, hz) {
  return peer.page.evaluate((f) => (window.phone ?? window.farEnd).hearing(f), hz);
}

// The hearing once `peer` hears `hz` clearly above everything else, else null.
export async function hears(peer, hz) {
  const h = await hearing(peer, hz);
  return h && Math.abs(h.peakHz - hz) < 30 && h.peakDb > -60 ? h : null;
}

// The hearing once `peer` hears nothing near `hz`, else null.
export async function silentAt(peer, hz) {
  const h = await hearing(peer, hz);
  return h && h.nearDb < -90 ? h : null;
}

// Starts the engine of `phone` (from openPhone) as extension 201 with `password`, straight to
// `pbx` (no TURN), and waits until it is registered.
export async function startRegistered(phone, pbx, password, { timeoutMs } = {}) {
  await phone.page.evaluate((a) => window.phone.engine.start(a.account, a.net), {
    account: { extension: '201', authUser: '', displayName: 'Zov Vod', password },
    net: { mode: 'direct', sip_domain: pbx.domain, wss_url: pbx.wsUrl, ice_servers: [], relay_only: false },
  });
  await waitFor(async () => (await phone.page.evaluate(() => window.phone.log.reg.at(-1)))?.state === 'registered', {
    timeoutMs,
    what: 'the phone to register',
  });
}
