// The real program under Xvfb: its window, its embedded page and the command bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { START_MS, startDisplay, makeHome, startProgram, connectPage, findWindow, waitFor } from './lib/app.mjs';
import { within } from '../lib/proc.mjs';

let display;
before(async () => {
  display = await startDisplay();
});
after(async () => {
  await display?.stop();
});

test('the window shows the embedded page and answers commands through the bridge', async () => {
  const home = makeHome();
  const app = await startProgram({ home, display: display.display });
  try {
    const page = await connectPage(app);
    const win = await waitFor('the main window', () => {
      const w = findWindow(display.display, 'Corvanta Phone');
      return w && w.mapped ? w : null;
    });
    assert.equal(win.width, 660);
    assert.equal(win.height, 580);
    // Centred on the 1280x800 screen (a window manager may shift it slightly).
    assert.ok(Math.abs(win.x + win.width / 2 - 640) <= 40, `x=${win.x}`);

    assert.equal(await page.evaluate('location.href'), 'app://localhost/index.html');
    assert.equal(await page.evaluate('window.isSecureContext'), true);
    assert.equal(await page.evaluate('window.__MICA'), false);
    // The document carries the policy and the module from the embedded table.
    const policy = await page.evaluate(
      `document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content`,
    );
    assert.match(policy, /script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='/);
    assert.match(policy, /^default-src 'self'; connect-src /);
    const moduleSrc = await page.evaluate(`document.querySelector('script[type=module]').getAttribute('src')`);
    assert.match(moduleSrc, /^\/assets\/index-[\w-]+\.js$/);
    const get = (path) =>
      page.evaluate(`new Promise((resolve, reject) => {
        const x = new XMLHttpRequest();
        x.open('GET', ${JSON.stringify(path)});
        x.onload = () => resolve({ type: x.getResponseHeader('content-type'), text: x.responseText });
        x.onerror = () => reject(new Error('request failed'));
        x.send();
      })`);
    const logo = await get('/logo.png');
    assert.equal(logo.type, 'image/png');
    assert.ok(logo.text.length > 1000);
    // Unknown paths fall back to the document, which again carries the policy.
    const fallback = await get('/no/such/file');
    assert.equal(fallback.type, 'text/html');
    assert.match(fallback.text, /Content-Security-Policy/);

    const info = await page.invoke('app_info');
    assert.deepEqual(info, {
      ok: true,
      value: { product_name: 'Corvanta Phone', support_url: info.value.support_url, version: '0.4.0' },
    });
    assert.deepEqual(await page.invoke('app_infos'), { ok: false, error: 'Command app_infos not found' });
    assert.deepEqual(await page.invoke('App_info'), { ok: false, error: 'Command App_info not found' });
    assert.deepEqual(await page.invoke('plugin:window|show'), {
      ok: false,
      error: 'Command plugin:window|show not allowed by ACL',
    });
    // Navigation away from the page's origin is refused.
    await page.evaluate(`(location.href = 'https://example.invalid/', true)`);
    await waitFor('the navigation to be refused', () => /refused navigation to https:\/\/example\.invalid\//.test(app.out.stdout));
    assert.equal(await page.evaluate('location.origin'), 'app://localhost');
  } finally {
    await app.stop();
    home.cleanup();
  }
});

test('a data folder that cannot be created ends the program with exit code 101', async () => {
  const home = makeHome();
  // A file where the data folder's parent should be.
  mkdirSync(home.env.XDG_DATA_HOME, { recursive: true });
  writeFileSync(join(home.env.XDG_DATA_HOME, 'com.corvanta.phone'), 'not a folder');
  const app = await startProgram({ home, display: display.display, debug: false });
  try {
    const { code } = await within(app.exited, START_MS, 'the program to exit');
    assert.equal(code, 101);
    assert.match(app.out.stderr, /^Failed to setup app: error encountered during setup hook: Not a directory/m);
    assert.equal(findWindow(display.display, 'Corvanta Phone'), null);
  } finally {
    await app.stop();
    home.cleanup();
  }
});

test('the page follows the desktop dark preference', async () => {
  for (const [theme, dark] of [['Adwaita:dark', true], ['Adwaita', false]]) {
    const home = makeHome();
    const app = await startProgram({ home, display: display.display, env: { GTK_THEME: theme } });
    try {
      const page = await connectPage(app);
      assert.equal(await page.evaluate(`matchMedia('(prefers-color-scheme: dark)').matches`), dark, theme);
    } finally {
      await app.stop();
      home.cleanup();
    }
  }
});

test('log lines honour CORVANTA_LOG and NO_COLOR', async () => {
  // `logged`: a line the start logs by the time the page answers, waited for before stopping.
  const cases = [
    { env: { CORVANTA_LOG: '', NO_COLOR: '1' }, logged: null, check: (out) => assert.equal(out, '') },
    {
      env: { CORVANTA_LOG: 'info', NO_COLOR: '1' },
      logged: /^\S+Z ( INFO| WARN|ERROR) /m,
      check: (out) => {
        assert.ok(out.length > 0);
        assert.ok(!out.includes('\x1b'), 'no escape byte with NO_COLOR');
        assert.match(out, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ( INFO| WARN|ERROR) [\w:.-]+: /m);
      },
    },
  ];
  for (const c of cases) {
    const home = makeHome();
    const app = await startProgram({ home, display: display.display, env: c.env });
    try {
      await connectPage(app);
      if (c.logged) await waitFor('the start to be logged', () => c.logged.test(app.out.stdout));
    } finally {
      await app.stop();
      home.cleanup();
    }
    c.check(app.out.stdout);
  }
});
