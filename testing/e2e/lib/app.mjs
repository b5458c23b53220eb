// Starts the real program under its own Xvfb display with a throw-away home, and drives its page
// through the DevTools protocol that Qt WebEngine exposes on a loopback port.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, readFileSync, writeFileSync, chmodSync, openSync, closeSync, constants, accessSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { WAIT_MS, exitOf, freePort, outputEnd, spawnGroup, stopChild, within } from '../../lib/proc.mjs';

export { freePort };

const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.CORVANTA_SOURCE_DIR || join(here, '..', '..', '..');
// The program under test: CORVANTA_PROGRAM as it is when asked (a script may set it after
// importing this), or the default build's.
const defaultProgram = join(sourceDir, 'build', 'default', 'native', 'corvanta-phone');
export function programPath() {
  return process.env.CORVANTA_PROGRAM || defaultProgram;
}

// Throws at once, saying which path, unless `path` is a program that can be started: a missing
// one would otherwise only show as a page that never comes.
export function checkProgram(path = programPath()) {
  let file;
  try {
    file = statSync(path);
    accessSync(path, constants.X_OK);
  } catch (error) {
    throw new Error(`no program to start at ${path} (${error.code ?? error.message}): build it with scripts/build default, or name another`);
  }
  if (!file.isFile()) throw new Error(`no program to start at ${path}: it is not a file`);
  return path;
}

// For a script's --program: makes `path` the program that startProgram() starts, or ends the
// script at once with exit code 2, saying why, when it cannot be started.
export function useProgram(path) {
  try {
    process.env.CORVANTA_PROGRAM = checkProgram(path);
  } catch (error) {
    console.error(error.message);
    process.exit(2);
  }
}
const require = createRequire(join(sourceDir, 'web', 'package.json'));
const WebSocket = require('ws');

// How long a process of the desktop (X server, the program's page) may take to come up on a
// loaded machine before its start counts as failed.
export const START_MS = 60_000;
// The longest a single DevTools call may take (an evaluation that awaits a promise included).
const CALL_MS = 120_000;

