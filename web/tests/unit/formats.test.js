import { describe, expect, it } from 'vitest';
import {
  contactNameForTexting,
  formatDuration,
  formatSmsTime,
  formatUsNumber,
  toE164,
} from '../../src/formats.js';

// Times are checked in a fixed zone and language; the page uses the user's own.
process.env.TZ = 'America/New_York';
const LOCALE = 'en-US';
// ICU puts a narrow no-break space before AM/PM.
const plain = (text) => text.replace(/\s/g, ' ');

describe('formatUsNumber', () => {
  it.each([
    ['+12125550142', '(212) 555-0142'],
    ['+10125550142', '(012) 555-0142'],
    ['+442071234567', '+442071234567'],
    ['2125550142', '2125550142'],
    ['12125550142', '12125550142'],
    ['+121255501420', '+121255501420'],
    ['+1212555014', '+1212555014'],
    ['+1 212 555 0142', '+1 212 555 0142'],
    ['', ''],
  ])('%j -> %j', (input, expected) => {
    expect(formatUsNumber(input)).toBe(expected);
  });
});

describe('toE164', () => {
  it.each([
    ['(212) 555-0142', '+12125550142'],
    ['1-212-555-0142', '+12125550142'],
    ['  212.555.0142  ', '+12125550142'],
    ['+44 20 7123 4567', '+442071234567'],
    ['+1234567', null],
    ['+12345678', '+12345678'],
    ['+123456789012345', '+123456789012345'],
    ['+1234567890123456', null],
    ['22125550142', null],
    ['', null],
    ['   ', null],
    ['212-JKL-0142', null],
    ['call 212 555 0142 now', '+12125550142'],
    ['555-0142', null],
  ])('%j -> %j', (input, expected) => {
    expect(toE164(input)).toBe(expected);
  });
});

describe('formatDuration', () => {
  it.each([
    [0, '0:00'],
    [5, '0:05'],
    [59, '0:59'],
    [60, '1:00'],
    [754, '12:34'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [36000, '10:00:00'],
  ])('%d s -> %s', (seconds, expected) => {
    expect(formatDuration(seconds)).toBe(expected);
  });
});

describe('formatSmsTime', () => {
  // Late on the 5th in New York, so every time of that day counts as today.
  const now = new Date('2026-03-05T23:59:30-05:00');

  it.each([
    ['absent', undefined, ''],
    ['null', null, ''],
    ['empty text', '', ''],
    ['not a time', 'yesterday', ''],
    ['today, ISO text', '2026-03-05T14:05:00-05:00', '2:05 PM'],
    ['today, milliseconds', Date.parse('2026-03-05T09:07:00-05:00'), '9:07 AM'],
    ['today, just after midnight', '2026-03-05T00:01:00-05:00', '12:01 AM'],
    ['yesterday late evening', '2026-03-04T23:59:00-05:00', 'Mar 4'],
    ['a year ago today', '2025-03-05T14:05:00-05:00', 'Mar 5'],
    // Still the 5th in New York although the 6th in UTC: the local date decides.
    ['today, late evening', '2026-03-06T03:30:00Z', '10:30 PM'],
  ])('%s', (_label, time, expected) => {
    expect(plain(formatSmsTime(time, now, LOCALE))).toBe(expected);
  });
});

describe('contactNameForTexting', () => {
  const contacts = [
    { id: 'a1b2c3d4', name: 'Dana', number: '(212) 555-0142', blf: false },
    { id: 'b1b2c3d4', name: 'Exact', number: '+12125550142', blf: false },
    { id: 'c1b2c3d4', name: 'Front desk', number: '201', blf: true },
  ];

  it.each([
    ['E.164 form of a stored display number', '+12125550142', 'Dana'],
    ['exact number', '201', 'Front desk'],
    ['dashed form finds the first by E.164', '212-555-0142', 'Dana'],
    ['no match', '+13125550100', null],
    ['short number without E.164 form', '202', null],
  ])('%s', (_label, number, expected) => {
    expect(contactNameForTexting(contacts, number)).toBe(expected);
  });

  it('empty or missing list gives none', () => {
    expect(contactNameForTexting([], '201')).toBe(null);
    expect(contactNameForTexting(undefined, '201')).toBe(null);
  });
});
