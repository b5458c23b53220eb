// The program changes its own environment only while it has one thread (setenv and unsetenv
// while another thread reads the environment is undefined behaviour in the C library; the
// engine's threads read it all the time), and its engine still gets every switch: the user's
// (QTWEBENGINE_CHROMIUM_FLAGS), the program's own and the dark mode of a dark desktop.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { sourceDir, startDisplay, makeHome, startProgram, connectPage, waitFor } from './lib/app.mjs';
import { startSessionBus } from './lib/desktop.mjs';

const probe = process.env.CORVANTA_ENV_PROBE || join(sourceDir, 'build', 'default', 'testing', 'libenv_change_probe.so');

let display, bus;

before(async () => {
  assert.ok(existsSync(probe), `the environment probe is not built: ${probe}`);
  display = await startDisplay();
  bus = await startSessionBus();
});

after(async () => {
  await bus?.stop();
  await display?.stop();
});

// The processes below `pid`, with their arguments. (The engine's processes write their command
// line over their first argument, blank-separated.)
function descendants(pid) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'latin1');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // Ended meanwhile.
    }
  }
  const found = [];
  const walk = (parent) => {
    for (const [child, ppid] of parents) {
      if (ppid !== parent) continue;
      try {
        found.push({ pid: child, args: readFileSync(`/proc/${child}/cmdline`, 'latin1').split(/[\0 ]/).filter(Boolean) });
      } catch {
        continue;
      }
      walk(child);
    }
  };
  walk(pid);
  return found;
}

test('the environment changes only before the second thread, and the page engine gets every switch', async () => {
  const home = makeHome();
  const log = join(home.home, 'environment-changes.log');
  // A dark desktop: the program adds --force-dark-mode to the switches; the test's own
  // (fake media devices) come in QTWEBENGINE_CHROMIUM_FLAGS, as a user's would.
  const app = await startProgram({
    home,
    display: display.display,
    env: {
      DBUS_SESSION_BUS_ADDRESS: bus.address,
      GTK_THEME: 'Adwaita:dark',
      LD_PRELOAD: probe,
      CORVANTA_ENV_PROBE_LOG: log,
    },
  });
  try {
    const page = await connectPage(app);
    await waitFor('start-up to settle', () => page.evaluate(`!document.getElementById('app').hidden &&
      document.getElementById('app-version').textContent !== ''`));

    // The page's engine: the dark mode the program added, and the user's fake devices.
    assert.equal(await page.evaluate(`matchMedia('(prefers-color-scheme: dark)').matches`), true);
    const devices = await page.evaluate(`navigator.mediaDevices.getUserMedia({ audio: true })
      .then((s) => { const label = s.getAudioTracks()[0].label; s.getTracks().forEach((t) => t.stop()); return label; })`);
    assert.match(devices, /fake/i, 'the user\'s switch for fake devices reached the engine');
    // The page's process was started with the program's switches and the user's.
    const renderer = await waitFor('the page process', () => descendants(app.proc.pid).find((p) => p.args.includes('--type=renderer')));
    for (const expected of ['--js-flags=--no-opt', '--use-fake-ui-for-media-stream']) {
      assert.ok(renderer.args.includes(expected), `${expected} is not among ${renderer.args.join(' ')}`);
    }
    assert.ok(
      renderer.args.some((a) => a.startsWith('--disable-features=') && a.split(/[=,]/).includes('AudioServiceOutOfProcess')),
      `the program's feature list is not among ${renderer.args.join(' ')}`,
    );

    // Every change the program made to its environment, with the threads it had then.
    const changes = readFileSync(log, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((line) => line.split(' '))
      .filter(([pid]) => Number(pid) === app.proc.pid)
      .map(([, threads, call, name]) => ({ threads: Number(threads), call, name }));
    assert.ok(changes.length > 0, 'the probe saw no change at all: is it loaded?');
    assert.deepEqual(
      changes.filter((c) => c.threads !== 1),
      [],
      `changes while other threads ran (all: ${JSON.stringify(changes)})`,
    );
  } finally {
    await app.stop();
    home.cleanup();
  }
});
