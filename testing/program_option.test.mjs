// Which program the end-to-end helpers and the benchmarks start: the one named when it is started
// (a benchmark's --program sets it after the helpers are imported), and a program that is not
// there is an error at once, naming the path, before anything else is started.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startProcess, within } from './lib/proc.mjs';
import { startProgram } from './e2e/lib/app.mjs';

const source = process.env.CORVANTA_SOURCE_DIR ?? path.resolve(import.meta.dirname, '..');
let scratch;
let missing;

before(() => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'corvanta-program-option-'));
  missing = path.join(scratch, 'not-built', 'corvanta-phone');
});
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

test('startProgram starts the program named after the helpers were imported, and refuses a missing one at once', async () => {
  // A stand-in that notes its arguments and ends.
  const standIn = path.join(scratch, 'stand-in');
  fs.writeFileSync(standIn, '#!/bin/sh\necho "$@" > "$0.ran"\n', { mode: 0o755 });
  const saved = process.env.CORVANTA_PROGRAM;
  try {
    process.env.CORVANTA_PROGRAM = standIn;
    const app = await startProgram({ args: ['--minimized'], debug: false });
    await within(app.exited, 30_000, 'the stand-in to end');
    assert.equal(fs.readFileSync(`${standIn}.ran`, 'utf8'), '--minimized\n');

    process.env.CORVANTA_PROGRAM = missing;
    await assert.rejects(startProgram({ debug: false }), (error) => error.message.includes(`no program to start at ${missing}`));
  } finally {
    if (saved === undefined) delete process.env.CORVANTA_PROGRAM;
    else process.env.CORVANTA_PROGRAM = saved;
  }
});

test('a benchmark given a program that is not there ends at once, naming it, and starts nothing', { timeout: 120_000 }, async () => {
  for (const bench of ['soak', 'idle', 'startup']) {
    const env = { ...process.env };
    delete env.CORVANTA_PROGRAM;
    const run = startProcess(process.execPath, [path.join(source, 'bench', `${bench}.mjs`), '--program', missing], { env });
    try {
      const { code } = await within(run.exited, 30_000, `bench/${bench}.mjs to end`);
      const output = run.lines.join('\n');
      assert.equal(code, 2, `${bench}: ${output}`);
      assert.ok(output.includes(`no program to start at ${missing}`), `${bench}: ${output}`);
      assert.equal(run.lines.length, 1, `${bench} said more than why it ended: ${output}`);
    } finally {
      await run.stop('SIGKILL');
    }
  }
});
