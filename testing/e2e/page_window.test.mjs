// The built page inside the real window (Qt WebEngine under Xvfb): it starts without a script
// error or a policy violation, in the light and in the dark colour scheme, and what it draws
// reaches the window on the screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { startDisplay, makeHome, startProgram, connectPage, waitFor } from './lib/app.mjs';
import { programWindows, windowPixel } from './lib/desktop.mjs';

let display;
before(async () => {
  display = await startDisplay();
});
after(async () => {
  await display?.stop();
});

// Records what the page reports while it loads afresh in the given colour scheme.
async function loadIn(page, scheme) {
  const problems = [];
  page.on((msg) => {
    if (msg.method === 'Runtime.exceptionThrown') {
      const d = msg.params.exceptionDetails;
      problems.push(`exception: ${d.exception?.description ?? d.text}`);
    } else if (msg.method === 'Log.entryAdded' && msg.params.entry.level === 'error') {
      problems.push(`log: ${msg.params.entry.text}`);
    } else if (msg.method === 'Runtime.consoleAPICalled' && msg.params.type === 'error') {
      problems.push(`console: ${msg.params.args.map((a) => a.value ?? a.description).join(' ')}`);
    }
  });
  await page.send('Runtime.enable');
  await page.send('Log.enable');
  await page.send('Page.enable');
  await page.send('Page.addScriptToEvaluateOnNewDocument', {
    source: `window.__violations = [];
      document.addEventListener('securitypolicyviolation',
        (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));`,
  });
  await page.send('Emulation.setEmulatedMedia', {
    features: [{ name: 'prefers-color-scheme', value: scheme }],
  });
  await page.send('Page.reload', { ignoreCache: true });
  await waitFor('the phone view after reload', () =>
    page.evaluate(`document.readyState === 'complete' && !!window.__violations &&
      !document.getElementById('app').hidden`),
  );
  // Start-up's own work (store reads, the first connection) has had its turn.
  await waitFor('start-up to settle', () =>
    page.evaluate(`document.getElementById('app-version').textContent !== ''`),
  );
  return problems;
}

for (const [scheme, background] of [
  ['light', 'rgb(243, 243, 243)'],
  ['dark', 'rgb(32, 32, 32)'],
]) {
  test(`the page starts cleanly in the ${scheme} scheme`, async () => {
    const home = makeHome();
    const app = await startProgram({ home, display: display.display });
    try {
      const page = await connectPage(app);
      const problems = await loadIn(page, scheme);
      assert.equal(await page.evaluate('document.title'), 'Corvanta Phone');
      assert.equal(await page.evaluate(`document.getElementById('app-version').textContent`), 'Version 0.4.0');
      assert.equal(await page.evaluate(`getComputedStyle(document.body).backgroundColor`), background);
      assert.equal(await page.evaluate(`document.documentElement.classList.contains('mica')`), false);
      assert.deepEqual(await page.evaluate('window.__violations'), []);
      // Without an account the phone stays offline; that is no script error.
      assert.deepEqual(problems, []);

      // Drawn without OpenGL, the program loads no OpenGL driver, and says nothing of it.
      const maps = readFileSync(`/proc/${app.proc.pid}/maps`, 'utf8');
      assert.doesNotMatch(maps, /\/dri\/|libLLVM/, 'an OpenGL driver is loaded');
      const qtWarnings = app.out.stdout.split('\n').filter((line) => /\b(WARN|ERROR) qt/.test(line));
      // (The one warning of the debugging port these tests open is the engine's own.)
      assert.deepEqual(qtWarnings.filter((line) => !/Remote debugging server started/.test(line)), []);

      // A button the page shows on top, read off the window on the screen beside its label: in the
      // colour the page gives it.
      const { x, y, colour } = await page.evaluate(`(() => {
        for (const button of document.querySelectorAll('button')) {
          const r = button.getBoundingClientRect();
          const x = Math.round(r.x + Math.min(8, r.width * 0.2));
          const y = Math.round(r.y + r.height / 2);
          const colour = getComputedStyle(button).backgroundColor;
          if (r.width > 0 && colour.startsWith('rgb(') && button.contains(document.elementFromPoint(x, y))) {
            return { x, y, colour };
          }
        }
        return {};
      })()`);
      assert.ok(colour, 'the page shows a button in a solid colour');
      const win = await waitFor('the main window', () =>
        programWindows(display.display).find((w) => w.width === 660 && w.height === 580),
      );
      let seen;
      await waitFor(`the button drawn in ${colour}`, () => (seen = windowPixel(display.display, win, x, y)) === colour).catch((error) => {
        throw new Error(`${error.message}; the window shows ${seen} at ${x},${y}`);
      });
    } finally {
      await app.stop();
      home.cleanup();
    }
  });
}
