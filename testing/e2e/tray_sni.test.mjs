// The tray icon as a desktop with a StatusNotifierItem host sees it over D-Bus: where the XEmbed
// tray shows only pixels, here the tooltip text and the menu entries can be read and used.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDisplay, makeHome, startProgram, connectPage, recordEvents, waitFor } from './lib/app.mjs';
import { startSessionBus, startWindowManager, startSniWatcher, mainWindowMapped, programWindows, closeWindow } from './lib/desktop.mjs';

let display, bus, wm, watcher;

before(async () => {
  display = await startDisplay();
  bus = await startSessionBus();
  wm = await startWindowManager(display.display);
  watcher = await startSniWatcher(bus.address);
});

after(async () => {
  await watcher?.stop();
  await wm?.stop();
  await bus?.stop();
  await display?.stop();
});

function start(home, args = []) {
  return startProgram({ home, args, display: display.display, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
}

// The program's item: the first one registered from the program's own connection.
async function programItem(app, from) {
  return waitFor('the tray icon to register', () => {
    if (app.proc.exitCode !== null) throw new Error(`program exited: ${app.out.stderr.slice(-2000)}`);
    return watcher.registered.slice(from)[0];
  });
}

// The menu's entries in order: a label, or '-' for a separator; with the ids to click them by.
function entries(layout) {
  return layout.children
    .filter((c) => c.props.visible !== false)
    .map((c) => ({ id: c.id, text: c.props.type === 'separator' ? '-' : c.props.label, props: c.props }));
}

test('the tray icon registers with the product name as tooltip, and the tooltip follows the status', async () => {
  const home = makeHome();
  const from = watcher.registered.length;
  const app = await start(home, ['--minimized']);
  try {
    const item = await programItem(app, from);
    // Read as it registered: the product name alone, unless on a slow machine the page has
    // already reported its first status (the exact texts are checked below).
    const props = item.first;
    assert.ok(props, item.first_error);
    assert.match(props.ToolTip.title, /^Corvanta Phone(: .*)?$/);
    assert.equal(props.Status, 'Active');
    assert.equal(props.ItemIsMenu, false, 'the left button is not the menu');
    assert.ok(props.IconName || props.IconPixmapSizes.length > 0, 'the icon has an image');

    const page = await connectPage(app);
    // The page reports its own status once it has started (no account here); wait for that, so
    // it cannot overwrite the statuses sent below.
    await waitFor('the page to report its own status', async () => {
      const tip = (await watcher.item(item)).ToolTip;
      return tip.title === 'Corvanta Phone: Offline: No account';
    });
    // The command changes the tooltip before it replies, so the item shows it at once.
    const statuses = [
      'Ready',
      'Offline',
      '',
      'Incoming call from <b>Bob</b> & "Co"',
      'On call with Zoë Ångström 📞',
      'Not signed in: ' + 'x'.repeat(200),
      'Ready',
    ];
    for (const status of statuses) {
      assert.deepEqual(await page.invoke('set_tray_status', { status }), { ok: true, value: null });
      const tip = (await watcher.item(item)).ToolTip;
      assert.equal(tip.title, `Corvanta Phone: ${status}`, status);
    }
  } finally {
    await app.stop();
    home.cleanup();
  }
});

test('the tray menu holds Open, a separator and Quit, and they work', async () => {
  const home = makeHome();
  const from = watcher.registered.length;
  const app = await start(home, ['--minimized']);
  try {
    const item = await programItem(app, from);
    const { Menu: menuPath } = await watcher.item(item);
    const menu = entries(await watcher.menuLayout(item, menuPath));
    assert.deepEqual(
      menu.map((e) => e.text),
      ['Open Corvanta Phone', '-', 'Quit Corvanta Phone'],
    );
    for (const e of [menu[0], menu[2]]) {
      assert.notEqual(e.props.enabled, false, e.text);
      assert.equal(e.props.shortcut, undefined, `${e.text} has no keyboard accelerator`);
    }

    const page = await connectPage(app);
    assert.equal(mainWindowMapped(display.display), false, 'started hidden');
    await watcher.menuEvent(item, menuPath, menu[0].id);
    await waitFor('Open to show the window', () => mainWindowMapped(display.display));

    // Closing hides it again (a tray host is there); a left click on the icon brings it back.
    const main = programWindows(display.display).find((w) => w.width === 660 && w.height === 580);
    await closeWindow(display.display, main);
    await waitFor('the window to hide', () => !mainWindowMapped(display.display));
    await watcher.activate(item);
    await waitFor('a left click to show the window', () => mainWindowMapped(display.display));

    await recordEvents(page, ['app-quitting']);
    await watcher.menuEvent(item, menuPath, menu[2].id);
    await waitFor('app-quitting', () => page.events.length > 0);
    const { code } = await waitFor('the program to end', () => app.proc.exitCode !== null && { code: app.proc.exitCode });
    assert.equal(code, 0);
  } finally {
    await app.stop();
    home.cleanup();
  }
});
