import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { encodeHeaderValue, nativeCommands } from '../../src/native.js';

// A stand-in for the native bridge that records what the page sends.
let calls;
let listeners;
beforeEach(() => {
  calls = [];
  listeners = new Map();
  globalThis.window = {
    __CORVANTA_IPC__: {
      invoke: (name, args, headers) => {
        calls.push({ name, args, headers });
        return Promise.resolve(`reply of ${name}`);
      },
      listen: (event, handler) => {
        listeners.set(event, handler);
        return Promise.resolve(1);
      },
      unlisten: () => Promise.resolve(),
    },
  };
});
afterEach(() => {
  delete globalThis.window;
});

describe('command wrappers', () => {
  const contact = { id: null, name: 'Dana', number: '201', blf: true };
  it.each([
    ['networkConfig', [], 'network_config', {}],
    ['storeGet', ['settings'], 'store_get', { name: 'settings' }],
    ['storeSet', ['calls', []], 'store_set', { name: 'calls', value: [] }],
    ['passwordGet', ['201@pbx.example'], 'sip_password_get', { account: '201@pbx.example' }],
    [
      'passwordSet',
      ['201@pbx.example', 'pw'],
      'sip_password_set',
      { account: '201@pbx.example', password: 'pw' },
    ],
    ['showWindow', [], 'show_window', {}],
    ['setTrayStatus', ['Ready'], 'set_tray_status', { status: 'Ready' }],
    ['contactsList', [], 'contacts_list', {}],
    ['contactsSync', [], 'contacts_sync', {}],
    ['contactsSave', [contact], 'contacts_save', contact],
    ['contactsDelete', ['a1b2c3d4'], 'contacts_delete', { id: 'a1b2c3d4' }],
    [
      'smsRequest',
      ['POST', '/v1/desktop/messages', { to: '+1' }],
      'sms_request',
      { method: 'POST', path: '/v1/desktop/messages', body: { to: '+1' } },
    ],
    [
      'smsRequest',
      ['GET', '/v1/desktop/sms'],
      'sms_request',
      { method: 'GET', path: '/v1/desktop/sms', body: null },
    ],
    ['openRecordings', ['/rec'], 'open_recordings', { dir: '/rec' }],
    ['openRecordings', [''], 'open_recordings', { dir: null }],
    ['recordingsFolder', [], 'recordings_folder', {}],
    ['appInfo', [], 'app_info', {}],
    ['openSupport', [], 'open_support', {}],
    ['checkUpdate', [], 'check_update', {}],
    ['installUpdate', [], 'install_update', {}],
    ['setAlwaysOnTop', [true], 'plugin:window|set_always_on_top', { label: 'main', value: true }],
    ['autostartEnabled', [], 'plugin:autostart|is_enabled', {}],
    ['enableAutostart', [], 'plugin:autostart|enable', {}],
    ['disableAutostart', [], 'plugin:autostart|disable', {}],
    ['notificationPermitted', [], 'plugin:notification|is_permission_granted', {}],
  ])('%s sends %s', async (wrapper, args, name, sent) => {
    await expect(nativeCommands[wrapper](...args)).resolves.toBe(`reply of ${name}`);
    expect(calls).toEqual([{ name, args: sent, headers: undefined }]);
  });

  it('saveRecording sends the bytes as the body and encoded headers', async () => {
    const bytes = new Uint8Array([82, 73, 70, 70]);
    await nativeCommands.saveRecording('Zoë & Bo 100%.wav', bytes, 'C:\\Users\\zoë\\Rec');
    expect(calls).toEqual([
      {
        name: 'save_recording',
        args: bytes,
        headers: {
          'x-file-name': 'Zo%C3%AB%20%26%20Bo%20100%25.wav',
          'x-dir': 'C%3A%5CUsers%5Czo%C3%AB%5CRec',
        },
      },
    ]);
  });

  it('saveRecording with a name that cannot be encoded rejects instead of throwing', async () => {
    await expect(nativeCommands.saveRecording('\uD800.wav', new Uint8Array(), '')).rejects.toThrow();
    expect(calls).toEqual([]);
  });

  it('hands an error text on unchanged', async () => {
    window.__CORVANTA_IPC__.invoke = () => Promise.reject('unknown store Account');
    await expect(nativeCommands.storeGet('Account')).rejects.toBe('unknown store Account');
  });
});

describe('event wrappers', () => {
  it.each([
    ['onQuitting', 'app-quitting', { ignored: 1 }, []],
    ['onAccountChanged', 'account-changed', null, []],
    ['onContactsChanged', 'contacts-changed', [{ id: 'x' }], [[{ id: 'x' }]]],
    ['onUpdateAvailable', 'update-available', { version: '0.5.0', notes: null }, [{ version: '0.5.0', notes: null }]],
    ['onUpdateProgress', 'update-progress', [512, 1024], [512, 1024]],
    ['onExternalCommand', 'external-command', { kind: 'dial', value: '201' }, [{ kind: 'dial', value: '201' }]],
  ])('%s listens to %s', async (wrapper, event, payload, expectedArgs) => {
    let got = null;
    await nativeCommands[wrapper]((...args) => {
      got = args;
    });
    listeners.get(event)(payload);
    expect(got).toEqual(expectedArgs);
  });
});

describe('encodeHeaderValue', () => {
  it.each([
    ["A-Z_a.z!~*'()09", "A-Z_a.z!~*'()09"],
    ['a b', 'a%20b'],
    ['/\\:?#', '%2F%5C%3A%3F%23'],
    ['é', '%C3%A9'],
    ['', ''],
    [undefined, ''],
  ])('%j -> %j', (input, expected) => {
    expect(encodeHeaderValue(input)).toBe(expected);
  });
});
