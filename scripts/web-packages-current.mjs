// Tells scripts/bootstrap whether web/node_modules holds what web/package-lock.json asks for,
// without asking the registry. Usage: node web-packages-current.mjs WEB_DIR
// Exit 0: installed as the lock file says. Exit 1: (re)install; the reason is printed.
//
// It reads npm's own record of the installed tree (node_modules/.package-lock.json). That record
// never equals the lock file byte for byte: it leaves out the project's own entry and the optional
// packages of other platforms. So every installed package must be listed in the lock file exactly
// as installed, and every package the lock file lists must be installed unless it is optional.
// npm writes the record and nobody mends it when a package's folder is removed by hand, so each
// recorded package must also still be there, at its recorded version, with its files: a package
// whose files were deleted while its package.json stayed would otherwise pass for installed and
// fail the page's build later.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

const web = process.argv[2];
if (!web) {
  console.error('usage: web-packages-current.mjs WEB_DIR');
  process.exit(2);
}

function read(file) {
  try {
    return JSON.parse(readFileSync(file, 'utf8'));
  } catch (err) {
    return { error: err.code === 'ENOENT' ? `${file} is missing` : `${file}: ${err.message}` };
  }
}

// Equal JSON values, whatever the order of their keys.
function same(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((k) => k in b && same(a[k], b[k]));
}

// The files a package names as its entry: `main` and the targets of `exports` for the package
// itself (any condition but type declarations; patterns left out).
function namedEntries(manifest) {
  const named = [];
  const collect = (target) => {
    if (typeof target === 'string') {
      if (target && !target.includes('*')) named.push(target);
    } else if (Array.isArray(target)) {
      target.forEach(collect);
    } else if (target && typeof target === 'object') {
      for (const [key, value] of Object.entries(target)) {
        if (key !== 'types' && key !== 'typings') collect(value);
      }
    }
  };
  if (typeof manifest.main === 'string') collect(manifest.main);
  const { exports } = manifest;
  const subpaths = exports && typeof exports === 'object' && !Array.isArray(exports) && Object.keys(exports).some((k) => k.startsWith('.'));
  collect(subpaths ? exports['.'] : exports);
  return named;
}

function isFile(file) {
  try {
    return statSync(file).isFile();
  } catch {
    return false;
  }
}

// Whether a package's files are there, not only its package.json: one of the entries it names
// (found the way Node finds `main`), or, when it names none, anything besides package.json.
function hasFiles(dir, manifest) {
  const named = namedEntries(manifest);
  if (named.length) {
    return named.some((entry) =>
      ['', '.js', '.json', '/index.js'].some((ending) => isFile(join(dir, entry + ending))),
    );
  }
  try {
    return readdirSync(dir).some((name) => name !== 'package.json');
  } catch {
    return false;
  }
}

function difference() {
  const lock = read(join(web, 'package-lock.json'));
  if (lock.error) return lock.error;
  const installed = read(join(web, 'node_modules', '.package-lock.json'));
  if (installed.error) return installed.error;
  for (const key of ['name', 'version', 'lockfileVersion']) {
    if (lock[key] !== installed[key]) return `the lock file's ${key} is not the installed one's`;
  }
  const wanted = lock.packages ?? {};
  const present = installed.packages ?? {};
  for (const [path, entry] of Object.entries(present)) {
    if (!(path in wanted)) return `${path} is installed but not in the lock file`;
    if (!same(entry, wanted[path])) return `${path} is not installed as the lock file says`;
  }
  for (const [path, entry] of Object.entries(wanted)) {
    if (path !== '' && !(path in present) && !entry.optional) return `${path} is not installed`;
  }
  for (const [path, entry] of Object.entries(present)) {
    if (entry.link) continue;
    const manifest = read(join(web, path, 'package.json'));
    if (manifest.error) return `${path} is missing from node_modules`;
    if (manifest.version !== entry.version) {
      return `${path} is installed at version ${manifest.version}, not ${entry.version} as recorded`;
    }
    if (!hasFiles(join(web, path), manifest)) {
      return `${path} has lost its files in node_modules (only its package.json is left)`;
    }
  }
  return null;
}

const why = difference();
if (why) {
  console.log(why);
  process.exit(1);
}
