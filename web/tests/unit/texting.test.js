// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createTextingView } from '../../src/views/texting.js';

const INBOX_POLL_MS = 15_000;
const THREAD_POLL_MS = 5_000;
const INFO_POLL_MS = 600_000;

const here = path.dirname(fileURLToPath(import.meta.url));
const layout = readFileSync(path.resolve(here, '../../index.html'), 'utf8');
const bodyMarkup = /<body[^>]*>([\s\S]*)<\/body>/.exec(layout)[1].replace(/<script[\s\S]*?<\/script>/g, '');

const A = '0f8fad5b-d9cb-469f-a165-70867728950e';
const B = '1f8fad5b-d9cb-469f-a165-70867728950e';
const INBOX = '/v1/desktop/conversations?limit=100';
const STATUS = '/v1/desktop/sms';
const thread = (id) => `/v1/desktop/conversations/${id}/messages?limit=100`;

const ONE_NUMBER = { enabled: true, numbers: [{ number: '+12125550100', private: false }] };
const TWO_NUMBERS = {
  enabled: true,
  numbers: [
    { number: '+12125550100', private: false },
    { number: '+13125550199', private: true },
  ],
};

function conv(id, fields = {}) {
  return { id, remoteNumber: '+12125550142', localNumber: '+12125550100', unreadCount: 0, optedOut: false, ...fields };
}

// The native gateway: answers by "METHOD path" from `routes` (a value, a function of the body, or
// {error}); `hold` keeps a route's answers back until the test resolves them.
function fakeGateway() {
  const calls = [];
  const routes = new Map();
  const held = new Map();
  const request = vi.fn(async (method, p, body) => {
    const key = `${method} ${p}`;
    calls.push({ key, body });
    if (held.has(key)) return new Promise((resolve, reject) => held.get(key).push({ resolve, reject }));
    if (!routes.has(key)) return null;
    const route = routes.get(key);
    const value = typeof route === 'function' ? route(body) : route;
    if (value && typeof value === 'object' && 'error' in value) throw value.error;
    return value;
  });
  return {
    calls,
    request,
    set: (key, value) => routes.set(key, value),
    hold: (key) => held.set(key, []),
    pending: (key) => held.get(key),
    count: (key) => calls.filter((c) => c.key === key).length,
  };
}

const $ = (id) => document.getElementById(id);
const rows = () => [...document.querySelectorAll('#sms-list > li')];

let gateway;
let host;
let focused;

function makeView() {
  return createTextingView(host, { smsRequest: gateway.request, hasFocus: () => focused });
}

