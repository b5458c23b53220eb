// Starts the fake phone service (server.py) for end-to-end tests and talks to its control routes.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WAIT_MS, spawnGroup, stopChild } from '../lib/proc.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// Resolves with { port, base, control, stop } once the server listens; rejects when it cannot
// start (for example when the port is taken).
export function startFakeService({ port = 0, token = 'test-token' } = {}) {
  const proc = spawnGroup('python3', ['-u', join(here, 'server.py'), '--port', String(port), '--token', token]);
  return new Promise((resolve, reject) => {
    let out = '';
    let err = '';
    // Generous: a loaded machine may take many seconds to start Python.
    const timer = setTimeout(() => {
      stopChild(proc, { signal: 'SIGKILL' });
      reject(new Error('the fake phone service did not start within 60 s'));
    }, 60_000);
    proc.stderr.on('data', (d) => (err += d));
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the fake phone service exited with ${code}: ${err}`));
    });
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^(\d+)\n/);
      if (!m) return;
      clearTimeout(timer);
      const base = `http://127.0.0.1:${m[1]}`;
      const control = async (method, path, body) => {
        const res = await fetch(base + path, {
          method,
          body: body === undefined ? undefined : JSON.stringify(body),
          signal: AbortSignal.timeout(WAIT_MS),
        });
        const text = await res.text();
        return text ? JSON.parse(text) : null;
      };
      const stop = () => stopChild(proc).then(() => {});
      resolve({ port: Number(m[1]), base, control, stop });
    });
  });
}
