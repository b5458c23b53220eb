// The program's shell on a real desktop: tray icon and menu, closing to the tray with its one
// notice, Quit, start at log-on, the link schemes, a second start with a link, and the
// framework commands the page may call.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync, mkdirSync, chmodSync, readdirSync, closeSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { START_MS, startDisplay, makeHome, startProgram, connectPage, recordEvents, waitFor, findWindow, pipeWithoutReader } from './lib/app.mjs';
import { within } from '../lib/proc.mjs';
import {
  startSessionBus,
  startNotificationServer,
  startWindowManager,
  startTrayHost,
  notifications,
  trayIcon,
  mainWindowMapped,
  programWindows,
  click,
  closeWindow,
  xdotool,
} from './lib/desktop.mjs';

let display, bus, wm, tray, notifier, notesFile, notesHome;

before(async () => {
  display = await startDisplay();
  bus = await startSessionBus();
  wm = await startWindowManager(display.display);
  tray = await startTrayHost(display.display);
  notesHome = makeHome();
  notesFile = join(notesHome.home, 'notifications.jsonl');
  notifier = await startNotificationServer(bus.address, notesFile, { markup: true });
});

after(async () => {
  await notifier?.stop();
  await tray?.stop();
  await wm?.stop();
  await bus?.stop();
  await display?.stop();
  notesHome?.cleanup();
});

function start(home, opts = {}) {
  return startProgram({
    home,
    display: display.display,
    ...opts,
    env: { DBUS_SESSION_BUS_ADDRESS: bus.address, CORVANTA_LOG: 'info,quellion_lib::shell=debug', ...(opts.env || {}) },
  });
}

// The exit of a start that hands over to the running instance and ends by itself; stopped when
// it does not end in time.
function ended(handle, what) {
  return within(handle.exited, START_MS, what).catch(async (error) => {
    await handle.stop();
    throw error;
  });
}

// The tray icon's menu while it is open.
function trayMenu() {
  return programWindows(display.display).find((w) => w.width > 64 && w.height < 200 && !(w.width === 660 && w.height === 580));
}

function closeMainWindow() {
  const main = programWindows(display.display).find((w) => w.width === 660 && w.height === 580);
  assert.ok(main, 'main window is mapped');
  return closeWindow(display.display, main);
}

test('a new user gets start at log-on with --minimized and the link schemes', async () => {
  const home = makeHome();
  let app = await start(home);
  try {
    const page = await connectPage(app);
    const entry = join(home.env.XDG_CONFIG_HOME, 'autostart', 'com.corvanta.phone.desktop');
    await waitFor('the autostart entry', () => existsSync(entry));
    const text = readFileSync(entry, 'utf8');
    assert.match(text, /^Name=Corvanta Phone$/m);
    const exec = text.match(/^Exec=(.*)$/m)[1];
    assert.ok(exec.endsWith(' --minimized'), exec);
    if (process.env.CORVANTA_PROGRAM) assert.ok(exec.startsWith(process.env.CORVANTA_PROGRAM), exec);
    assert.equal(readFileSync(join(home.dataDir, 'autostart.default'), 'utf8'), '1');

    const handler = join(home.env.XDG_DATA_HOME, 'applications', 'com.corvanta.phone.desktop');
    await waitFor('the scheme handler', () => existsSync(handler));
    assert.match(readFileSync(handler, 'utf8'), /^MimeType=x-scheme-handler\/sip;x-scheme-handler\/tel;x-scheme-handler\/callto;$/m);
    for (const scheme of ['sip', 'tel', 'callto']) {
      const q = spawnSync('xdg-mime', ['query', 'default', `x-scheme-handler/${scheme}`], {
        env: { ...process.env, ...home.env, XDG_CONFIG_DIRS: join(home.home, 'none'), XDG_DATA_DIRS: join(home.home, 'none') },
        encoding: 'utf8',
      });
      assert.equal(q.stdout.trim(), 'com.corvanta.phone.desktop', scheme);
    }

    assert.deepEqual(await page.invoke('plugin:autostart|is_enabled'), { ok: true, value: true });
    assert.deepEqual(await page.invoke('plugin:autostart|disable'), { ok: true, value: null });
    assert.equal(existsSync(entry), false);
    assert.deepEqual(await page.invoke('plugin:autostart|is_enabled'), { ok: true, value: false });
    await app.stop();

    // The user's choice stands at the next start.
    app = await start(home);
    const again = await connectPage(app);
    assert.deepEqual(await again.invoke('plugin:autostart|is_enabled'), { ok: true, value: false });
    assert.deepEqual(await again.invoke('plugin:autostart|enable'), { ok: true, value: null });
    assert.deepEqual(await again.invoke('plugin:autostart|is_enabled'), { ok: true, value: true });
  } finally {
    await app.stop();
    home.cleanup();
  }
});

