// Start at log-on passes --minimized: with a tray host the window starts hidden behind the tray
// icon (shell.test.mjs); on a desktop without one it starts minimised to the task bar, so the user
// can still reach it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { startDisplay, makeHome, startProgram, connectPage, waitFor, findWindow } from './lib/app.mjs';
import { startSessionBus, startWindowManager, xdotool } from './lib/desktop.mjs';

function xprop(display, args) {
  return spawnSync('xprop', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).stdout;
}

// The window manager's list of the windows it manages (what a task bar shows).
function managedWindows(display) {
  const ids = xprop(display, ['-root', '_NET_CLIENT_LIST']).match(/0x[0-9a-f]+/g) || [];
  return ids.map((id) => Number.parseInt(id, 16));
}

test('without a tray host, --minimized starts minimised to the task bar', async () => {
  const display = await startDisplay();
  let wm, bus, app;
  const home = makeHome();
  try {
    wm = await startWindowManager(display.display);
    bus = await startSessionBus();
    app = await startProgram({
      home,
      display: display.display,
      args: ['--minimized'],
      env: { DBUS_SESSION_BUS_ADDRESS: bus.address },
    });
    await connectPage(app, { timeout: 60000 });
    const win = await waitFor(
      'the main window in the task bar, minimised',
      () => {
        const w = findWindow(display.display, 'Corvanta Phone');
        if (!w || !managedWindows(display.display).includes(Number.parseInt(w.id, 10))) return null;
        return /window state: Iconic/.test(xprop(display.display, ['-id', w.id, 'WM_STATE'])) ? w : null;
      },
      { timeout: 60000 },
    );
    assert.equal(win.mapped, false, 'minimised, not shown');
    // From the task bar it comes back.
    xdotool(display.display, 'windowactivate', win.id);
    await waitFor('the window to be restored', () => findWindow(display.display, 'Corvanta Phone')?.mapped, {
      timeout: 30000,
    });
  } finally {
    await app?.stop();
    await bus?.stop();
    await wm?.stop();
    await display.stop();
    home.cleanup();
  }
});
