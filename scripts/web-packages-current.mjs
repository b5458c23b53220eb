// Tells scripts/bootstrap whether web/node_modules holds what web/package-lock.json asks for,
// without asking the registry. Usage: node web-packages-current.mjs WEB_DIR
// Exit 0: installed as the lock file says. Exit 1: (re)install; the reason is printed.
//
// It reads npm's own record of the installed tree (node_modules/.package-lock.json). That record
// never equals the lock file byte for byte: it leaves out the project's own entry and the optional
// packages of other platforms. So every installed package must be listed in the lock file exactly
// as installed, and every package the lock file lists must be installed unless it is optional.
// npm writes the record and nobody mends it when a package's folder is removed by hand, so each
// recorded package must also still be there, at its recorded version.
import { readFileSync } from 'node:fs';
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
  }
  return null;
}

const why = difference();
if (why) {
  console.log(why);
  process.exit(1);
}
