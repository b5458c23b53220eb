// Starts the fake phone service (server.py) for end-to-end tests and talks to its control routes.
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

// Resolves with { port, base, control, stop } once the server listens; rejects when it cannot
// start (for example when the port is taken).
export function startFakeService({ port = 0, token = 'test-token' } = {}) {
  const proc = spawn('python3', ['-u', join(here, 'server.py'), '--port', String(port), '--token', token], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    let err = '';
    const timer = setTimeout(() => {
      proc.kill('SIGKILL');
      reject(new Error('the fake phone service did not start'));
    }, 15000);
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
        const res = await fetch(base + path, { method, body: body === undefined ? undefined : JSON.stringify(body) });
        const text = await res.text();
        return text ? JSON.parse(text) : null;
      };
      const stop = () =>
        new Promise((done) => {
          if (proc.exitCode !== null || proc.signalCode !== null) return done();
          proc.removeAllListeners('exit');
          proc.once('exit', () => done());
          proc.kill('SIGTERM');
        });
      resolve({ port: Number(m[1]), base, control, stop });
    });
  });
}
