// The Messages tab of the built page against a stand-in native side: the inbox, one conversation,
// sending a text and a refused send.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { WAIT_MS } from '../../../testing/lib/proc.mjs';
import { ipcLog, pageSuite, waitStarted } from './support/harness.mjs';

const suite = pageSuite();

const ANN = '0f8fad5b-d9cb-469f-a165-70867728950e';
const BOB = '1f8fad5b-d9cb-469f-a165-70867728950e';
const route = (method, path) => `sms_request:${method} ${path}`;

const REPLIES = {
  [route('GET', '/v1/desktop/sms')]: {
    value: { enabled: true, numbers: [{ number: '+12125550100', private: false }] },
  },
  [route('GET', '/v1/desktop/conversations?limit=100')]: {
    value: {
      conversations: [
        {
          id: ANN,
          remoteNumber: '+12125550142',
          localNumber: '+12125550100',
          contact: { name: 'Ann <Lee>' },
          unreadCount: 2,
          lastMessagePreview: 'See you <b>soon</b>',
          optedOut: false,
        },
        { id: BOB, remoteNumber: '+13125550111', localNumber: '+12125550100', unreadCount: 0, optedOut: false },
      ],
    },
  },
  [route('GET', `/v1/desktop/conversations/${ANN}/messages?limit=100`)]: {
    value: {
      messages: [
        { direction: 'inbound', status: 'received', body: 'Are we on?', media: [] },
        { direction: 'outbound', status: 'delivered', body: 'Yes', media: [] },
      ],
    },
  },
};

const smsCalls = async (page) =>
  (await ipcLog(page)).filter((e) => e.name === 'sms_request').map((e) => e.args);

