import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { page } from '../../src/page_state.js';
import { createStartup, startupFailureText } from '../../src/start.js';

// Just enough of a document for the elements start-up touches.
function fakeDocument() {
  const elements = new Map();
  const el = (id) => {
    if (!elements.has(id)) elements.set(id, { id, hidden: true, textContent: '', title: '' });
    return elements.get(id);
  };
  return { getElementById: el, addEventListener: () => {}, hidden: false };
}

// A native side whose replies the test can hold back (`gate`) and whose events it can send.
function fakeNative() {
  const handlers = new Map();
  const gates = new Map();
  const replies = { contacts_list: [] };
  const log = [];
  return {
    log,
    replies,
    emit: (event, payload) => handlers.get(event)?.(payload),
    release: (name, value) => gates.get(name)(value),
    ipc: {
      invoke(name, args) {
        const k = name === 'store_get' ? `store_get:${args.name}` : name;
        log.push(k);
        const reply = replies[k];
        if (reply === 'gate') return new Promise((resolve) => gates.set(k, resolve));
        return Promise.resolve(reply ?? null);
      },
      async listen(event, handler) {
        log.push(`listen:${event}`);
        handlers.set(event, handler);
        if (replies[`listen:${event}`] === 'gate') {
          await new Promise((resolve) => gates.set(`listen:${event}`, resolve));
        }
        return 1;
      },
      unlisten: () => Promise.resolve(),
    },
  };
}

// The parts start-up is built with; a test replaces what it watches.
function parts(overrides = {}) {
  return {
    engine: { answer: async () => {}, hangupAll: async () => {}, stop: async () => {}, checkHealth: async () => {} },
    contacts: { set: () => {}, sync: async () => {} },
    connectPhone: async () => {},
    dialNumber: async () => {},
    renderContacts: () => {},
    renderRecent: () => {},
    wireUpdates: async () => {},
    startTexting: () => {},
    ...overrides,
  };
}

let native;
beforeEach(() => {
  vi.useFakeTimers();
  native = fakeNative();
  globalThis.document = fakeDocument();
  globalThis.window = { __CORVANTA_IPC__: native.ipc, addEventListener: () => {} };
  page.started = false;
});
afterEach(() => {
  vi.useRealTimers();
  delete globalThis.document;
  delete globalThis.window;
});

describe('external commands', () => {
  function engine() {
    return { answer: vi.fn(async () => {}), hangupAll: vi.fn(async () => {}) };
  }

  it.each([
    ['dial with a number', { kind: 'dial', value: '201' }, [['201']], 0, 0],
    ['dial without a value', { kind: 'dial', value: null }, [], 0, 0],
    ['dial with an empty value', { kind: 'dial', value: '' }, [], 0, 0],
    ['answer', { kind: 'answer', value: null }, [], 1, 0],
    ['hangup', { kind: 'hangup', value: null }, [], 0, 1],
    ['unknown kind', { kind: 'reboot', value: '1' }, [], 0, 0],
    ['no payload', null, [], 0, 0],
  ])('%s', (_label, command, dials, answers, hangups) => {
    const dialed = [];
    const eng = engine();
    const startup = createStartup(parts({ engine: eng, dialNumber: async (...args) => dialed.push(args) }));
    // The phone has been connected.
    page.started = true;
    startup.onRegState('registered', '');
    startup.handleExternalCommand(command);
    expect(dialed).toEqual(dials);
    expect(eng.answer).toHaveBeenCalledTimes(answers);
    expect(eng.hangupAll).toHaveBeenCalledTimes(hangups);
  });

  // A link that comes before the phone's first connection was tried waits for it: placed once
  // the phone is Ready, or told as not placed, with the reason, when that connection fails. The
  // engine's own stop before it starts ("offline" without a detail) decides nothing.
  it.each([
    ['Ready', [['offline', ''], ['connecting', ''], ['registered', '']], [['203']], ''],
    ['no account', [['offline', 'No account']], [], 'The call to 203 could not be placed: No account'],
    ['refused', [['offline', ''], ['connecting', ''], ['failed', 'Wrong extension or password']], [], 'The call to 203 could not be placed: Wrong extension or password'],
    ['PBX unreachable', [['connecting', 'Cannot reach the PBX, retrying']], [], 'The call to 203 could not be placed: Cannot reach the PBX, retrying'],
  ])('a dial before the first connection waits for it: %s', async (_label, states, dials, toast) => {
    const dialed = [];
    document.getElementById('toast').textContent = '';
    const startup = createStartup(parts({ dialNumber: async (...args) => dialed.push(args) }));
    startup.handleExternalCommand({ kind: 'dial', value: '203' });
    expect(dialed).toEqual([]);
    page.started = true;
    for (const [state, detail] of states) startup.onRegState(state, detail);
    await Promise.resolve();
    expect(dialed).toEqual(dials);
    expect(document.getElementById('toast').textContent).toBe(toast);
    // Decided once: a later state places nothing again, and a later link dials at once.
    startup.onRegState('registered', '');
    startup.handleExternalCommand({ kind: 'dial', value: '204' });
    await Promise.resolve();
    expect(dialed).toEqual([...dials, ['204']]);
  });

  it('a failed hang-up shows its text', async () => {
    const eng = { hangupAll: async () => Promise.reject(new Error('Not connected.')) };
    createStartup(parts({ engine: eng })).handleExternalCommand({ kind: 'hangup', value: null });
    await vi.waitFor(() => expect(document.getElementById('toast').textContent).toBe('Not connected.'));
    expect(document.getElementById('toast').hidden).toBe(false);
  });
});

