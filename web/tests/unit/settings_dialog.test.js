import { describe, expect, it } from 'vitest';
import { DEFAULT_SETTINGS } from '../../src/settings.js';
import {
  accountChanged,
  deviceOptions,
  passwordLookupNeeded,
  settingsFromFields,
} from '../../src/views/settings_dialog.js';

const devices = [
  { kind: 'audioinput', deviceId: 'default', label: 'Default - Mic' },
  { kind: 'audioinput', deviceId: 'mic-1', label: 'USB Mic' },
  { kind: 'audiooutput', deviceId: 'communications', label: 'Communications' },
  { kind: 'audiooutput', deviceId: 'out-1', label: '' },
  { kind: 'audiooutput', deviceId: 'out-2', label: '' },
  { kind: 'videoinput', deviceId: 'cam', label: 'Camera' },
];

describe('device lists', () => {
  it('leave out the system aliases and number unnamed devices among the kept ones', () => {
    const { options, selected } = deviceOptions(devices, 'audiooutput', 'out-2');
    expect(options).toEqual([
      { value: '', label: 'System default' },
      { value: 'out-1', label: 'Device 1' },
      { value: 'out-2', label: 'Device 2' },
    ]);
    expect(selected).toBe('out-2');
  });

  const cases = [
    ['a present device is selected', 'mic-1', 'mic-1'],
    ['a device no longer present falls back to System default', 'gone', ''],
    ['an alias is not a device of its own', 'default', ''],
    ['the empty setting is System default', '', ''],
  ];
  for (const [what, setting, want] of cases) {
    it(what, () => expect(deviceOptions(devices, 'audioinput', setting).selected).toBe(want));
  }
});

describe('settings from the dialog', () => {
  const fields = {
    pickupCode: '  *8 ',
    bringToFront: false,
    voicemailCode: '  ',
    recordDir: ' /tmp/rec ',
    autoRecord: true,
    alwaysOnTop: true,
  };

  it('trims, and an empty voicemail number becomes *97', () => {
    const next = settingsFromFields(DEFAULT_SETTINGS, fields, { micId: 'm', speakerId: 's', ringerId: 'r' });
    expect(next).toEqual({
      micId: 'm',
      speakerId: 's',
      ringerId: 'r',
      pickupCode: '*8',
      bringToFront: false,
      voicemailCode: '*97',
      recordDir: '/tmp/rec',
      autoRecord: true,
      alwaysOnTop: true,
    });
  });

  it('keeps an empty pickup code empty', () => {
    expect(settingsFromFields(DEFAULT_SETTINGS, { ...fields, pickupCode: ' ' }, null).pickupCode).toBe('');
  });

  it('keeps the chosen devices while the lists were not filled, and carries unknown keys', () => {
    const current = { ...DEFAULT_SETTINGS, micId: 'mic-9', speakerId: 'spk-9', ringerId: 'rng-9', extra: 1 };
    const next = settingsFromFields(current, fields, null);
    expect([next.micId, next.speakerId, next.ringerId, next.extra]).toEqual(['mic-9', 'spk-9', 'rng-9', 1]);
  });
});

describe('account changes', () => {
  const before = { extension: '201', authUser: '', displayName: 'Zov Vod' };
  const cases = [
    ['nothing changed, no password', before, { ...before }, '', false, false],
    ['only the display name', before, { ...before, displayName: 'Zov' }, '', false, true],
    ['the auth user', before, { ...before, authUser: 'u201' }, '', false, true],
    ['a typed password', before, { ...before }, 'pw', false, true],
    ['no account before', null, { ...before }, '', false, true],
    ['a stored account without authUser is the same as an empty one', { extension: '201', displayName: 'Zov Vod' }, { ...before }, '', false, false],
    ['a provisioned account never', { ...before, provisioned: true }, { ...before, provisioned: true }, '', true, false],
  ];
  for (const [what, old, next, password, provisioned, want] of cases) {
    it(what, () => expect(accountChanged(old, next, password, provisioned)).toBe(want));
  }
});

describe('when a stored password must exist', () => {
  const before = { extension: '201', authUser: '', displayName: '' };
  const cases = [
    ['same extension', before, '201', '', false, false],
    ['new extension', before, '202', '', false, true],
    ['no account before', null, '201', '', false, true],
    ['a password was typed', null, '201', 'pw', false, false],
    ['provisioned', { ...before, provisioned: true }, '201', '', true, false],
  ];
  for (const [what, old, extension, password, provisioned, want] of cases) {
    it(what, () => expect(passwordLookupNeeded(old, extension, password, provisioned)).toBe(want));
  }
});
