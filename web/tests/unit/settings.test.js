import { describe, expect, it } from 'vitest';
import { DEFAULT_SETTINGS, mergeSettings, settingsDocument } from '../../src/settings.js';

const defaults = {
  micId: '',
  speakerId: '',
  ringerId: '',
  pickupCode: '**',
  bringToFront: true,
  voicemailCode: '*97',
  recordDir: '',
  autoRecord: false,
  alwaysOnTop: false,
};

describe('mergeSettings', () => {
  it.each([
    ['missing document', null, defaults, false],
    ['undefined', undefined, defaults, false],
    ['empty object', {}, defaults, false],
    ['only autoRecord', { autoRecord: true }, { ...defaults, autoRecord: true }, false],
    [
      'every key stored',
      {
        micId: 'm',
        speakerId: 's',
        ringerId: 'r',
        pickupCode: '',
        bringToFront: false,
        voicemailCode: '',
        recordDir: '/x',
        autoRecord: true,
        alwaysOnTop: true,
      },
      {
        micId: 'm',
        speakerId: 's',
        ringerId: 'r',
        pickupCode: '',
        bringToFront: false,
        voicemailCode: '',
        recordDir: '/x',
        autoRecord: true,
        alwaysOnTop: true,
      },
      false,
    ],
    ['unknown keys are carried along', { theme: 'x' }, { ...defaults, theme: 'x' }, false],
    ['a list', [1, 2], defaults, true],
    ['a text', 'settings', defaults, true],
    ['a number', 7, defaults, true],
    ['true', true, defaults, true],
    [
      'wrongly typed keys fall back one by one',
      { autoRecord: 'yes', micId: 5, pickupCode: null, alwaysOnTop: true },
      { ...defaults, alwaysOnTop: true },
      true,
    ],
  ])('%s', (_label, stored, expected, damaged) => {
    const result = mergeSettings(stored);
    expect(result.settings).toEqual(expected);
    expect(result.damaged).toBe(damaged);
  });

  it('keeps the nine keys first, in their order', () => {
    const { settings } = mergeSettings({ zz: 1, alwaysOnTop: true, micId: 'm' });
    expect(Object.keys(settings)).toEqual([...Object.keys(defaults), 'zz']);
  });

  it('a stored "__proto__" key stays a plain key', () => {
    const { settings } = mergeSettings(JSON.parse('{"__proto__": {"polluted": true}}'));
    expect(Object.getPrototypeOf(settings)).toBe(Object.prototype);
    expect(settings.polluted).toBeUndefined();
    expect({}.polluted).toBeUndefined();
  });

  it('never hands out the shared defaults', () => {
    mergeSettings(null).settings.micId = 'changed';
    expect(DEFAULT_SETTINGS.micId).toBe('');
    expect(mergeSettings(null).settings.micId).toBe('');
  });
});

describe('settingsDocument', () => {
  it('writes exactly the nine keys in order', () => {
    const doc = settingsDocument({ ...defaults, extra: 1, autoRecord: true });
    expect(Object.keys(doc)).toEqual(Object.keys(defaults));
    expect(doc.autoRecord).toBe(true);
  });
});