describe('startPage', () => {
  it('ignores "account-changed" before its own connection, and connects on it afterwards', async () => {
    const connects = [];
    const { startPage } = createStartup(parts({ connectPhone: async () => connects.push(page.started) }));
    // Hold start-up while it subscribes to external commands, after "account-changed".
    native.replies['listen:external-command'] = 'gate';
    const started = startPage();
    await vi.waitFor(() => expect(native.log).toContain('listen:external-command'));
    native.emit('account-changed', null);
    expect(connects).toEqual([]);
    native.release('listen:external-command');
    await started;
    expect(connects).toEqual([true]);
    native.emit('account-changed', null);
    expect(connects).toEqual([true, true]);
  });

  it('keeps at most 300 recent calls and drops entries that are not records', async () => {
    const calls = [null, 'x', ...Array.from({ length: 320 }, (_, i) => ({ id: String(i) }))];
    native.replies['store_get:calls'] = calls;
    await createStartup(parts()).startPage();
    expect(page.recentCalls).toHaveLength(300);
    expect(page.recentCalls[0]).toEqual({ id: '0' });
    expect(document.getElementById('toast').textContent).toBe('Could not load recent calls.');
  });

  it.each([
    ['a document the store cannot read', { error: 'syntax error while parsing value - line 1, column 9' }, true],
    ['no document', { value: null }, false],
    ['a readable document that is not a list', { value: { calls: [{ id: 'r1' }] } }, true],
    ['a list with entries that are not records', { value: [{ id: 'r1' }, 7] }, true],
    ['a list of records', { value: [{ id: 'r1' }] }, false],
  ])('marks the recent calls as unread for %s', async (_label, reply, unread) => {
    page.recentCallsUnread = false;
    page.recentCalls = [];
    const base = native.ipc.invoke;
    native.ipc.invoke = (name, args) =>
      name === 'store_get' && args.name === 'calls'
        ? 'error' in reply
          ? Promise.reject(reply.error)
          : Promise.resolve(reply.value)
        : base(name, args);
    await createStartup(parts()).startPage();
    expect(page.recentCallsUnread).toBe(unread);
    expect(page.recentCalls).toEqual(Array.isArray(reply.value) ? [{ id: 'r1' }] : []);
    page.recentCallsUnread = false;
  });

  it('shows the phone view even when the connection fails', async () => {
    const { startPage } = createStartup(
      parts({
        connectPhone: async () => {
          throw new Error('store_get failed');
        },
      }),
    );
    await startPage();
    expect(document.getElementById('app').hidden).toBe(false);
    expect(page.started).toBe(true);
  });
});

describe('startupFailureText', () => {
  it.each([
    [['settings'], 'Could not load settings.'],
    [['settings', 'recent calls'], 'Could not load settings and recent calls.'],
    [['account', 'settings', 'contacts'], 'Could not load account, settings and contacts.'],
    [['events'], 'Some app events are unavailable.'],
    [['contacts', 'events'], 'Could not load contacts. Some app events are unavailable.'],
  ])('%j', (labels, text) => {
    expect(startupFailureText(labels)).toBe(text);
  });
});

describe('the version for the User-Agent header', () => {
  it.each([
    ['a version', { version: '0.4.0' }, '0.4.0'],
    ['a reply without one', {}, ''],
    ['a failed command', 'fail', ''],
  ])('app_info with %s gives %j', async (_label, reply, version) => {
    if (reply === 'fail') native.ipc.invoke = (name) => (name === 'app_info' ? Promise.reject('no') : Promise.resolve(null));
    else native.replies.app_info = reply;
    const startup = createStartup(parts());
    await startup.startPage();
    await expect(startup.appVersion()).resolves.toBe(version);
  });
});
