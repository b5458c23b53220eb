// Set-up that is done needs no network: scripts/bootstrap on a set-up checkout, in a network
// namespace of its own (no interface but loopback), installs nothing and ends at once; a lock file
// that asks for other packages, a package removed from node_modules by hand, or its files deleted
// with its package.json left, still makes it reinstall, and a reinstall that cannot reach the
// registry fails saying so.
//
// Each case works on a copy of the checkout's set-up (its node_modules linked file by file), so
// a bootstrap that did reinstall or delete would do so there and never in the checkout itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { startProcess, within } from './lib/proc.mjs';

const source = process.env.CORVANTA_SOURCE_DIR ?? path.resolve(import.meta.dirname, '..');
const sourceWeb = path.join(source, 'web');
let scratch;

before(() => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'corvanta-bootstrap-'));
});
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// A checkout with the set-up of this one: the scripts bootstrap uses, the page's package files,
// and its installed packages as hard links (a copy only where links cannot be made), or with
// `recordOnly` npm's record of them alone.
function setUpCheckout(name, { recordOnly = false } = {}) {
  const root = path.join(scratch, name);
  fs.mkdirSync(path.join(root, 'scripts'), { recursive: true });
  for (const f of ['bootstrap', 'packages.txt', 'web-packages-current.mjs']) {
    fs.copyFileSync(path.join(source, 'scripts', f), path.join(root, 'scripts', f));
  }
  fs.chmodSync(path.join(root, 'scripts', 'bootstrap'), 0o755);
  fs.mkdirSync(path.join(root, 'web'));
  for (const f of ['package.json', 'package-lock.json']) {
    fs.copyFileSync(path.join(sourceWeb, f), path.join(root, 'web', f));
  }
  const from = path.join(sourceWeb, 'node_modules');
  const to = path.join(root, 'web', 'node_modules');
  if (recordOnly) {
    fs.mkdirSync(to);
    fs.copyFileSync(path.join(from, '.package-lock.json'), path.join(to, '.package-lock.json'));
    return root;
  }
  try {
    execFileSync('cp', ['-al', from, to], { stdio: 'pipe' });
  } catch {
    fs.rmSync(to, { recursive: true, force: true });
    execFileSync('cp', ['-a', from, to], { stdio: 'pipe' });
  }
  return root;
}

// Runs `command` in a new network namespace (as root, or as root of a new user namespace).
// Runs the checkout's bootstrap with loopback only, for at most 60 s: its exit code and lines.
async function bootstrapOffline(root, what, env = {}) {
  const userns = process.getuid() === 0 ? [] : ['-r'];
  const run = startProcess('unshare', [...userns, '-n', path.join(root, 'scripts', 'bootstrap')], { env: { ...process.env, ...env } });
  try {
    const { code } = await within(run.exited, 60_000, what);
    return { code, lines: run.lines };
  } finally {
    await run.stop('SIGKILL');
  }
}

function identity(file) {
  const s = fs.statSync(file);
  return { ino: s.ino, mtimeMs: s.mtimeMs };
}

test('bootstrap on a set-up checkout without a network installs nothing and ends within 60 s', { timeout: 120_000 }, async () => {
  const root = setUpCheckout('offline');
  const modules = path.join(root, 'web', 'node_modules');
  const record = path.join(modules, '.package-lock.json');
  const firstPackage = Object.keys(JSON.parse(fs.readFileSync(record, 'utf8')).packages).find((p) => p);
  const marker = path.join(root, 'web', firstPackage, 'package.json');
  const before = { record: identity(record), marker: identity(marker) };

  const { code, lines } = await bootstrapOffline(root, 'bootstrap to end without a network');
  assert.equal(code, 0, lines.join('\n'));
  assert.ok(!lines.some((l) => l.includes('installing')), lines.join('\n'));
  // Not deleted and fetched again: the very files it found are still there.
  assert.deepEqual({ record: identity(record), marker: identity(marker) }, before);
});

