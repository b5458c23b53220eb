// Programs the phone starts (the desktop's opener for links and folders, and so the browser a
// link opens) get the environment the phone was started with: the web engine's switches are the
// phone's own page's business.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDisplay, makeHome, startProgram, connectPage, waitFor } from './lib/app.mjs';
import { startSessionBus } from './lib/desktop.mjs';

let display, bus;

before(async () => {
  display = await startDisplay();
  bus = await startSessionBus();
});

after(async () => {
  await bus?.stop();
  await display?.stop();
});

// The environment a process was started with, as the kernel keeps it.
function startEnvironment(pid) {
  const env = {};
  for (const entry of readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0')) {
    if (!entry) continue;
    const eq = entry.indexOf('=');
    env[entry.slice(0, eq)] = entry.slice(eq + 1);
  }
  return env;
}

test('the opener a link starts gets exactly the environment the phone was given', async () => {
  const home = makeHome();
  // Stands in for the desktop's opener: it writes down its environment, untouched by a shell.
  const bin = join(home.home, 'bin');
  const record = join(home.home, 'opener-environment.json');
  mkdirSync(bin);
  writeFileSync(
    join(bin, 'xdg-open'),
    '#!/usr/bin/python3\nimport json, os, sys\n' +
      `with open(${JSON.stringify(`${record}.tmp`)}, "w") as f:\n` +
      '    json.dump({"url": sys.argv[1:], "env": {a.decode("latin1"): b.decode("latin1") for a, b in os.environb.items()}}, f)\n' +
      `os.rename(${JSON.stringify(`${record}.tmp`)}, ${JSON.stringify(record)})\n`,
  );
  chmodSync(join(bin, 'xdg-open'), 0o755);
  // A dark desktop: the phone adds --force-dark-mode to its engine's switches besides its own.
  const app = await startProgram({
    home,
    display: display.display,
    env: { DBUS_SESSION_BUS_ADDRESS: bus.address, PATH: `${bin}:${process.env.PATH}`, GTK_THEME: 'Adwaita:dark' },
  });
  try {
    const given = startEnvironment(app.proc.pid);
    const page = await connectPage(app);
    // The page's own engine did get the switches.
    assert.equal(await page.evaluate(`matchMedia('(prefers-color-scheme: dark)').matches`), true);

    assert.deepEqual(await page.invoke('open_support'), { ok: true, value: null });
    await waitFor('the opener', () => existsSync(record), { timeout: 60000 });
    const opened = JSON.parse(readFileSync(record, 'utf8'));
    assert.deepEqual(opened.url, ['https://www.corvanta.com/support']);
    assert.equal(opened.env.QTWEBENGINE_CHROMIUM_FLAGS, given.QTWEBENGINE_CHROMIUM_FLAGS);
    assert.deepEqual(opened.env, given);
  } finally {
    await app.stop();
    home.cleanup();
  }
});
