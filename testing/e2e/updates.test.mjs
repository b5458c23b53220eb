// Updates in the real window: both commands reach the update facility, which refuses the build's
// default service address because it is not https (so no update can ever come from it).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDisplay, makeHome, startProgram, connectPage } from './lib/app.mjs';

let display;
before(async () => {
  display = await startDisplay();
});
after(async () => {
  await display?.stop();
});

test('check_update and install_update refuse a plain-http update address', { timeout: 120000 }, async () => {
  const home = makeHome();
  const app = await startProgram({ home, display: display.display });
  try {
    const page = await connectPage(app);
    const refusal =
      'The update address must use https: ' +
      'http://localhost:4000/v1/apps/windows/update/{{target}}/{{arch}}/{{current_version}}';
    assert.deepEqual(await page.invoke('check_update'), { ok: false, error: refusal });
    assert.deepEqual(await page.invoke('install_update'), { ok: false, error: refusal });
  } finally {
    await app.stop();
    home.cleanup();
  }
});
