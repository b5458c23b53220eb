// The page's computed style in the program's own window: the same checks as the page suite's
// (web/tests/page/support/style_checks.mjs), here in the engine users get (Qt WebEngine,
// Chromium 102), where a rule the older engine does not understand shows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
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
      setSize: ({ width, height }) => page.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false }),
      evaluate: (probe, arg) => page.evaluate(`(${probe})(${JSON.stringify(arg)})`),
    });
    assert.deepEqual(seen, expected);
  } finally {
    await app.stop();
    home.cleanup();
  }
});

// A key pressed on the keyboard, as the window gets it (not a script's event); a key that types
// (Enter) carries its text, which is what makes the engine activate a focused button.
const KEYS = {
  Tab: { code: 'Tab', windowsVirtualKeyCode: 9 },
  Enter: { code: 'Enter', windowsVirtualKeyCode: 13, text: '\r' },
  Escape: { code: 'Escape', windowsVirtualKeyCode: 27 },
};
async function press(page, key) {
  await page.send('Input.dispatchKeyEvent', { type: 'keyDown', key, ...KEYS[key] });
  await page.send('Input.dispatchKeyEvent', { type: 'keyUp', key, code: KEYS[key].code, windowsVirtualKeyCode: KEYS[key].windowsVirtualKeyCode });
}

// The account entered by hand, cut off mid-write.
const DAMAGED_ACCOUNT = '{\n  "authUser": "",\n  "displayName": "Ann Lee",\n  "extens';

test('an unreadable account: the settings dialog says where it was kept and gives the focus to the phone pane; contact rows and their Edit button are reached with Tab, Tab stays inside the open dialog; a hidden Edit button takes no room', async () => {
  const home = makeHome();
  mkdirSync(home.dataDir, { recursive: true });
  writeFileSync(join(home.dataDir, 'account.json'), DAMAGED_ACCOUNT);
  const contacts = [
    { id: 'c0000001', name: 'Ann Lee', number: '201', blf: false },
    { id: 'c0000002', name: 'Bartholomew Featherstonehaugh-Worthington', number: '202', blf: false },
  ];
  writeFileSync(join(home.dataDir, 'contacts.json'), JSON.stringify(contacts, null, 2));
  const app = await startProgram({ home, display: display.display });
  try {
    const page = await connectPage(app);
    await waitFor('the contacts to be listed', () =>
      page.evaluate(`!document.getElementById('app').hidden && document.querySelectorAll('#contact-list li[data-id]').length === 2`),
    );
    // Without a readable account the settings dialog opens by itself, empty, and says so itself
    // (a toast would lie under it), naming the copy the damaged document was kept as.
    await waitFor('the settings dialog to open by itself', () => page.evaluate(`document.getElementById('settings-dialog').open`));
    const kept = 'The account could not be read; the old file was kept as account.json.bad.';
    await waitFor(`the dialog to read "${kept}"`, async () => (await page.evaluate(`document.getElementById('s-error').textContent`)) === kept);
    assert.equal(await page.evaluate(`document.getElementById('s-ext').value`), '');
    assert.equal(readFileSync(join(home.dataDir, 'account.json.bad'), 'utf8'), DAMAGED_ACCOUNT);
    // Opened by itself, it has no opener: closed, it leaves the focus in the phone pane.
    await press(page, 'Escape');
    await waitFor('the settings dialog to close', () => page.evaluate(`!document.getElementById('settings-dialog').open`));
    await waitFor('the focus on the number field', async () => (await page.evaluate(`document.activeElement.id`)) === 'number');
    const focused = () =>
      page.evaluate(`(() => {
        const el = document.activeElement;
        return { id: el.closest('li')?.dataset.id ?? el.id, edit: el.dataset.edit ?? null, opacity: getComputedStyle(el).opacity };
      })()`);
    await page.evaluate(`document.getElementById('contact-search').focus(), true`);
    await press(page, 'Tab');
    assert.deepEqual(await focused(), { id: 'c0000001', edit: null, opacity: '1' });
    await press(page, 'Tab');
    assert.deepEqual(await focused(), { id: 'c0000001', edit: 'c0000001', opacity: '1' });
    await press(page, 'Enter');
    await waitFor('the contact dialog', () => page.evaluate(`document.getElementById('contact-dialog').open`));
    assert.equal(await page.evaluate(`document.getElementById('c-name').value`), 'Ann Lee');
    // Tab goes round the dialog's own controls, never out to the page behind it.
    await page.evaluate(`document.getElementById('c-name').focus(), true`);
    const stops = [];
    for (let i = 0; i < 7; i++) {
      await press(page, 'Tab');
      stops.push(await page.evaluate(`(() => { const el = document.activeElement; return el.closest('dialog') ? el.id || el.textContent : el.tagName; })()`));
    }
    assert.deepEqual(stops, ['c-number', 'c-blf', 'c-delete', 'c-cancel', 'Save', 'c-name', 'c-number']);
    await page.evaluate(`document.getElementById('contact-dialog').close(), true`);

    // The long name runs to the row's end (its padding) and is cut there, with the Edit button
    // unseen over it.
    const room = await page.evaluate(`(() => {
      const row = document.querySelector('#contact-list li[data-id="c0000002"]');
      const name = row.querySelector('.name');
      const gap = row.getBoundingClientRect().right - name.getBoundingClientRect().right;
      return { gap: Math.round(gap - parseFloat(getComputedStyle(row).paddingRight)), cut: name.scrollWidth > name.clientWidth,
        edit: getComputedStyle(row.querySelector('.row-btn')).opacity };
    })()`);
    assert.deepEqual(room, { gap: 0, cut: true, edit: '0' });
  } finally {
    await app.stop();
    home.cleanup();
  }
});
