// Runs the built page in Debian's Chromium with a stand-in for the native side.
import { readFile, readdir } from 'node:fs/promises';
import { createServer } from 'node:http';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startPbx } from '../../../../testing/kamailio/pbx.mjs';
import { WAIT_MS } from '../../../../testing/lib/proc.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const distDir = process.env.CORVANTA_DIST ?? path.resolve(here, '../../../../dist');

// The policy the program puts into the page, so a violation shows up here as it would there.
const POLICY =
  "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost ws: wss: https:; " +
  "media-src 'self' blob: mediastream:; img-src 'self' data:; style-src 'self' 'unsafe-inline'; " +
  "script-src 'self'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

async function readTree(dir, prefix = '') {
  const files = new Map();
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const rel = `${prefix}/${entry.name}`;
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) for (const [k, v] of await readTree(full, rel)) files.set(k, v);
    else files.set(rel, await readFile(full));
  }
  return files;
}

// Serves the built page from memory (read once, so a rebuild meanwhile cannot tear it) on a
// free loopback port.
export async function servePage() {
  let files;
  try {
    files = await readTree(distDir);
  } catch (error) {
    throw new Error(`the built page is missing (${distDir}): run "npm run build" first`, { cause: error });
  }
  if (!files.has('/index.html')) throw new Error(`no index.html in ${distDir}`);
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const name = url.pathname === '/' ? '/index.html' : url.pathname;
    const body = files.get(name);
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'content-type': TYPES[path.extname(name)] ?? 'application/octet-stream',
      'content-security-policy': POLICY,
      'cache-control': 'no-store',
    });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

const FLAGS = [
  '--no-sandbox',
  '--headless',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
];

export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: FLAGS, timeout: 2 * WAIT_MS });
}

// The stand-in native side, installed before any page script runs. `replies` maps a command name
// (for store_get: "store_get:<name>"; for sms_request: "sms_request:<method> <path>"; for a
// listen: "listen:<event>") to {value}, {error} or
// {gate: name} (answered when the test calls window.__ipc.release(name, reply)). A command without
// an entry answers null. Every call is recorded in order in window.__ipc.log.
function installStandIn({ replies, mica }) {
  const handlers = new Map();
  const gates = new Map();
  let nextId = 1;
  const log = [];
  const answer = (key, fallback) => {
    const reply = window.__ipc.replies[key] ?? fallback;
    if (reply && 'gate' in reply) {
      return new Promise((resolve, reject) => gates.set(reply.gate, { resolve, reject }));
    }
    if (reply && 'error' in reply) return Promise.reject(reply.error);
    return Promise.resolve(reply ? reply.value : null);
  };
  window.__MICA = mica;
  window.__ipc = {
    replies,
    log,
    emit(event, payload) {
      for (const handler of handlers.get(event)?.values() ?? []) handler(payload);
    },
    release(gate, reply) {
      const g = gates.get(gate);
      gates.delete(gate);
      if ('error' in reply) g.reject(reply.error);
      else g.resolve(reply.value);
    },
    listening: (event) => (handlers.get(event)?.size ?? 0) > 0,
  };
  window.__CORVANTA_IPC__ = {
    invoke(name, args, headers) {
      const binary = args instanceof Uint8Array || args instanceof ArrayBuffer;
      log.push({ name, args: binary ? { bytes: args.byteLength } : args, headers });
      if (name === 'sms_request') {
        // Texting replies by route: "sms_request:<method> <path>", else "sms_request".
        const route = `sms_request:${args.method} ${args.path}`;
        return answer(route in window.__ipc.replies ? route : name, null);
      }
      const key = name === 'store_get' ? `store_get:${args.name}` : name;
      return answer(key, null);
    },
    async listen(event, handler) {
      log.push({ name: `listen:${event}` });
      await answer(`listen:${event}`, { value: null });
      const id = nextId++;
      if (!handlers.has(event)) handlers.set(event, new Map());
      handlers.get(event).set(id, handler);
      return id;
    },
    async unlisten(event, id) {
      handlers.get(event)?.delete(id);
    },
  };
}

// A good set of native replies; a test overrides what it needs.
export function defaultReplies() {
  return {
    'store_get:account': { value: { extension: '201', authUser: '', displayName: 'Zov Vod' } },
    'store_get:settings': { value: null },
    'store_get:calls': { value: [] },
    contacts_list: { value: [] },
    contacts_sync: { value: { contacts: [], online: false, changed: false } },
    app_info: { value: { version: '0.4.0' } },
    // The phone's connection waits here, so these tests see start-up alone.
    network_config: { gate: 'network_config' },
  };
}

// Opens the page with the stand-in. Collects script errors, console errors and policy
// violations so a test can assert there were none.
export async function openPage(browser, url, { replies = {}, mica = false, colorScheme = 'light', beforeLoad } = {}) {
  const context = await browser.newContext({ colorScheme });
  // Every wait and action of a test is bounded by the same generous limit as the other suites'.
  context.setDefaultTimeout(WAIT_MS);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`);
  });
  await page.addInitScript(installStandIn, { replies: { ...defaultReplies(), ...replies }, mica });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violations.push(`${e.violatedDirective}: ${e.blockedURI}`),
    );
  });
  if (beforeLoad) await beforeLoad(page);
  await page.goto(url);
  return { page, context, problems };
}

// Start-up has revealed the phone view.
export async function waitStarted(page) {
  await page.waitForFunction(() => !document.getElementById('app').hidden, null, { timeout: WAIT_MS });
}

export async function ipcLog(page) {
  return page.evaluate(() => window.__ipc.log);
}

// One served page and one browser for a whole test file, and the test PBX with `users` when they
// are given: started before the file's first test and closed after its last.
export function pageSuite({ users } = {}) {
  const suite = {
    server: null,
    browser: null,
    pbx: null,
    open: (options) => openPage(suite.browser, suite.server.url, options),
    // A fresh page that has started; closed after `fn` whatever happens.
    async withPage(options, fn) {
      const { page, context, problems } = await suite.open(options);
      try {
        await waitStarted(page);
        await fn(page, problems);
      } finally {
        await context.close();
      }
    },
  };
  before(async () => {
    suite.server = await servePage();
    suite.browser = await launchBrowser();
    if (users) suite.pbx = await startPbx({ users });
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
    await suite.pbx?.close();
  });
  return suite;
}
