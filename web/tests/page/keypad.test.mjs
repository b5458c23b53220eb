// The keypad and the keyboard of the built page without a call, against a stand-in native side:
// digits into the number field, the long press of 0, the page-wide keys and the blocked keys.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { pageSuite } from './support/harness.mjs';

const suite = pageSuite();
const { withPage } = suite;

const number = (page) => page.inputValue('#number');
const key = (k) => `#keypad button.key[data-key="${k}"]`;

// Holds the mouse down on key 0 past the long press, then lets go over `releaseOver`.
async function longPressZero(page, releaseOver) {
  const zero = await page.$eval(key('0'), (el) => {
    const r = el.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  });
  await page.mouse.move(zero.x, zero.y);
  await page.mouse.down();
  await page.waitForFunction(() => document.getElementById('number').value.endsWith('+'), null, { timeout: 5000 });
  if (releaseOver) {
    const box = await page.$eval(releaseOver, (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    });
    await page.mouse.move(box.x, box.y, { steps: 4 });
  }
  await page.mouse.up();
}

describe('keypad', () => {
  it('types the clicked digits and the long press of 0 as "+", and keeps the next digit after a press that ends off the key', async () => {
    await withPage({}, async (page) => {
      for (const k of ['2', '0', '1', '*', '#']) await page.click(key(k));
      assert.equal(await number(page), '201*#');
      await page.fill('#number', '');

      // Released on the key: "+" only, no "0" from the click that ends the press.
      await longPressZero(page, null);
      assert.equal(await number(page), '+');

      // Released off the key: the next digit is typed all the same.
      await page.fill('#number', '');
      await longPressZero(page, '#me-name');
      assert.equal(await number(page), '+');
      await page.click(key('5'));
      assert.equal(await number(page), '+5');
    });
  });
});

describe('keyboard', () => {
  it('sends page-wide digits into the number field, Escape clears it, the back button deletes one', async () => {
    await withPage({}, async (page) => {
      await page.click('#me-name');
      await page.keyboard.type('42');
      assert.equal(await number(page), '42');
      await page.click('#btn-back');
      assert.equal(await number(page), '4');
      await page.focus('#number');
      await page.keyboard.press('Escape');
      assert.equal(await number(page), '');
    });
  });

  // [key, ctrl, blocked]
  const keys = [
    ['F5', false, true],
    ['F3', false, true],
    ['F7', false, true],
    ['r', true, true],
    ['p', true, true],
    ['f', true, true],
    ['u', true, true],
    ['j', true, true],
    ['c', true, false],
    ['a', false, false],
  ];
  it('blocks the browser keys an app window does not have', async () => {
    await withPage({}, async (page) => {
      const prevented = await page.evaluate((list) =>
        list.map(([k, ctrl]) => {
          const event = new KeyboardEvent('keydown', { key: k, ctrlKey: ctrl, bubbles: true, cancelable: true });
          document.body.dispatchEvent(event);
          return event.defaultPrevented;
        }),
      keys);
      assert.deepEqual(prevented, keys.map(([, , blocked]) => blocked));
    });
  });
});
