// Starts that cannot go on end with a message on standard error and a non-zero exit code, even
// with logging switched off: Qt without a display, and a running instance that does not answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { checkProgram, makeHome } from './lib/app.mjs';
import { outputEnd, spawnGroup, stopChild, within } from '../lib/proc.mjs';

// Runs the program to its end (bounded) and resolves with its exit and output.
async function runToEnd(env, { args = [], timeout = 60000 } = {}) {
  const childEnv = { ...process.env, QTWEBENGINE_DISABLE_SANDBOX: '1', NO_COLOR: '1', CORVANTA_LOG: '', ...env };
  for (const [k, v] of Object.entries(childEnv)) if (v === undefined) delete childEnv[k];
  const proc = spawnGroup(checkProgram(), args, { env: childEnv });
  const out = { stdout: '', stderr: '' };
  proc.stdout.on('data', (d) => (out.stdout += d));
  proc.stderr.on('data', (d) => (out.stderr += d));
  try {
    const { code, signal } = await within(outputEnd(proc), timeout, 'the program to end');
    return { code, signal, ...out };
  } catch (error) {
    await stopChild(proc, { signal: 'SIGKILL' });
    throw new Error(`${error.message}: ${out.stderr.slice(-2000)}`);
  }
}

test('without a display, Qt\'s fatal error ends the program with its text on stderr and 101', async () => {
  const home = makeHome();
  try {
    const r = await runToEnd({ ...home.env, DISPLAY: undefined, WAYLAND_DISPLAY: undefined, QT_QPA_PLATFORM: 'xcb' });
    assert.equal(r.signal, null, `ended by ${r.signal}: ${r.stderr}`);
    assert.equal(r.code, 101, r.stderr);
    assert.match(r.stderr, /no Qt platform plugin could be initialized/);
    assert.equal(r.stdout, '', 'logging is off');
  } finally {
    home.cleanup();
  }
});

test('a later start whose running instance never answers says so on stderr and fails', async () => {
  const home = makeHome();
  // Stands in for a hung instance: it accepts the connection and never reads or answers.
  const folder = join(home.env.XDG_RUNTIME_DIR, 'com.corvanta.phone');
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  const held = [];
  const hung = createServer({ pauseOnConnect: true }, (socket) => held.push(socket));
  await new Promise((resolve, reject) => {
    hung.once('error', reject);
    hung.listen(join(folder, 'instance.sock'), resolve);
  });
  try {
    const started = Date.now();
    const r = await runToEnd({ ...home.env, QT_QPA_PLATFORM: 'offscreen' }, { args: ['tel:100'] });
    assert.equal(r.signal, null, `ended by ${r.signal}: ${r.stderr}`);
    assert.notEqual(r.code, 0, r.stderr);
    assert.match(r.stderr, /did not confirm/);
    assert.ok(held.length >= 1, 'the start reached the running instance');
    assert.ok(Date.now() - started < 45000);
  } finally {
    for (const s of held) s.destroy();
    await new Promise((resolve) => hung.close(resolve));
    home.cleanup();
  }
});