test('closing hides the window to the tray, with one notice the first time', async () => {
  const before = notifications(notesFile).length;
  const home = makeHome();
  const app = await start(home);
  try {
    const page = await connectPage(app);
    await waitFor('the main window', () => mainWindowMapped(display.display));
    const icon = await waitFor('the tray icon', () => trayIcon(display.display));

    await closeMainWindow();
    await waitFor('the window to hide', () => !mainWindowMapped(display.display));
    assert.equal(app.proc.exitCode, null, 'the program keeps running');
    await waitFor('the notice', () => notifications(notesFile).length > before);
    const notice = notifications(notesFile)[before];
    assert.equal(notice.summary, 'Corvanta Phone is still running');
    assert.equal(notice.body, 'You can still receive calls. Open it from the tray icon, or right-click the icon to quit.');
    assert.equal(readFileSync(join(home.dataDir, 'tray-hint.shown'), 'utf8'), '1');

    // A left click on the icon brings the window back; closing again only hides it.
    click(display.display, icon, 1);
    await waitFor('the window to come back', () => mainWindowMapped(display.display));
    await closeMainWindow();
    await waitFor('the window to hide again', () => !mainWindowMapped(display.display));

    // A later notice from the page arrives after anything the second close could have sent. The
    // server renders markup, so a caller's name must arrive escaped.
    await page.evaluate(`(new Notification('Incoming call', { body: '<b>Bob</b> & "Co"' }), true)`);
    await waitFor('the page notice', () => notifications(notesFile).length > before + 1);
    const all = notifications(notesFile).slice(before);
    assert.equal(all.length, 2, JSON.stringify(all));
    assert.deepEqual(all[1], { app_name: 'Corvanta Phone', summary: 'Incoming call', body: '&lt;b&gt;Bob&lt;/b&gt; &amp; &quot;Co&quot;' });
    assert.deepEqual(await page.invoke('plugin:notification|is_permission_granted'), { ok: true, value: true });
    assert.equal(await page.evaluate('Notification.requestPermission()'), 'granted');

    // A second start without arguments only brings the window forward, and ends with 0.
    const second = await start(home, { debug: false });
    const { code } = await ended(second, 'the second start to end');
    assert.equal(code, 0);
    await waitFor('the window brought forward', () => mainWindowMapped(display.display));
    assert.equal(app.proc.exitCode, null);
  } finally {
    await app.stop();
    home.cleanup();
  }
});

test('a second start with a tel: link hands it to the running page and ends with 0', async () => {
  const home = makeHome();
  const app = await start(home);
  try {
    const page = await connectPage(app);
    await recordEvents(page, ['external-command']);
    const second = await start(home, { args: ['tel:+1 555 0100'], debug: false });
    const { code } = await ended(second, 'the second start to end');
    assert.equal(code, 0);
    assert.equal(second.out.stdout.includes('handed the arguments to the running instance'), true);
    await waitFor('the dial command', () => page.events.length > 0);
    assert.deepEqual(page.events.map((e) => e.payload), [{ kind: 'dial', value: '+1 555 0100' }]);
    assert.equal(app.proc.exitCode, null, 'the first instance keeps running');

    const third = await start(home, { args: ['/hangupall'], debug: false });
    assert.equal((await ended(third, 'the third start to end')).code, 0);
    await waitFor('the hangup command', () => page.events.length > 1);
    assert.deepEqual(page.events[1].payload, { kind: 'hangup', value: null });
  } finally {
    await app.stop();
    home.cleanup();
  }
});

// Standard output piped into a program that has quit: a log line must not end the program (by
// SIGPIPE, exit 141) before the engine starts, neither a second start that hands over its link and
// says so, nor a first start that logs at debug level.
function startUnread(home, opts) {
  const out = pipeWithoutReader(home.home);
  return start(home, { ...opts, stdout: out }).finally(() => closeSync(out));
}

