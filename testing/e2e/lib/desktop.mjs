// The desktop around the program for end-to-end tests: a private session bus, a notification
// server stand-in, a window manager and a tray host, each started and stopped by the test.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { START_MS, waitFor, xrun } from './app.mjs';
import { WAIT_MS, exitOf, spawnGroup, stopChild, within } from '../../lib/proc.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// Standard error (or the given streams) of a helper, kept for the message when it fails (and
// echoed when CORVANTA_TEST_VERBOSE is set); never passed through to the test's own output.
function keepErrors(proc, name, streams = ['stderr']) {
  const text = { value: '' };
  for (const stream of streams) {
    proc[stream]?.on('data', (d) => {
      text.value = (text.value + d).slice(-4000);
      if (process.env.CORVANTA_TEST_VERBOSE) process.stderr.write(`[${name}] ${d}`);
    });
  }
  return text;
}

// The first line `proc` prints; stops it and fails when it ends or takes too long first.
async function firstLine(proc, what, errors = { value: '' }) {
  try {
    return await within(
      new Promise((resolve, reject) => {
        let buf = '';
        proc.stdout.on('data', (d) => {
          buf += d;
          const nl = buf.indexOf('\n');
          if (nl >= 0) resolve(buf.slice(0, nl).trim());
        });
        exitOf(proc).then(({ code, signal }) => reject(new Error(`${what} exited with ${code ?? signal}: ${errors.value}`)));
      }),
      START_MS,
      `${what} to start`,
    );
  } catch (error) {
    await stopChild(proc);
    throw error;
  }
}

// Runs `ready` (a wait) for a process just started; stops the process when the wait fails.
async function started(proc, ready) {
  try {
    await ready();
  } catch (error) {
    await stopChild(proc);
    throw error;
  }
  return { stop: () => stopChild(proc) };
}

// A session bus of our own, so no other test's services answer.
export async function startSessionBus() {
  const proc = spawnGroup('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const address = await firstLine(proc, 'dbus-daemon');
  return { address, stop: () => stopChild(proc) };
}

// Records every notification to `file`, one JSON line each. With markup, the server claims to
// render markup in bodies, as most desktops do.
export async function startNotificationServer(busAddress, file, { markup = true } = {}) {
  const args = [join(here, 'notification_server.py'), file];
  if (markup) args.push('--markup');
  const proc = spawnGroup('/usr/bin/python3', args, {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: busAddress },
  });
  await firstLine(proc, 'the notification server', keepErrors(proc, 'notifications'));
  return { stop: () => stopChild(proc) };
}

export function notifications(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l));
}

function x(display, cmd, args, encoding = 'utf8') {
  return xrun(display, cmd, args, { encoding });
}

