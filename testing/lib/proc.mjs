// Helpers for test drivers: free loopback ports, bounded waits, child processes that are
// always cleaned up.
//
// Waits are for conditions, never for a fixed time: on a loaded machine (two processors shared
// with other work) what takes 100 ms when quiet may take many seconds. The default limit is
// generous; a limit only bounds how long a broken run takes to report.
import { spawn } from 'node:child_process';
import net from 'node:net';

// How long a wait gives a condition by default: long enough for a starved machine, short enough
// that a failure is reported well within the test's own time limit.
export const WAIT_MS = 30_000;

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls `check` until it returns a truthy value or `timeoutMs` passes.
export async function waitFor(check, { timeoutMs = WAIT_MS, intervalMs = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) {
      const detail = last instanceof Error ? `: ${last.message}` : '';
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${detail}`);
    }
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

// `promise`, or a rejection naming `what` once `ms` have passed; the timer never outlives it.
export function within(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

export function waitForPort(port, { host = '127.0.0.1', timeoutMs = WAIT_MS } = {}) {
  return waitFor(
    () =>
      new Promise((resolve) => {
        const socket = net.connect(port, host);
        socket.once('connect', () => {
          socket.destroy();
          resolve(true);
        });
        socket.once('error', () => resolve(false));
      }),
    { timeoutMs, what: `port ${port}` },
  );
}

// Every child started through spawnGroup that has not ended yet. Each leads a process group of
// its own, so its children (a browser's renderers, a window manager's helpers) go with it.
const live = new Set();

function killGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
    return true;
  } catch {
    return false;
  }
}

// Whatever a test leaves behind dies with the test's process: when it ends normally, when the
// runner's time limit ends it (SIGTERM), and when it is interrupted. Nothing survives to hold
// the runner's output open.
function killAll() {
  for (const child of live) killGroup(child, 'SIGKILL');
}
process.on('exit', killAll);
for (const [signal, number] of [
  ['SIGTERM', 15],
  ['SIGINT', 2],
  ['SIGHUP', 1],
]) {
  process.on(signal, () => {
    killAll();
    // A script with a clean-up of its own (a benchmark's) gets a moment to finish it first.
    setTimeout(() => process.exit(128 + number), 2000);
  });
}

// Spawns `command` as the leader of a new process group, tracked until it ends. Its standard
// input is closed; its output goes where `options.stdio` says, never to this process's own
// streams, which the test runner reads to its end.
export function spawnGroup(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options, detached: true });
  live.add(child);
  child.once('exit', () => {
    live.delete(child);
    // Anything of the group still running was left behind by its leader.
    killGroup(child, 'SIGKILL');
  });
  // A command that cannot start reports through 'exit' (code null) and the caller's waits.
  child.once('error', () => live.delete(child));
  return child;
}

// The exit of a child as { code, signal }, also when it has already happened.
export function exitOf(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
}

// The exit of a child once its output has been read to the end (its pipes closed), so that what
// it wrote last is there to check; a pipe that something else still holds is waited for only
// briefly.
export function outputEnd(child) {
  const closed = new Promise((resolve) => {
    if (child.stdout?.closed !== false && child.stderr?.closed !== false && child.exitCode !== null) resolve();
    else child.once('close', resolve);
  });
  return exitOf(child).then(async (result) => {
    let timer;
    await Promise.race([closed, new Promise((resolve) => (timer = setTimeout(resolve, 2000)))]);
    clearTimeout(timer);
    return result;
  });
}

// Stops a child of spawnGroup: `signal` to its leader (or, with `group`, to the whole group), and
// SIGKILL to the group if it has not ended after `graceMs`. Resolves once it has ended.
export async function stopChild(child, { signal = 'SIGTERM', graceMs = 5000, group = false } = {}) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return exitOf(child ?? {});
  const exited = exitOf(child);
  if (group) killGroup(child, signal);
  else {
    try {
      child.kill(signal);
    } catch {
      // already gone
    }
  }
  const timer = setTimeout(() => killGroup(child, 'SIGKILL'), graceMs);
  const result = await exited;
  clearTimeout(timer);
  return result;
}

// A child process whose output is kept (and echoed when CORVANTA_TEST_VERBOSE is set), and
// which is killed with its process group by stop().
export function startProcess(command, args, options = {}) {
  const child = spawnGroup(command, args, options);
  const lines = [];
  const listeners = new Set();
  const take = (line) => {
    if (!line) return;
    lines.push(line);
    if (process.env.CORVANTA_TEST_VERBOSE) process.stderr.write(`[${command}] ${line}\n`);
    for (const l of listeners) l(line);
  };
  // A chunk may end inside a line (a long one, such as a logged message, often does): the rest
  // of that line comes with the next chunk of the same stream.
  const reader = () => {
    let partial = '';
    return {
      data: (chunk) => {
        const parts = (partial + chunk.toString()).split('\n');
        partial = parts.pop();
        for (const line of parts) take(line);
      },
      end: () => {
        take(partial);
        partial = '';
      },
    };
  };
  for (const stream of [child.stdout, child.stderr]) {
    if (!stream) continue;
    const r = reader();
    stream.on('data', r.data);
    stream.on('end', r.end);
  }
  const exited = outputEnd(child);
  let stopping = null;
  return {
    child,
    lines,
    exited,
    onLine(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    get running() {
      return child.exitCode === null && child.signalCode === null;
    },
    stop(signal = 'SIGTERM', graceMs = 3000) {
      stopping ??= stopChild(child, { signal, graceMs, group: true }).then(() => exited);
      return stopping;
    },
  };
}