test('a lock file that asks for other packages than the installed ones makes bootstrap reinstall', { timeout: 120_000 }, async () => {
  const lock = JSON.parse(fs.readFileSync(path.join(sourceWeb, 'package-lock.json'), 'utf8'));
  const installed = JSON.parse(fs.readFileSync(path.join(sourceWeb, 'node_modules', '.package-lock.json'), 'utf8'));
  const someInstalled = Object.keys(installed.packages).find((p) => p.startsWith('node_modules/'));
  // A package that names no entry file (no `main`, no `exports`): Node looks for its index.js.
  const namesNoEntry = Object.keys(installed.packages).find((p) => {
    if (!p.startsWith('node_modules/') || installed.packages[p].link) return false;
    const manifest = JSON.parse(fs.readFileSync(path.join(sourceWeb, p, 'package.json'), 'utf8'));
    return !manifest.main && !manifest.exports;
  });

  const cases = [
    { name: 'the same lock file', change: () => {}, current: true },
    {
      name: "a package's version",
      change: (l) => {
        l.packages[someInstalled] = { ...l.packages[someInstalled], version: '0.0.0-other' };
      },
      current: false,
    },
    {
      name: "a package's integrity",
      change: (l) => {
        l.packages[someInstalled] = { ...l.packages[someInstalled], integrity: 'sha512-other' };
      },
      current: false,
    },
    {
      name: 'a package added',
      change: (l) => {
        l.packages['node_modules/corvanta-not-installed'] = { version: '1.0.0', dev: true };
      },
      current: false,
    },
    {
      name: 'a package removed',
      change: (l) => {
        delete l.packages[someInstalled];
      },
      current: false,
    },
    {
      name: 'the project version',
      change: (l) => {
        l.version = '0.0.0-other';
      },
      current: false,
    },
    {
      // npm leaves out optional packages of other platforms; that is still the lock file's set-up.
      name: 'an optional package of another platform, not installed',
      change: (l) => {
        l.packages['node_modules/@corvanta/other-platform'] = { version: '1.0.0', optional: true, os: ['aix'] };
      },
      current: true,
    },
    // Removed by hand: npm's record still lists them.
    { name: 'the SIP library removed from node_modules', remove: 'node_modules/sip.js', missing: 'node_modules/sip.js' },
    { name: 'an installed package removed from node_modules', remove: someInstalled, missing: someInstalled },
    { name: "an installed package's manifest removed", remove: path.join(someInstalled, 'package.json'), missing: someInstalled },
    // Files deleted by hand with the package.json left: the page's build could not resolve them.
    { name: "the SIP library's files deleted, its manifest kept", keepOnlyManifest: 'node_modules/sip.js', lost: 'node_modules/sip.js' },
    { name: "the SIP library's entry folder deleted", remove: 'node_modules/sip.js/lib', lost: 'node_modules/sip.js' },
    { name: 'the files of a package that names no entry deleted, its manifest kept', keepOnlyManifest: namesNoEntry, lost: namesNoEntry },
  ];
  // The checkout's packages are hard links: only ever moved aside and back here, never written.
  const dir = path.join(setUpCheckout('decision'), 'web');
  for (const c of cases) {
    const changed = structuredClone(lock);
    c.change?.(changed);
    fs.writeFileSync(path.join(dir, 'package-lock.json'), JSON.stringify(changed, null, 2));
    const removed = (c.remove ?? c.keepOnlyManifest) && path.join(dir, c.remove ?? c.keepOnlyManifest);
    if (removed) fs.renameSync(removed, `${removed}.aside`);
    if (c.keepOnlyManifest) {
      fs.mkdirSync(removed);
      fs.linkSync(path.join(`${removed}.aside`, 'package.json'), path.join(removed, 'package.json'));
    }
    let status = 0;
    let output = '';
    try {
      execFileSync(process.execPath, [path.join(source, 'scripts', 'web-packages-current.mjs'), dir], { stdio: 'pipe' });
    } catch (err) {
      status = err.status;
      output = err.stdout.toString();
    } finally {
      if (c.keepOnlyManifest) fs.rmSync(removed, { recursive: true });
      if (removed) fs.renameSync(`${removed}.aside`, removed);
    }
    assert.equal(status, c.current ? 0 : 1, `${c.name}: ${output}`);
    if (c.missing) assert.equal(output, `${c.missing} is missing from node_modules\n`, c.name);
    if (c.lost) assert.equal(output, `${c.lost} has lost its files in node_modules (only its package.json is left)\n`, c.name);
  }

  // Nothing installed at all.
  fs.rmSync(path.join(dir, 'node_modules'), { recursive: true });
  assert.throws(() => execFileSync(process.execPath, [path.join(source, 'scripts', 'web-packages-current.mjs'), dir], { stdio: 'pipe' }));

  // And bootstrap acts on it: offline, with npm told to use only an empty cache, its reinstall is
  // tried and fails at once rather than after the registry's time-outs, saying why.
  const changedLock = setUpCheckout('changed', { recordOnly: true });
  const changed = structuredClone(lock);
  changed.packages[someInstalled] = { ...changed.packages[someInstalled], version: '0.0.0-other' };
  fs.writeFileSync(path.join(changedLock, 'web', 'package-lock.json'), JSON.stringify(changed, null, 2));
  // Every package removed by hand, npm's record of them kept.
  const removedByHand = setUpCheckout('removed', { recordOnly: true });
  const firstRecorded = Object.keys(installed.packages).find((p) => p);
  const runs = [
    { root: changedLock, why: `${someInstalled} is not installed as the lock file says` },
    { root: removedByHand, why: `${firstRecorded} is missing from node_modules` },
  ];
  for (const { root, why } of runs) {
    const { code, lines } = await bootstrapOffline(root, 'bootstrap to try the reinstall', {
      npm_config_offline: 'true',
      npm_config_cache: path.join(scratch, 'empty-npm-cache'),
    });
    const output = lines.join('\n');
    assert.notEqual(code, 0, output);
    assert.ok(lines.some((l) => l.includes(`installing the page's packages (${why})`)), output);
    assert.match(output, /bootstrap: the page's packages could not be installed from the npm registry/);
  }
});