export async function waitFor(what, fn, { timeout = WAIT_MS, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${last ? `: ${last.message}` : ''}`);
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

// A synchronous X client (xdotool, xwininfo, xprop, import) on `display`, bounded so that one
// that blocks (xdotool's --sync on a window that never changes) cannot stall the test's own
// timers; it then reports an error status like any failed run.
export function xrun(display, cmd, args, { encoding = 'utf8', timeout = START_MS } = {}) {
  const r = spawnSync(cmd, args, { env: { ...process.env, DISPLAY: display }, encoding, timeout, killSignal: 'SIGKILL' });
  if (r.error?.code === 'ETIMEDOUT') throw new Error(`${cmd} ${args.join(' ')} did not finish within ${timeout} ms`);
  return r;
}

// An X display of our own; resolves with its number. Without -noreset the server resets each
// time its last client leaves, and a client connecting meanwhile is turned away: a probe such as
// xprop, polling while the window manager starts, made openbox fail with "Failed to open the
// display".
export async function startDisplay() {
  const proc = spawnGroup('Xvfb', ['-displayfd', '1', '-screen', '0', '1280x800x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const stop = () => stopChild(proc);
  try {
    const display = await within(
      new Promise((resolve, reject) => {
        let buf = '';
        proc.stdout.on('data', (d) => {
          buf += d;
          const m = buf.match(/(\d+)\n/);
          if (m) resolve(`:${m[1]}`);
        });
        exitOf(proc).then(({ code, signal }) => reject(new Error(`Xvfb exited with ${code ?? signal}`)));
      }),
      START_MS,
      'Xvfb to start',
    );
    return { display, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

// A fresh home with XDG folders; removed by cleanup().
export function makeHome() {
  const home = mkdtempSync(join(tmpdir(), 'corvanta-e2e-'));
  const env = {
    HOME: home,
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_RUNTIME_DIR: join(home, 'run'),
    XDG_CACHE_HOME: join(home, '.cache'),
  };
  for (const d of [env.XDG_DATA_HOME, env.XDG_CONFIG_HOME, env.XDG_CACHE_HOME]) mkdirSync(d, { recursive: true });
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  return { home, env, dataDir: join(env.XDG_DATA_HOME, 'com.corvanta.phone'), cleanup: () => rmSync(home, { recursive: true, force: true }) };
}

export function writeProvisioning(dataDir, doc) {
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const file = join(dataDir, 'provisioning.json');
  writeFileSync(file, JSON.stringify(doc, null, 2), { mode: 0o600 });
  chmodSync(file, 0o600);
  return file;
}

// Starts the program. Options: args, env (extra), home (from makeHome), display, debug (false to
// not open the DevTools port), stdout (a descriptor to give the program as its standard output
// instead of a pipe read here). Resolves with a handle.
export async function startProgram({ args = [], env = {}, home, display, debug = true, chromiumFlags = '', stdout } = {}) {
  const program = checkProgram();
  const port = debug ? await freePort() : 0;
  const childEnv = {
    ...process.env,
    ...(home ? home.env : {}),
    DISPLAY: display,
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    NO_COLOR: '1',
    QT_QPA_PLATFORM: 'xcb',
    ...env,
  };
  if (debug) childEnv.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${port}`;
  const flags = [
    process.env.QTWEBENGINE_CHROMIUM_FLAGS || '',
    '--use-fake-device-for-media-stream --use-fake-ui-for-media-stream',
    chromiumFlags,
  ].join(' ').trim();
  childEnv.QTWEBENGINE_CHROMIUM_FLAGS = flags;
  delete childEnv.DBUS_SESSION_BUS_ADDRESS_OVERRIDE;
  const proc = spawnGroup(program, args, { env: childEnv, stdio: ['ignore', stdout ?? 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  proc.stdout?.on('data', (d) => (out.stdout += d));
  proc.stderr.on('data', (d) => (out.stderr += d));
  // Settles once the program has ended and its output is read to the end.
  const exited = outputEnd(proc);
  const handle = { proc, port, out, exited, page: null };
  handle.stop = async () => {
    if (handle.page) handle.page.close();
    await stopChild(proc);
    await exited;
  };
  return handle;
}

// A descriptor for writing to a pipe that has no reader any more: what a program gets as its
// standard output when it was piped into one that has quit. Close it once given to a child.
export function pipeWithoutReader(dir) {
  const fifo = join(dir, `no-reader-${process.pid}-${Date.now()}`);
  const made = spawnSync('mkfifo', ['-m', '600', fifo]);
  if (made.status !== 0) throw new Error(`mkfifo failed: ${made.stderr}`);
  // A FIFO opens for writing only while it has a reader: open one, then let it go.
  const reader = openSync(fifo, constants.O_RDONLY | constants.O_NONBLOCK);
  const writer = openSync(fifo, constants.O_WRONLY);
  closeSync(reader);
  rmSync(fifo);
  return writer;
}

// Connects to the program's page (the app:// document) over the DevTools protocol.
export async function connectPage(handle, { timeout = START_MS } = {}) {
  const target = await waitFor(
    'the page to be listed for debugging',
    async () => {
      const { exitCode, signalCode } = handle.proc;
      if (exitCode !== null || signalCode !== null) throw new Error(`program exited (${exitCode ?? signalCode}): ${handle.out.stderr}`);
      const res = await fetch(`http://127.0.0.1:${handle.port}/json/list`, { signal: AbortSignal.timeout(10_000) });
      const list = await res.json();
      return list.find((t) => t.type === 'page' && t.url.startsWith('app://localhost/'));
    },
    { timeout },
  );
  const ws = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false });
  await within(
    new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('error', reject);
    }),
    timeout,
    'the DevTools connection',
  ).catch((error) => {
    ws.terminate();
    throw error;
  });
  let nextId = 1;
  const pending = new Map();
  const listeners = [];
  // A page that went away (the program ended or crashed) fails every call still waiting.
  let gone = null;
  const fail = (why) => {
    gone ??= new Error(`the page's DevTools connection ${why}`);
    for (const { reject } of pending.values()) reject(gone);
    pending.clear();
  };
  ws.on('close', () => fail('closed'));
  ws.on('error', (error) => fail(`failed: ${error.message}`));
  ws.on('message', (data) => {
    const msg = JSON.parse(data.toString());
    if (msg.id && pending.has(msg.id)) {
      const { resolve, reject } = pending.get(msg.id);
      pending.delete(msg.id);
      if (msg.error) reject(new Error(msg.error.message));
      else resolve(msg.result);
    } else if (msg.method) {
      for (const l of listeners) l(msg);
    }
  });
  // Every call is answered or fails: a page that stops answering is reported, not waited for
  // until the runner's limit.
  const send = (method, params = {}) => {
    if (gone) return Promise.reject(gone);
    const id = nextId++;
    const answer = new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      ws.send(JSON.stringify({ id, method, params }));
    });
    return within(answer, CALL_MS, `the page to answer ${method}`).finally(() => pending.delete(id));
  };
  const page = {
    target,
    send,
    on: (fn) => listeners.push(fn),
    // Evaluates an expression (awaiting promises) and returns its JSON value.
    async evaluate(expression) {
      const r = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
      if (r.exceptionDetails) {
        throw new Error(r.exceptionDetails.exception?.description || r.exceptionDetails.text);
      }
      return r.result.value;
    },
    // Calls a native command from the page; resolves {ok, value} or {ok:false, error}.
    invoke(name, args = {}) {
      return page.evaluate(
        `window.__CORVANTA_IPC__.invoke(${JSON.stringify(name)}, ${JSON.stringify(args)})` +
          `.then(v => ({ok: true, value: v}), e => ({ok: false, error: String(e)}))`,
      );
    },
    // The same call's value as the page holds it, written back as JSON text: its objects' members
    // come in the order the native side sent them. A failure gives "error: " and its text.
    invokeText(name, args = {}) {
      return page.evaluate(
        `window.__CORVANTA_IPC__.invoke(${JSON.stringify(name)}, ${JSON.stringify(args)})` +
          `.then(v => JSON.stringify(v), e => 'error: ' + String(e))`,
      );
    },
    close: () => ws.close(),
  };
  handle.page = page;
  await waitFor('the native bridge', () => page.evaluate('!!window.__CORVANTA_IPC__'), { timeout });
  return page;
}