test('a second start whose standard output nobody reads hands over its link and ends with 0', async () => {
  const home = makeHome();
  const app = await start(home);
  try {
    const page = await connectPage(app);
    await recordEvents(page, ['external-command']);
    const second = await startUnread(home, { args: ['tel:100'], debug: false });
    const { code, signal } = await ended(second, 'the second start to end');
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, second.out.stderr);
    await waitFor('the dial command', () => page.events.length > 0);
    assert.deepEqual(page.events.map((e) => e.payload), [{ kind: 'dial', value: '100' }]);
  } finally {
    await app.stop();
    home.cleanup();
  }
});

test('a first start logging at debug level to a standard output nobody reads comes up', async () => {
  const home = makeHome();
  const app = await startUnread(home, { env: { CORVANTA_LOG: 'debug' } });
  try {
    await connectPage(app);
    assert.deepEqual({ code: app.proc.exitCode, signal: app.proc.signalCode }, { code: null, signal: null });
  } finally {
    await app.stop();
    home.cleanup();
  }
});

test('the launch link is delivered once, no sooner than 3 s after start', async () => {
  const home = makeHome();
  const started = Date.now();
  const app = await start(home, { args: ['--minimized', 'tel:100'] });
  try {
    await connectPage(app);
    await waitFor('the launch command', () => /external command sent: dial/.test(app.out.stdout), { timeout: START_MS });
    assert.ok(Date.now() - started >= 3000);
    // The window stays hidden with --minimized; the tray icon is there.
    await waitFor('the tray icon', () => trayIcon(display.display));
    assert.equal(mainWindowMapped(display.display), false);
    assert.equal(app.out.stdout.match(/external command sent/g).length, 1);
  } finally {
    await app.stop();
    home.cleanup();
  }
});

test('Quit in the tray menu tells the page and ends the program with 0 after 1.5 s', async () => {
  const home = makeHome();
  const app = await start(home);
  try {
    const page = await connectPage(app);
    await recordEvents(page, ['app-quitting']);
    const icon = await waitFor('the tray icon', () => trayIcon(display.display));
    click(display.display, icon, 3);
    await waitFor('the tray menu', () => trayMenu());
    // The last entry is Quit.
    xdotool(display.display, 'key', 'Up', 'Return');
    const event = await waitFor('app-quitting', () => page.events[0]);
    assert.equal(event.name, 'app-quitting');
    assert.equal(event.payload, null);
    const { code, signal } = await within(app.exited, 20000, 'the program to end');
    const elapsed = Date.now() - event.at;
    assert.equal(code, 0, `signal ${signal}: ${app.out.stderr.slice(-2000)}`);
    assert.ok(elapsed >= 1400 && elapsed < 10000, `ended ${elapsed} ms after the event`);
  } finally {
    await app.stop();
    home.cleanup();
  }
});