// Openbox with the tests' own configuration (lib/openbox/): without --config-file it reads the
// user's and then the machine's (/etc/xdg/openbox), whatever they bind or change.
export async function startWindowManager(display) {
  const dir = mkdtempSync(join(tmpdir(), 'corvanta-openbox-'));
  const rc = join(dir, 'rc.xml');
  const menu = join(here, 'openbox', 'menu.xml');
  writeFileSync(rc, readFileSync(join(here, 'openbox', 'rc.xml.in'), 'utf8').replace('@MENU@', menu));
  const proc = spawnGroup('openbox', ['--sm-disable', '--config-file', rc], {
    env: { ...process.env, DISPLAY: display },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const removeDir = () => rmSync(dir, { recursive: true, force: true });
  // Openbox writes its messages, the one it exits with included, to standard output.
  const errors = keepErrors(proc, 'openbox', ['stdout', 'stderr']);
  // An exit fails the start at once, with what openbox said.
  const exit = exitOf(proc).then(({ code, signal }) => {
    throw new Error(`openbox exited with ${code ?? signal}: ${errors.value}`);
  });
  exit.catch(() => {});
  let wm;
  try {
    wm = await started(proc, () =>
      Promise.race([
        exit,
        // Openbox claims the screen (_NET_SUPPORTING_WM_CHECK) before it has set up the desktops;
        // it is ready once it announces how many there are.
        waitFor(
          'the window manager',
          () =>
            /window id/.test(x(display, 'xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']).stdout) &&
            /= \d+/.test(x(display, 'xprop', ['-root', '_NET_NUMBER_OF_DESKTOPS']).stdout),
          { timeout: START_MS },
        ),
      ]),
    );
  } catch (error) {
    removeDir();
    throw error;
  }
  return { stop: () => wm.stop().finally(removeDir) };
}

// An XEmbed tray in the bottom right corner.
export async function startTrayHost(display) {
  const proc = spawnGroup('trayer', ['--edge', 'bottom', '--align', 'right', '--widthtype', 'request', '--height', '32'], {
    env: { ...process.env, DISPLAY: display },
    stdio: 'ignore',
  });
  return started(proc, () =>
    waitFor(
      'the tray host',
      () => {
        if (proc.exitCode !== null) throw new Error(`trayer exited with ${proc.exitCode}`);
        return x(display, 'xdotool', ['search', '--classname', 'trayer']).stdout.trim();
      },
      { timeout: START_MS },
    ),
  );
}

// Mapped windows of the program: {id, width, height, x, y}.
export function programWindows(display) {
  const tree = x(display, 'xwininfo', ['-root', '-tree']).stdout;
  const out = [];
  for (const line of tree.split('\n')) {
    const m = line.match(/^\s*(0x[0-9a-f]+) "Corvanta Phone": \("corvanta-phone" "Corvanta Phone"\)\s+(\d+)x(\d+)[+-]\d+[+-]\d+\s+\+(-?\d+)\+(-?\d+)/);
    if (!m) continue;
    const info = x(display, 'xwininfo', ['-id', m[1]]).stdout;
    if (!/Map State: IsViewable/.test(info)) continue;
    out.push({ id: m[1], width: +m[2], height: +m[3], x: +m[4], y: +m[5] });
  }
  return out;
}

// The program's icon in the tray: a small window embedded in the tray host.
export function trayIcon(display) {
  return programWindows(display).find((w) => w.width <= 64 && w.height <= 64 && w.width > 4) || null;
}

export function mainWindowMapped(display) {
  return programWindows(display).some((w) => w.width === 660 && w.height === 580);
}

// The colour of one pixel of a window as the X server holds it, as CSS writes it: 'rgb(r, g, b)'.
export function windowPixel(display, win, px, py) {
  const grab = x(display, 'import', ['-window', win.id, '-crop', `1x1+${px}+${py}`, '-depth', '8', 'rgb:-'], 'buffer');
  if (grab.status !== 0 || grab.stdout.length < 3) throw new Error(`cannot read the window: ${grab.stderr}`);
  return `rgb(${grab.stdout[0]}, ${grab.stdout[1]}, ${grab.stdout[2]})`;
}

export function click(display, win, button) {
  const cx = win.x + Math.floor(win.width / 2);
  const cy = win.y + Math.floor(win.height / 2);
  // No --sync: the server handles the move before the click that follows it on the same
  // connection, while --sync polls for a change of position, which never comes when the pointer
  // is already there (from an earlier click on the same icon), and gives up only after 500 polls.
  x(display, 'xdotool', ['mousemove', String(cx), String(cy), 'click', String(button)]);
}

export function xdotool(display, ...args) {
  return x(display, 'xdotool', args);
}

// Closes a window as the window manager's close button, Alt+F4 or a task bar does: the window
// manager is asked to close it (_NET_CLOSE_WINDOW) and sends the program WM_DELETE_WINDOW. Alt+F4
// typed through XTEST was sometimes lost on a loaded machine (the window focused, the same keys a
// moment later closed it), so the keyboard is left out of the way; the program sees the same close.
export function closeWindow(display, win) {
  const r = x(display, 'wmctrl', ['-i', '-c', String(win.id)]);
  if (r.status !== 0) throw new Error(`wmctrl could not close window ${win.id}: ${r.stderr}`);
}

// A StatusNotifierWatcher that says a host is there, so the program exports its tray icon over
// D-Bus; it reports the items that register and reads them for the test.
export async function startSniWatcher(busAddress) {
  const proc = spawnGroup('/usr/bin/python3', [join(here, 'sni_watcher.py')], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: busAddress },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const errors = keepErrors(proc, 'sni watcher');
  const registered = [];
  const replies = new Map();
  let buf = '';
  let ready;
  const running = new Promise((resolve, reject) => {
    ready = resolve;
    exitOf(proc).then(({ code, signal }) =>
      reject(new Error(`the StatusNotifierWatcher exited with ${code ?? signal}: ${errors.value}`)),
    );
  });
  proc.stdout.on('data', (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const msg = JSON.parse(buf.slice(0, nl));
      buf = buf.slice(nl + 1);
      if (msg.ready) ready();
      else if (msg.registered) registered.push(msg.registered);
      else if (msg.reply !== undefined) replies.get(msg.reply)?.(msg);
    }
  });
  try {
    await within(running, START_MS, 'the StatusNotifierWatcher to start');
  } catch (e) {
    await stopChild(proc);
    throw e;
  }
  let nextId = 1;
  // One call to an item (`op` and fields as sni_watcher.py documents); rejects on a D-Bus error.
  const request = (op, item, fields = {}) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      const timer = setTimeout(() => {
        replies.delete(id);
        reject(new Error(`no answer to ${op} within ${WAIT_MS} ms`));
      }, WAIT_MS);
      replies.set(id, (msg) => {
        clearTimeout(timer);
        replies.delete(id);
        if (msg.error) reject(new Error(`${op}: ${msg.error}`));
        else resolve(msg);
      });
      proc.stdin.write(`${JSON.stringify({ id, op, service: item.service, path: item.path, ...fields })}\n`);
    });
  return {
    registered,
    item: async (item) => (await request('item', item)).item,
    menuLayout: async (item, menuPath) => (await request('layout', { service: item.service, path: menuPath })).layout,
    menuEvent: (item, menuPath, id, event = 'clicked') =>
      request('event', { service: item.service, path: menuPath }, { item: id, event }),
    activate: (item) => request('activate', item),
    stop: () => {
      proc.stdin.end();
      return stopChild(proc);
    },
  };
}

