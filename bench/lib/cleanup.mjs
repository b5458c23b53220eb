// Stops what a benchmark started, once, however it ends (finished, failed, or interrupted).
import { processTree } from './process_tree.mjs';

// `current()` tells what is running now: the program (`app`, as testing/e2e/lib/app.mjs starts
// it), the functions that stop the other parts in the order to stop them, and the throw-away
// home. Returns the function that cleans up; SIGINT and SIGTERM call it and exit with 130.
export function cleanupOnExit(current) {
  let cleaning = null;
  const cleanup = () => {
    cleaning ??= (async () => {
      const { app, stoppers = [], home } = current();
      // The program's children outlive it when it is killed; note them first.
      const leftovers = app ? processTree(app.proc.pid) : [];
      await app?.stop().catch(() => {});
      for (const pid of leftovers) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
      for (const stop of stoppers) await Promise.resolve().then(stop).catch(() => {});
      home?.cleanup();
    })();
    return cleaning;
  };
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.once(signal, () => {
      cleanup().finally(() => process.exit(130));
    });
  }
  return cleanup;
}