test('the page reaches only the granted framework commands', async () => {
  const home = makeHome();
  const app = await start(home);
  try {
    const page = await connectPage(app);
    const refused = (key) => ({ ok: false, error: `Command ${key} not allowed by ACL` });
    const unavailable = (key) => ({ ok: false, error: `Command ${key} is not available on this platform` });
    const cases = [
      ['plugin:window|set_size', {}, refused('plugin:window|set_size')],
      ['plugin:window|show', {}, refused('plugin:window|show')],
      ['plugin:window|close', {}, refused('plugin:window|close')],
      ['plugin:updater|check', {}, refused('plugin:updater|check')],
      ['plugin:deep-link|register', { scheme: 'sip' }, refused('plugin:deep-link|register')],
      ['plugin:shell|open', { path: '/' }, refused('plugin:shell|open')],
      ['plugin:app|version', {}, unavailable('plugin:app|version')],
      ['plugin:tray|set_tooltip', {}, unavailable('plugin:tray|set_tooltip')],
      ['plugin:notification|show', {}, unavailable('plugin:notification|show')],
      ['plugin:event|listen', { event: 'x-test' }, { ok: true, value: null }],
      ['plugin:event|unlisten', { event: 'x-test' }, { ok: true, value: null }],
      ['plugin:notification|is_permission_granted', {}, { ok: true, value: true }],
      ['plugin:window|set_always_on_top', { label: 'main', value: true }, { ok: true, value: null }],
      ['app_info', {}, { ok: true, value: { product_name: 'Corvanta Phone', support_url: 'https://www.corvanta.com/support', version: '0.4.0' } }],
      ['show_window', {}, { ok: true, value: null }],
      ['set_tray_status', { status: 'Ready' }, { ok: true, value: null }],
      ['set_tray_status', {}, { ok: false, error: 'invalid args `status` for command `set_tray_status`: command set_tray_status missing required key status' }],
      ['show_windows', {}, { ok: false, error: 'Command show_windows not found' }],
    ];
    for (const [name, args, expected] of cases) {
      const got = await page.invoke(name, args);
      if (name === 'set_tray_status' && !expected.ok) {
        assert.equal(got.ok, false, name);
        continue;
      }
      assert.deepEqual(got, expected, name);
    }
    // Keeping the window on top never changes whether it is shown.
    await waitFor('the main window', () => mainWindowMapped(display.display));
    assert.deepEqual(await page.invoke('plugin:window|set_always_on_top', { label: 'main', value: false }), { ok: true, value: null });
    await waitFor('the window to stay shown', () => mainWindowMapped(display.display));
    await closeMainWindow();
    await waitFor('the window to hide', () => !mainWindowMapped(display.display));
    assert.deepEqual(await page.invoke('plugin:window|set_always_on_top', { label: 'main', value: true }), { ok: true, value: null });
    assert.equal(mainWindowMapped(display.display), false);
  } finally {
    await app.stop();
    home.cleanup();
  }
});

