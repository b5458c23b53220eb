// The keypad and the keyboard of the built page without a call, against a stand-in native side:
// digits into the number field, the long press of 0, the page-wide keys, the blocked keys, menus
// and gestures. With a call: call_screen.test.mjs.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { WAIT_MS } from '../../../testing/lib/proc.mjs';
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
  await page.waitForFunction(() => document.getElementById('number').value.endsWith('+'), null, { timeout: WAIT_MS });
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

  it('sends "+", "*" and "#" into the number field too, and Enter with nothing focused presses the main button', async () => {
    const recent = [{ id: 'r1', direction: 'out', number: '7002', name: '', at: 1, duration: 0, result: 'cancelled' }];
    await withPage({ replies: { 'store_get:calls': { value: recent } } }, async (page) => {
      await page.click('#me-name');
      await page.keyboard.type('+1*#');
      assert.equal(await number(page), '+1*#');
      await page.fill('#number', '');
      // The main button with an empty number field fills in the newest recent call's number.
      await page.click('#me-name');
      await page.keyboard.press('Enter');
      assert.equal(await number(page), '7002');
    });
  });

  it('leaves digits and Enter to a text field or the message field', async () => {
    const recent = [{ id: 'r1', direction: 'out', number: '7002', name: '', at: 1, duration: 0, result: 'cancelled' }];
    const route = (method, path) => `sms_request:${method} ${path}`;
    const replies = {
      'store_get:calls': { value: recent },
      [route('GET', '/v1/desktop/sms')]: { value: { enabled: true, numbers: [{ number: '+12125550100', private: false }] } },
      [route('GET', '/v1/desktop/conversations?limit=100')]: { value: { conversations: [] } },
    };
    await withPage({ replies }, async (page) => {
      await page.waitForSelector('#tab-messages:not([hidden])', { timeout: WAIT_MS });
      await page.click('#tab-messages');
      await page.click('#btn-new-sms');
      for (const field of ['#sms-body', '#sms-to', '#contact-search']) {
        if (field === '#contact-search') await page.click('#tab-contacts');
        await page.click(field);
        await page.keyboard.type('5#');
        assert.equal(await page.inputValue(field), '5#', field);
        await page.keyboard.press('Enter');
        assert.notEqual(await page.evaluate(() => document.activeElement.id), 'number', field);
        assert.equal(await number(page), '', `${field}: nothing reaches the number field or the main button`);
      }
    });
  });

  // [key, modifiers, blocked]
  const keys = [
    ['F5', '', true],
    ['F3', '', true],
    ['F7', '', true],
    ['r', 'ctrl', true],
    ['R', 'ctrl shift', true],
    ['p', 'ctrl', true],
    ['f', 'ctrl', true],
    ['g', 'ctrl', true],
    ['u', 'ctrl', true],
    ['s', 'meta', true],
    ['j', 'ctrl', true],
    ['c', 'ctrl', false],
    ['a', '', false],
    ['r', '', false],
  ];
  it('blocks the browser keys an app window does not have', async () => {
    await withPage({}, async (page) => {
      const prevented = await page.evaluate((list) =>
        list.map(([k, mods]) => {
          const event = new KeyboardEvent('keydown', {
            key: k,
            ctrlKey: mods.includes('ctrl'),
            shiftKey: mods.includes('shift'),
            metaKey: mods.includes('meta'),
            bubbles: true,
            cancelable: true,
          });
          document.body.dispatchEvent(event);
          return event.defaultPrevented;
        }),
      keys);
      assert.deepEqual(prevented, keys.map(([, , blocked]) => blocked));
    });
  });
});

describe('menus and gestures', () => {
  // [event, target, options, blocked]
  const cases = [
    ['contextmenu', '#number', {}, false],
    ['contextmenu', '#contact-search', {}, false],
    ['contextmenu', '#sms-body', {}, false],
    ['contextmenu', '#c-blf', {}, true],
    ['contextmenu', '#contact-list', {}, true],
    ['contextmenu', '#btn-call', {}, true],
    ['contextmenu', 'body', {}, true],
    ['dragstart', '#keypad button.key', {}, true],
    ['dragstart', '#me-name', {}, true],
    ['wheel', '#phone-body', { ctrlKey: true }, true],
    ['wheel', '#phone-body', {}, false],
  ];
  it('keep the editing menu of text fields and block the rest, dragging and zooming with the wheel', async () => {
    await withPage({}, async (page) => {
      const prevented = await page.evaluate((list) =>
        list.map(([type, selector, options]) => {
          const init = { bubbles: true, cancelable: true, ...options };
          const Kind = type === 'wheel' ? WheelEvent : type === 'dragstart' ? DragEvent : MouseEvent;
          const event = new Kind(type, init);
          document.querySelector(selector).dispatchEvent(event);
          return event.defaultPrevented;
        }),
      cases);
      assert.deepEqual(
        cases.map(([type, selector], i) => [type, selector, prevented[i]]),
        cases.map(([type, selector, , blocked]) => [type, selector, blocked]),
      );
    });
  });
});

// Tab past the last control goes to the first, Shift+Tab the other way, with no stop on the page
// itself, where nothing is seen focused and Enter would press the main button.
describe('the Tab cycle', () => {
  it('goes round every control and back to the main button both ways, never stopping on the page', async () => {
    await withPage({}, async (page) => {
      const focused = () =>
        page.evaluate(() => {
          const el = document.activeElement;
          if (!el || el === document.body || el === document.documentElement) return 'the page';
          const data = [...el.attributes].filter((a) => a.name.startsWith('data-')).map((a) => `${a.name}=${a.value}`);
          return [el.tagName.toLowerCase() + (el.id ? `#${el.id}` : ''), ...data].join(' ');
        });
      const round = async (key) => {
        await page.focus('#btn-call');
        const stops = [];
        for (let i = 0; i < 100; i++) {
          await page.keyboard.press(key);
          stops.push(await focused());
          if (stops.at(-1) === 'button#btn-call') return stops;
        }
        return assert.fail(`${key} never came back to the main button: ${stops.join(', ')}`);
      };
      const forward = await round('Tab');
      assert.equal(forward.includes('the page'), false, `Tab stops at ${forward.join(', ')}`);
      assert.ok(forward.length > 5, `Tab stops at ${forward.join(', ')}`);
      const back = await round('Shift+Tab');
      assert.deepEqual(back, [...forward.slice(0, -1).reverse(), 'button#btn-call']);
    });
  });
});