// Lets every settled promise run its continuations.
async function flush() {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

async function started(info = ONE_NUMBER, conversations = []) {
  gateway.set(`GET ${STATUS}`, info);
  gateway.set(`GET ${INBOX}`, { conversations });
  const view = makeView();
  view.start();
  await flush();
  return view;
}

beforeEach(() => {
  vi.useFakeTimers();
  document.body.innerHTML = bodyMarkup;
  gateway = fakeGateway();
  focused = true;
  host = { dial: vi.fn(), notify: vi.fn(), contactName: vi.fn(() => null) };
});

afterEach(() => {
  vi.useRealTimers();
});

describe('texting status and polls', () => {
  it('shows the tab when enabled and polls inbox every 15 s and status every 10 minutes', async () => {
    const view = await started();
    expect($('tab-messages').hidden).toBe(false);
    expect(gateway.count(`GET ${STATUS}`)).toBe(1);
    expect(gateway.count(`GET ${INBOX}`)).toBe(1);

    await vi.advanceTimersByTimeAsync(INBOX_POLL_MS - 1);
    expect(gateway.count(`GET ${INBOX}`)).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(gateway.count(`GET ${INBOX}`)).toBe(2);

    await vi.advanceTimersByTimeAsync(INFO_POLL_MS - INBOX_POLL_MS);
    expect(gateway.count(`GET ${STATUS}`)).toBe(2);

    view.start(); // a second start does nothing
    await flush();
    expect(gateway.count(`GET ${STATUS}`)).toBe(2);
  });

  it('keeps the tab hidden when disabled and brings Contacts to the front', async () => {
    await started();
    $('tab-messages').click();
    expect($('messages-view').hidden).toBe(false);
    expect($('btn-new-sms').hidden).toBe(false);
    expect($('btn-add-contact').hidden).toBe(true);
    expect($('tab-messages').getAttribute('aria-selected')).toBe('true');

    gateway.set(`GET ${STATUS}`, { enabled: false });
    await vi.advanceTimersByTimeAsync(INFO_POLL_MS);
    expect($('tab-messages').hidden).toBe(true);
    expect($('messages-view').hidden).toBe(true);
    expect($('contacts-view').hidden).toBe(false);
    expect($('tab-contacts').getAttribute('aria-selected')).toBe('true');
    // Once texting is off the inbox poll asks nothing.
    const after = gateway.count(`GET ${INBOX}`);
    await vi.advanceTimersByTimeAsync(INBOX_POLL_MS * 2);
    expect(gateway.count(`GET ${INBOX}`)).toBe(after);
  });

  it('a failed or empty status keeps the earlier state', async () => {
    gateway.set(`GET ${STATUS}`, { error: 'Sign in again to use texting.' });
    makeView().start();
    await flush();
    expect($('tab-messages').hidden).toBe(true);
    expect(gateway.count(`GET ${INBOX}`)).toBe(0);

    gateway.set(`GET ${STATUS}`, null);
    await vi.advanceTimersByTimeAsync(INFO_POLL_MS + INBOX_POLL_MS);
    expect($('tab-messages').hidden).toBe(true);
    expect(gateway.count(`GET ${INBOX}`)).toBe(0);
  });
});

describe('inbox', () => {
  it('never notifies on the first reply, then for counts that went up', async () => {
    await started(ONE_NUMBER, [conv(A, { unreadCount: 2, contact: { name: 'Ann Lee' }, lastMessagePreview: 'hi' })]);
    expect(host.notify).not.toHaveBeenCalled();

    gateway.set(`GET ${INBOX}`, {
      conversations: [
        conv(A, { unreadCount: 3, contact: { name: 'Ann Lee' }, lastMessagePreview: 'again' }),
        conv(B, { unreadCount: 1, remoteNumber: '+13125550111' }),
      ],
    });
    host.contactName.mockImplementation((n) => (n === '+13125550111' ? 'Bob Ray' : null));
    await vi.advanceTimersByTimeAsync(INBOX_POLL_MS);
    expect(host.notify.mock.calls).toEqual([
      ['Text from Ann Lee', 'again'],
      ['Text from Bob Ray', ''],
    ]);

    // Same counts: nothing new.
    await vi.advanceTimersByTimeAsync(INBOX_POLL_MS);
    expect(host.notify).toHaveBeenCalledTimes(2);
  });

  it('does not notify for the conversation open in front of a focused window', async () => {
    await started(ONE_NUMBER, [conv(A), conv(B)]);
    $('tab-messages').click();
    await flush();
    rows()[0].click();
    await flush();
    gateway.set(`GET ${INBOX}`, { conversations: [conv(A, { unreadCount: 1 }), conv(B, { unreadCount: 1 })] });
    await vi.advanceTimersByTimeAsync(INBOX_POLL_MS);
    expect(host.notify).toHaveBeenCalledTimes(1);
    expect(host.notify.mock.calls[0][0]).toBe('Text from (212) 555-0142');
  });

  it('caps the badge and shows each row count', async () => {
    await started(ONE_NUMBER, [conv(A, { unreadCount: 60 }), conv(B, { unreadCount: 50 })]);
    expect($('sms-badge').hidden).toBe(false);
    expect($('sms-badge').textContent).toBe('99+');
    expect(rows().map((r) => r.querySelector('.sms-unread').textContent)).toEqual(['60', '50']);
    expect(rows().every((r) => r.className === 'unread')).toBe(true);

    gateway.set(`GET ${INBOX}`, { conversations: [conv(A, { unreadCount: 0 })] });
    await vi.advanceTimersByTimeAsync(INBOX_POLL_MS);
    expect($('sms-badge').hidden).toBe(true);
    expect(rows()[0].className).toBe('');
  });

  it('filters by name, number digits and preview', async () => {
    await started(ONE_NUMBER, [
      conv(A, { remoteNumber: '+12125550142', contact: { name: 'Zov Vod' }, lastMessagePreview: 'Joanne says hi' }),
      conv(B, { remoteNumber: '+13125550111', lastMessagePreview: 'Lunch?' }),
    ]);
    const search = (text) => {
      $('sms-search').value = text;
      $('sms-search').dispatchEvent(new Event('input'));
      return rows().map((r) => r.dataset.id ?? r.textContent);
    };
    expect(search('555')).toEqual([A, B]);
    expect(search('(312)')).toEqual([B]);
    expect(search('ann')).toEqual([A]);
    expect(search('ZOV')).toEqual([A]);
    expect(search('lunch')).toEqual([B]);
    expect(search('zzz')).toEqual(['No matches']);
    expect(search('')).toEqual([A, B]);
  });

  it('searches conversations that have neither a contact name nor a number', async () => {
    await started(ONE_NUMBER, [
      conv(A, { remoteNumber: undefined, lastMessagePreview: 'Parcel at the door' }),
      conv(B, { remoteNumber: null, contact: { name: '' }, lastMessagePreview: null }),
    ]);
    const search = (text) => {
      $('sms-search').value = text;
      $('sms-search').dispatchEvent(new Event('input'));
      return rows().map((r) => r.dataset.id ?? r.textContent);
    };
    expect(search('parcel')).toEqual([A]);
    expect(search('5')).toEqual(['No matches']);
    expect(search('')).toEqual([A, B]);
  });

  it('says so when there are no texts, and shows local numbers only for two numbers', async () => {
    await started();
    expect(rows().map((r) => r.textContent)).toEqual(['No texts yet. Choose New to send one.']);

    gateway.set(`GET ${STATUS}`, TWO_NUMBERS);
    gateway.set(`GET ${INBOX}`, { conversations: [conv(A, { localNumber: '+13125550199' }), conv(B, { unreadCount: 2 })] });
    await vi.advanceTimersByTimeAsync(INFO_POLL_MS);
    const side = rows().map((r) => [...r.querySelectorAll('.sms-side > *')].map((e) => e.textContent));
    expect(side[0][1]).toBe('(312) 555-0199');
    expect(side[1][1]).toBe('2');
  });

  it('places service texts into the markup as text only', async () => {
    const evil = '<img src=x onerror="window.__hit=1">';
    await started(ONE_NUMBER, [
      conv(`${A}" onclick="x`, { contact: { name: evil }, lastMessagePreview: evil, lastMessageAt: 'x' }),
    ]);
    const row = rows()[0];
    expect(row.querySelector('img')).toBeNull();
    expect(row.getAttribute('onclick')).toBeNull();
    expect(row.dataset.id).toBe(`${A}" onclick="x`);
    expect(row.querySelector('.name').textContent).toBe(evil);
    expect(row.querySelector('.meta .num').textContent).toBe(evil);
  });
});

describe('thread', () => {
  async function openFirst(conversations, messages = []) {
    await started(ONE_NUMBER, conversations);
    for (const c of conversations) gateway.set(`GET ${thread(c.id)}`, { messages });
    $('tab-messages').click();
    await flush();
    rows()[0].click();
    await flush();
  }

  it('opens, marks read with focus, polls every 5 s and stops when left', async () => {
    await openFirst([conv(A, { unreadCount: 2, contact: { name: 'Ann' } })], [{ direction: 'in', body: 'hi', status: 'received' }]);
    expect($('sms-inbox').hidden).toBe(true);
    expect($('sms-thread').hidden).toBe(false);
    expect($('sms-title').textContent).toBe('Ann');
    expect($('sms-sub').textContent).toBe('(212) 555-0142 · from (212) 555-0100');
    expect($('sms-call').hidden).toBe(false);
    expect($('sms-to-row').hidden).toBe(true);
    expect(document.activeElement).toBe($('sms-body'));
    expect(gateway.calls.filter((c) => c.key.startsWith('POST')).map((c) => [c.key, c.body])).toEqual([
      [`POST /v1/desktop/conversations/${A}/read`, null],
    ]);
    expect($('sms-badge').hidden).toBe(true);

    await vi.advanceTimersByTimeAsync(THREAD_POLL_MS);
    expect(gateway.count(`GET ${thread(A)}`)).toBe(2);

    $('sms-call').click();
    expect(host.dial).toHaveBeenCalledWith('+12125550142', 'Ann');

    $('sms-back').click();
    await flush();
    expect($('sms-inbox').hidden).toBe(false);
    await vi.advanceTimersByTimeAsync(THREAD_POLL_MS * 3);
    expect(gateway.count(`GET ${thread(A)}`)).toBe(2);
  });

  it('does not mark read without focus', async () => {
    focused = false;
    await openFirst([conv(A, { unreadCount: 2 })]);
    expect(gateway.calls.some((c) => c.key.startsWith('POST'))).toBe(false);
    expect($('sms-messages').textContent).toBe('No messages yet.');
  });

  it('renders directions, statuses, attachments and escapes bodies', async () => {
    await openFirst([conv(A)], [
      { direction: 'outbound', status: 'failed', error: { detail: 'Carrier blocked' }, body: 'a', media: [] },
      { direction: 'outbound', status: 'undelivered', body: 'b' },
      { direction: 'inbound', status: 'failed', body: '<b>c</b>', media: [{}, {}] },
      { direction: 'outbound', status: 'delivered', body: 'd', media: [{}] },
      { direction: 'outbound', status: 'queued', body: 'e' },
    ]);
    const msgs = [...document.querySelectorAll('#sms-messages .sms-msg')];
    expect(msgs.map((m) => m.className)).toEqual([
      'sms-msg out failed',
      'sms-msg out failed',
      'sms-msg in failed',
      'sms-msg out',
      'sms-msg out',
    ]);
    expect(msgs.map((m) => m.querySelector('.sms-meta').textContent)).toEqual([
      ' · Not delivered: Carrier blocked',
      ' · Not delivered',
      '',
      ' · Delivered',
      ' · Sending',
    ]);
    expect(msgs[2].querySelector('b')).toBeNull();
    expect(msgs[2].querySelector('.sms-media').textContent).toBe('2 attachments');
    expect(msgs[3].querySelector('.sms-media').textContent).toBe('1 attachment');
  });

  it('shows a thread failure and disables sending when opted out', async () => {
    await started(ONE_NUMBER, [conv(A, { optedOut: true })]);
    gateway.set(`GET ${thread(A)}`, { error: 'Texting is not available right now.' });
    $('tab-messages').click();
    await flush();
    rows()[0].click();
    await flush();
    expect($('sms-error').textContent).toBe('Texting is not available right now.');
    expect($('sms-opted-out').hidden).toBe(false);
    expect($('sms-body').disabled).toBe(true);
    expect($('sms-send').disabled).toBe(true);
  });

  it('drops a thread reply that arrives after another conversation was opened', async () => {
    await started(ONE_NUMBER, [conv(A), conv(B)]);
    gateway.hold(`GET ${thread(A)}`);
    gateway.set(`GET ${thread(B)}`, { messages: [{ direction: 'in', body: 'from B' }] });
    $('tab-messages').click();
    await flush();
    rows()[0].click();
    $('sms-back').click();
    await flush();
    rows()[1].click();
    await flush();
    gateway.pending(`GET ${thread(A)}`)[0].resolve({ messages: [{ direction: 'in', body: 'from A' }] });
    await flush();
    expect($('sms-messages').textContent).toBe('from B');
  });
});

describe('sending', () => {
  it('appends the created text at once, then reloads the thread', async () => {
    await started(ONE_NUMBER, [conv(A)]);
    gateway.set(`GET ${thread(A)}`, { messages: [] });
    $('tab-messages').click();
    await flush();
    rows()[0].click();
    await flush();
    gateway.hold(`GET ${thread(A)}`);
    gateway.set('POST /v1/desktop/messages', (body) => ({ direction: 'outbound', status: 'sent', body: body.body }));
    $('sms-body').value = '  Hello there  ';
    $('sms-body').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    await flush();
    const sent = gateway.calls.find((c) => c.key === 'POST /v1/desktop/messages');
    expect(sent.body).toEqual({ from: '+12125550100', to: '+12125550142', body: 'Hello there' });
    expect($('sms-body').value).toBe('');
    expect($('sms-messages').textContent).toContain('Hello there');
    expect(gateway.pending(`GET ${thread(A)}`)).toHaveLength(1); // the reload is under way
    expect($('sms-send').disabled).toBe(false);
  });

  it('Shift+Enter does not send', async () => {
    await started(ONE_NUMBER, [conv(A)]);
    $('tab-messages').click();
    await flush();
    rows()[0].click();
    $('sms-body').value = 'x';
    const event = new KeyboardEvent('keydown', { key: 'Enter', shiftKey: true, bubbles: true, cancelable: true });
    $('sms-body').dispatchEvent(event);
    await flush();
    expect(event.defaultPrevented).toBe(false);
    expect(gateway.count('POST /v1/desktop/messages')).toBe(0);
  });

  it('a new text goes to the E.164 number and opens its conversation', async () => {
    await started(TWO_NUMBERS, []);
    $('tab-messages').click();
    await flush();
    $('btn-new-sms').click();
    expect($('sms-title').textContent).toBe('New message');
    expect($('sms-from-row').hidden).toBe(false);
    expect([...$('sms-from').options].map((o) => [o.value, o.textContent])).toEqual([
      ['+12125550100', '(212) 555-0100'],
      ['+13125550199', '(312) 555-0199 (yours)'],
    ]);
    expect(document.activeElement).toBe($('sms-to'));

    $('sms-to').value = '555-0142';
    $('sms-body').value = 'Hi';
    $('sms-compose').requestSubmit();
    await flush();
    expect($('sms-error').textContent).toBe('Enter a phone number, for example (212) 555-0142.');
    expect(gateway.count('POST /v1/desktop/messages')).toBe(0);

    $('sms-from').value = '+13125550199';
    $('sms-to').value = '(212) 555-0142';
    gateway.set('POST /v1/desktop/messages', { direction: 'outbound', status: 'sent', body: 'Hi', conversationId: A });
    gateway.set(`GET ${INBOX}`, { conversations: [conv(A, { localNumber: '+13125550199' })] });
    gateway.set(`GET ${thread(A)}`, { messages: [{ direction: 'outbound', status: 'sent', body: 'Hi' }] });
    $('sms-compose').requestSubmit();
    await flush();
    await flush();
    const sent = gateway.calls.find((c) => c.key === 'POST /v1/desktop/messages');
    expect(sent.body).toEqual({ from: '+13125550199', to: '+12125550142', body: 'Hi' });
    expect($('sms-error').textContent).toBe('');
    expect($('sms-title').textContent).toBe('(212) 555-0142');
    expect($('sms-to-row').hidden).toBe(true);
  });

  it('a failed send shows the text and keeps the message', async () => {
    await started(ONE_NUMBER, [conv(A)]);
    $('tab-messages').click();
    await flush();
    rows()[0].click();
    await flush();
    gateway.set('POST /v1/desktop/messages', { error: 'This person has opted out of texts.' });
    $('sms-body').value = 'Hello';
    $('sms-compose').requestSubmit();
    await flush();
    expect($('sms-error').textContent).toBe('This person has opted out of texts.');
    expect($('sms-body').value).toBe('Hello');
    expect($('sms-send').disabled).toBe(false);
  });

  it('clears a thread error once a later load succeeds, but keeps a failed send\'s', async () => {
    await started(ONE_NUMBER, [conv(A)]);
    gateway.set(`GET ${thread(A)}`, { error: "Can't reach the phone service. Check your internet connection." });
    $('tab-messages').click();
    await flush();
    rows()[0].click();
    await flush();
    expect($('sms-error').textContent).toBe("Can't reach the phone service. Check your internet connection.");
    gateway.set(`GET ${thread(A)}`, { messages: [] });
    await vi.advanceTimersByTimeAsync(THREAD_POLL_MS);
    expect($('sms-error').textContent).toBe('');

    const unanswered = 'The phone service did not answer in time. The text may have been sent: check the conversation before sending it again.';
    gateway.set('POST /v1/desktop/messages', { error: unanswered });
    $('sms-body').value = 'Hello';
    $('sms-compose').requestSubmit();
    await flush();
    await vi.advanceTimersByTimeAsync(THREAD_POLL_MS);
    expect(gateway.count(`GET ${thread(A)}`)).toBeGreaterThanOrEqual(3);
    expect($('sms-error').textContent).toBe(unanswered);
    expect($('sms-body').value).toBe('Hello');
  });

  it('sends one text at a time', async () => {
    await started(ONE_NUMBER, [conv(A)]);
    $('tab-messages').click();
    await flush();
    rows()[0].click();
    await flush();
    gateway.hold('POST /v1/desktop/messages');
    $('sms-body').value = 'one';
    $('sms-compose').requestSubmit();
    $('sms-compose').requestSubmit();
    await flush();
    expect(gateway.count('POST /v1/desktop/messages')).toBe(1);
    expect($('sms-send').disabled).toBe(true);
  });

  // Drafts belong to their conversation; a send that ends after the user moved on touches only
  // its own conversation, and keeps what was typed after the sent text.
  it('keeps each conversation its draft, and ends a send in its own conversation only', async () => {
    await started(ONE_NUMBER, [conv(A), conv(B, { remoteNumber: '+13125550111' })]);
    gateway.set(`GET ${thread(A)}`, { messages: [] });
    gateway.set(`GET ${thread(B)}`, { messages: [] });
    const open = async (id) => {
      if (!$('sms-thread').hidden) $('sms-back').click();
      await flush();
      rows().find((r) => r.dataset.id === id).click();
      await flush();
    };
    $('tab-messages').click();
    await flush();

    await open(A);
    $('sms-body').value = 'note for A';
    await open(B);
    expect($('sms-body').value).toBe('');
    gateway.hold('POST /v1/desktop/messages');
    $('sms-body').value = 'to B';
    $('sms-compose').requestSubmit();
    await flush();
    $('sms-body').value = 'to B, then more';
    await open(A);
    expect($('sms-body').value).toBe('note for A');
    $('sms-body').value = 'note for A, longer';
    gateway.pending('POST /v1/desktop/messages')[0].resolve({ direction: 'outbound', status: 'sent', body: 'to B' });
    await flush();
    expect($('sms-body').value).toBe('note for A, longer');
    expect($('sms-messages').textContent).not.toContain('to B');
    await open(B);
    expect($('sms-body').value).toBe(', then more');
    $('btn-new-sms').click();
    expect($('sms-body').value).toBe('');
  });
});

describe('window focus', () => {
  it('refreshes the inbox and reloads the open conversation', async () => {
    await started(ONE_NUMBER, [conv(A)]);
    $('tab-messages').click();
    await flush();
    rows()[0].click();
    await flush();
    const inbox = gateway.count(`GET ${INBOX}`);
    const threads = gateway.count(`GET ${thread(A)}`);
    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(gateway.count(`GET ${INBOX}`)).toBe(inbox + 1);
    expect(gateway.count(`GET ${thread(A)}`)).toBe(threads + 1);
  });
});