// A session bus of its own for `home` (from makeHome) whose Secret Service, the keyring daemon,
// is started by the bus on the first request for it, `delayMs` late: a keyring that unlocks slowly
// at log-on. The keyring keeps its data in `home`, so a later bus on the same home finds it.
export async function startSlowKeyringBus(home, delayMs) {
  const dir = mkdtempSync(join(tmpdir(), 'corvanta-keyring-bus-'));
  const services = join(dir, 'services');
  mkdirSync(services);
  const socket = join(dir, 'bus');
  const seconds = (delayMs / 1000).toFixed(3);
  writeFileSync(
    join(services, 'org.freedesktop.secrets.service'),
    '[D-BUS Service]\nName=org.freedesktop.secrets\n' +
      `Exec=/bin/sh -c "sleep ${seconds}; printf corvanta-test-keyring | exec gnome-keyring-daemon --unlock --foreground --components=secrets"\n`,
  );
  const config = join(dir, 'bus.conf');
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${socket}</listen>
  <servicedir>${services}</servicedir>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
`,
  );
  const address = `unix:path=${socket}`;
  // What the bus starts inherits its environment: the keyring lives in `home`.
  const env = { ...process.env, ...home.env, DBUS_SESSION_BUS_ADDRESS: address };
  const proc = spawnGroup('dbus-daemon', ['--config-file', config, '--nofork', '--print-address=1'], {
    env,
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const removeDir = () => rmSync(dir, { recursive: true, force: true });
  try {
    await firstLine(proc, 'dbus-daemon');
  } catch (error) {
    removeDir();
    throw error;
  }
  // The keyring daemon the bus started, by its process id: it is not in the bus's process group.
  const keyringPid = () => {
    const r = spawnSync(
      'dbus-send',
      ['--bus', address, '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetConnectionUnixProcessID', 'string:org.freedesktop.secrets'],
      { encoding: 'utf8', timeout: 10_000 },
    );
    const m = r.status === 0 ? r.stdout.match(/uint32 (\d+)/) : null;
    return m ? Number(m[1]) : null;
  };
  return {
    address,
    env: { DBUS_SESSION_BUS_ADDRESS: address },
    async stop() {
      const pid = keyringPid();
      await stopChild(proc);
      if (pid) {
        try {
          process.kill(pid, 'SIGTERM');
        } catch {
          // It left with its bus.
        }
      }
      removeDir();
    },
  };
}