test('recordings are saved under a clean name and their folder opens in the file manager', async () => {
  const home = makeHome();
  writeFileSync(join(home.env.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DOCUMENTS_DIR="$HOME/Papers"\n');
  // Stands in for the desktop's opener and notes what it was asked to open.
  const bin = join(home.home, 'bin');
  const opened = join(home.home, 'opened.txt');
  mkdirSync(bin);
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const app = await start(home, { env: { PATH: `${bin}:${process.env.PATH}` } });
  try {
    const page = await connectPage(app);
    const folder = join(home.home, 'Papers', 'Corvanta Phone', 'Recordings');
    assert.deepEqual(await page.invoke('recordings_folder'), { ok: true, value: folder });
    assert.equal(existsSync(folder), false, 'asking for the folder creates nothing');

    const save = (name, dir, bytes = [82, 73, 70, 70]) =>
      page.evaluate(`window.__CORVANTA_IPC__.invoke('save_recording', new Uint8Array(${JSON.stringify(bytes)}),
        { 'x-file-name': encodeURIComponent(${JSON.stringify(name)}), 'x-dir': encodeURIComponent(${JSON.stringify(dir)}) })
        .then(v => ({ ok: true, value: v }), e => ({ ok: false, error: String(e) }))`);
    assert.deepEqual(await save('alice@pbx:5060.wav', ''), { ok: true, value: join(folder, 'alice_pbx_5060.wav') });
    assert.deepEqual([...readFileSync(join(folder, 'alice_pbx_5060.wav'))], [82, 73, 70, 70]);
    assert.deepEqual(await save('été.wav', '  '), { ok: true, value: join(folder, 'été.wav') });
    const mine = join(home.home, 'mine');
    assert.deepEqual(await save('../x.wav', mine, [1, 2]), { ok: true, value: join(mine, '_x.wav') });
    const blocked = join(home.home, 'opened.txt', 'sub');
    writeFileSync(opened, '');
    assert.deepEqual(await save('a.wav', blocked), { ok: false, error: `Cannot create ${blocked}: Not a directory` });
    assert.deepEqual(await page.invoke('save_recording', { bytes: [1] }), { ok: false, error: 'recording must be sent as binary' });
    assert.deepEqual(readdirSync(folder).sort(), ['alice_pbx_5060.wav', 'été.wav']);

    assert.deepEqual(await page.invoke('open_recordings', { dir: null }), { ok: true, value: null });
    await waitFor('the opener', () => readFileSync(opened, 'utf8').includes('Recordings'));
    assert.equal(readFileSync(opened, 'utf8').trim(), `file://${encodeURI(folder)}`);
    assert.deepEqual(await page.invoke('open_support'), { ok: true, value: null });
    await waitFor('the support site', () => readFileSync(opened, 'utf8').includes('https://www.corvanta.com/support'));
  } finally {
    await app.stop();
    home.cleanup();
  }
});

test('with the hint marker present, closing shows no notice', async () => {
  const before = notifications(notesFile).length;
  const home = makeHome();
  mkdirSync(home.dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(home.dataDir, 'tray-hint.shown'), '');
  const app = await start(home);
  try {
    const page = await connectPage(app);
    await waitFor('the main window', () => mainWindowMapped(display.display));
    await closeMainWindow();
    await waitFor('the window to hide', () => !mainWindowMapped(display.display));
    await page.evaluate(`(new Notification('marker check', { body: 'x' }), true)`);
    await waitFor('the page notice', () => notifications(notesFile).length > before);
    assert.deepEqual(notifications(notesFile).slice(before).map((n) => n.summary), ['marker check']);
    assert.equal(readFileSync(join(home.dataDir, 'tray-hint.shown'), 'utf8'), '');

    // Open in the tray menu (its first entry) brings the window back.
    click(display.display, await waitFor('the tray icon', () => trayIcon(display.display)), 3);
    await waitFor('the tray menu', () => trayMenu());
    xdotool(display.display, 'key', 'Down', 'Return');
    await waitFor('the window to come back', () => mainWindowMapped(display.display));
  } finally {
    await app.stop();
    home.cleanup();
  }
});

test('without a tray host, closing the window quits as Quit does, with no notice', async () => {
  const before = notifications(notesFile).length;
  let bare, bareWm, app;
  const home = makeHome();
  try {
    bare = await startDisplay();
    bareWm = await startWindowManager(bare.display);
    app = await startProgram({
      home,
      display: bare.display,
      env: { DBUS_SESSION_BUS_ADDRESS: bus.address },
    });
    const page = await connectPage(app);
    await recordEvents(page, ['app-quitting']);
    const win = await waitFor('the main window', () => {
      const w = findWindow(bare.display, 'Corvanta Phone');
      return w && w.mapped ? w : null;
    });
    await closeWindow(bare.display, win);
    const event = await waitFor('app-quitting', () => page.events[0]);
    assert.deepEqual({ name: event.name, payload: event.payload }, { name: 'app-quitting', payload: null });
    const { code, signal } = await within(app.exited, 20000, 'the program to end');
    assert.equal(code, 0, `signal ${signal}: ${app.out.stderr.slice(-2000)}`);
    assert.ok(Date.now() - event.at >= 1400, 'the page had its 1.5 s to stop');
    // Nothing points the user at an icon that is not there.
    assert.equal(existsSync(join(home.dataDir, 'tray-hint.shown')), false);
    assert.equal(notifications(notesFile).length, before);
  } finally {
    await app?.stop();
    home.cleanup();
    await bareWm?.stop();
    await bare?.stop();
  }
});

test('a link handed over while no page listens waits for the page, then reaches it once', async () => {
  const home = makeHome();
  const app = await start(home);
  try {
    const page = await connectPage(app);
    await waitFor('the page to start', () => page.evaluate(`document.getElementById('app')?.hidden === false`));
    // The window goes to a document that runs none of the page's script, as while the page loads:
    // nothing listens for the command. (Racing a second start against the real start-up is no
    // test: on a busy machine the page may already listen when the link arrives.)
    const pageUrl = await page.evaluate('location.href');
    await page.send('Page.navigate', { url: 'app://localhost/logo.png' });
    await waitFor('the page to be gone', () => page.evaluate(`location.pathname === '/logo.png' && document.readyState === 'complete'`));
    const second = await start(home, { args: ['sip:200@pbx;transport=ws'], debug: false });
    assert.equal((await ended(second, 'the second start to end')).code, 0);
    await waitFor('the command to be held', () => /external command held until the page listens: dial/.test(app.out.stdout));
    assert.doesNotMatch(app.out.stdout, /external command sent/);
    await page.send('Page.navigate', { url: pageUrl });
    await waitFor('the command to reach the page', () => /external command sent: dial/.test(app.out.stdout));
    const lines = app.out.stdout.split('\n').filter((l) => l.includes('external command'));
    assert.match(lines[0], /held until the page listens: dial/);
    assert.equal(lines.filter((l) => /sent: dial/.test(l)).length, 1);
  } finally {
    await app.stop();
    home.cleanup();
  }
});
