import { describe, expect, it } from 'vitest';
import { errorText, escapeHtml } from '../../src/ui.js';

describe('escapeHtml', () => {
  it.each([
    ['plain', 'Dana Smith', 'Dana Smith'],
    ['markup', '<img src=x onerror=alert(1)>', '&lt;img src=x onerror=alert(1)&gt;'],
    ['attribute break-out', '" onclick="x', '&quot; onclick=&quot;x'],
    ['apostrophe', "O'Brien", 'O&#39;Brien'],
    ['ampersand first', '&lt;', '&amp;lt;'],
    ['all five', `&<>"'`, '&amp;&lt;&gt;&quot;&#39;'],
    ['number', 201, '201'],
    ['null', null, ''],
    ['undefined', undefined, ''],
  ])('%s', (_label, input, expected) => {
    expect(escapeHtml(input)).toBe(expected);
  });
});

describe('errorText', () => {
  it.each([
    ['native error text', 'unknown store calls', 'unknown store calls'],
    ['Error object', new Error('Not connected.'), 'Not connected.'],
    ['TypeError', new TypeError('bad'), 'bad'],
    ['other value', 42, '42'],
  ])('%s', (_label, input, expected) => {
    expect(errorText(input)).toBe(expected);
  });
});