// X11 facts about a window, by its title (xdotool + xwininfo).
export function findWindow(display, title) {
  const r = xrun(display, 'xdotool', ['search', '--name', `^${title}$`]);
  const ids = r.stdout.trim().split('\n').filter(Boolean);
  let best = null;
  for (const id of ids) {
    const info = xrun(display, 'xwininfo', ['-id', id]).stdout;
    const num = (label) => Number((info.match(new RegExp(`${label}:\\s+(-?\\d+)`)) || [])[1]);
    const w = {
      id,
      width: num('Width'),
      height: num('Height'),
      x: num('Absolute upper-left X'),
      y: num('Absolute upper-left Y'),
      mapped: /Map State: IsViewable/.test(info),
    };
    // Qt also makes tiny helper windows with the same name; the real one is the largest.
    if (!best || w.width * w.height > best.width * best.height) best = w;
  }
  return best;
}

export function readJson(file) {
  return JSON.parse(readFileSync(file, 'utf8'));
}

// Records the page's events of the given names in `page.events`, with their arrival times in
// the page. Each event is pushed to the test through a DevTools binding as the page handles it,
// not read back later: after app-quitting the program ends 1.5 s on, and on a loaded machine a
// poll of the page may not be answered before the page is gone.
export async function recordEvents(page, names) {
  if (!page.events) {
    page.events = [];
    page.on((msg) => {
      if (msg.method === 'Runtime.bindingCalled' && msg.params.name === '__testEvent') page.events.push(JSON.parse(msg.params.payload));
    });
    await page.send('Runtime.addBinding', { name: '__testEvent' });
  }
  await page.evaluate(`(async () => {
    for (const name of ${JSON.stringify(names)}) {
      await window.__CORVANTA_IPC__.listen(name, (payload) => window.__testEvent(JSON.stringify({ name, payload, at: Date.now() })));
    }
    return true;
  })()`);
}