describe('texting', () => {
  it('lists conversations, opens one, sends a text and shows a refusal', async () => {
    const { page, context, problems } = await suite.open({ replies: REPLIES });
    try {
      await waitStarted(page);
      await page.waitForSelector('#tab-messages:not([hidden])', { timeout: WAIT_MS });
      assert.equal(await page.textContent('#sms-badge'), '2');

      await page.click('#tab-messages');
      await page.waitForSelector('#sms-list > li[data-id]');
      const names = await page.$$eval('#sms-list .name', (els) => els.map((e) => e.textContent));
      assert.deepEqual(names, ['Ann <Lee>', '(312) 555-0111']);
      assert.equal(await page.$$eval('#sms-list b', (els) => els.length), 0);
      assert.equal(await page.getAttribute('#sms-list > li:first-child', 'class'), 'unread');

      // Opening Ann's conversation shows its texts and marks them read (the page has focus).
      await page.click(`#sms-list > li[data-id="${ANN}"]`);
      await page.waitForSelector('#sms-messages .sms-msg');
      assert.equal(await page.textContent('#sms-title'), 'Ann <Lee>');
      assert.equal(await page.textContent('#sms-sub'), '(212) 555-0142 · from (212) 555-0100');
      const bubbles = await page.$$eval('#sms-messages .sms-bubble', (els) => els.map((e) => e.textContent));
      assert.deepEqual(bubbles, ['Are we on?', 'Yes']);
      await page.waitForFunction(() => document.getElementById('sms-badge').hidden);
      assert.ok((await smsCalls(page)).some((c) => c.method === 'POST' && c.path === `/v1/desktop/conversations/${ANN}/read`));

      // Sending appends the created text; the reload that follows finds it at the service too.
      await page.evaluate((id) => {
        const created = { direction: 'outbound', status: 'sent', body: 'On my way', media: [], conversationId: id };
        const thread = `sms_request:GET /v1/desktop/conversations/${id}/messages?limit=100`;
        window.__ipc.replies['sms_request:POST /v1/desktop/messages'] = { value: created };
        window.__ipc.replies[thread] = { value: { messages: [...window.__ipc.replies[thread].value.messages, created] } };
      }, ANN);
      await page.fill('#sms-body', 'On my way');
      await page.click('#sms-send');
      await page.waitForFunction(() => document.querySelectorAll('#sms-messages .sms-msg').length === 3);
      const sent = (await smsCalls(page)).find((c) => c.method === 'POST' && c.path === '/v1/desktop/messages');
      assert.deepEqual(sent.body, { from: '+12125550100', to: '+12125550142', body: 'On my way' });
      assert.equal(await page.inputValue('#sms-body'), '');
      assert.equal(await page.textContent('#sms-messages .sms-msg:last-child .sms-meta'), ' · Sent');

      // A refused send shows the native side's text and keeps what was typed.
      await page.evaluate(() => {
        window.__ipc.replies['sms_request:POST /v1/desktop/messages'] = { error: 'Texting is not available right now.' };
      });
      await page.fill('#sms-body', 'Again');
      await page.press('#sms-body', 'Enter');
      await page.waitForFunction(() => document.getElementById('sms-error').textContent !== '');
      assert.equal(await page.textContent('#sms-error'), 'Texting is not available right now.');
      assert.equal(await page.inputValue('#sms-body'), 'Again');
      assert.equal(await page.isEnabled('#sms-send'), true);

      // Back to the inbox.
      await page.click('#sms-back');
      await page.waitForSelector('#sms-inbox:not([hidden])');

      // Without a mouse: Tab from the search field reaches the list, the arrow keys pick a row and
      // Enter opens it as a click does.
      await page.focus('#sms-search');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.id), ANN);
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#sms-thread:not([hidden])');
      assert.equal(await page.textContent('#sms-title'), '(312) 555-0111');
      await page.click('#sms-back');
      assert.deepEqual(problems, []);
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
    } finally {
      await context.close();
    }
  });

  // The service stores a text but answers after the time limit: the error line that says so
  // shrinks the log, which still follows its end, so the copy the next load brings is in view.
  // Leaving the thread by keyboard puts the focus on its row, never on the page; a name in a
  // right-to-left script is shown in its own direction in the list and the title.
  it('follows new texts after "may have been sent", and Back by keyboard keeps the focus', async () => {
    const CAL = '2f8fad5b-d9cb-469f-a165-70867728950e';
    const thread = route('GET', `/v1/desktop/conversations/${CAL}/messages?limit=100`);
    const older = Array.from({ length: 30 }, (_, i) => ({ direction: 'inbound', status: 'received', body: `Text ${i}`, media: [] }));
    const replies = {
      ...REPLIES,
      [route('GET', '/v1/desktop/conversations?limit=100')]: {
        value: {
          conversations: [
            { id: CAL, remoteNumber: '+12125550177', localNumber: '+12125550100', contact: { name: 'שלום כהן' }, unreadCount: 0, optedOut: false },
          ],
        },
      },
      [thread]: { value: { messages: older } },
      [route('POST', '/v1/desktop/messages')]: { gate: 'send' },
    };
    const { page, context, problems } = await suite.open({ replies });
    try {
      await page.setViewportSize({ width: 660, height: 580 });
      await waitStarted(page);
      await page.waitForSelector('#tab-messages:not([hidden])', { timeout: WAIT_MS });
      await page.click('#tab-messages');
      await page.waitForSelector(`#sms-list > li[data-id="${CAL}"]`);
      assert.equal(await page.$eval('#sms-list .name', (e) => getComputedStyle(e).direction), 'rtl');
      await page.click(`#sms-list > li[data-id="${CAL}"]`);
      await page.waitForFunction(() => document.querySelectorAll('#sms-messages .sms-msg').length === 30);
      assert.equal(await page.$eval('#sms-title', (e) => getComputedStyle(e).direction), 'rtl');
      // Whether the last text is within the log's visible box.
      const lastInView = () =>
        page.$eval('#sms-messages', (box) => {
          const last = box.lastElementChild.getBoundingClientRect();
          return { body: box.lastElementChild.textContent, inView: last.bottom <= box.getBoundingClientRect().bottom + 1 };
        });
      assert.equal((await lastInView()).inView, true);

      await page.fill('#sms-body', 'Slow one');
      await page.press('#sms-body', 'Enter');
      const slow = { direction: 'outbound', status: 'sent', body: 'Slow one', media: [] };
      await page.evaluate(
        ([key, messages]) => {
          window.__ipc.replies[key] = { value: { messages } };
          window.__ipc.release('send', {
            error: 'The phone service did not answer in time. The text may have been sent: check the conversation before sending it again.',
          });
        },
        [thread, [...older, slow]],
      );
      await page.waitForFunction(() => document.getElementById('sms-error').textContent !== '');
      // The next load (here the one the window's focus starts) brings the stored copy.
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await page.waitForFunction(() => document.querySelectorAll('#sms-messages .sms-msg').length === 31);
      assert.deepEqual(await lastInView(), { body: 'Slow one · Sent', inView: true });

      // Back to messages by keyboard: the focus goes to the conversation's row; Enter opens it.
      await page.focus('#sms-back');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#sms-inbox:not([hidden])');
      assert.equal(await page.evaluate(() => document.activeElement.closest('li')?.dataset.id ?? document.activeElement.tagName), CAL);
      await page.keyboard.press('Enter');
      await page.waitForSelector('#sms-thread:not([hidden])');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
