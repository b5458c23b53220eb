// The page's computed style in the program's own window: the same checks as the page suite's
// (web/tests/page/support/style_checks.mjs), here in the engine users get (Qt WebEngine,
// Chromium 102), where a rule the older engine does not understand shows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { sourceDir, startDisplay, makeHome, startProgram, connectPage, waitFor } from './lib/app.mjs';

const { runStyleChecks } = await import(pathToFileURL(join(sourceDir, 'web', 'tests', 'page', 'support', 'style_checks.mjs')));

let display;
before(async () => {
  display = await startDisplay();
});
after(async () => {
  await display?.stop();
});

test('the page\'s colours, sizes and dialog backdrops are as in the page suite', async () => {
  const home = makeHome();
  const app = await startProgram({ home, display: display.display });
  try {
    const page = await connectPage(app);
    await waitFor('start-up to settle', () =>
      page.evaluate(`!document.getElementById('app').hidden && document.getElementById('app-version').textContent !== ''`),
    );
    const { seen, expected } = await runStyleChecks({
      setScheme: (scheme) => page.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: scheme }] }),
      evaluate: (probe, arg) => page.evaluate(`(${probe})(${JSON.stringify(arg)})`),
    });
    assert.deepEqual(seen, expected);
  } finally {
    await app.stop();
    home.cleanup();
  }
});
