import { describe, expect, it } from 'vitest';
import {
  contactDialTarget,
  contactLineState,
  contactRowHtml,
  recentRowHtml,
  recentSubline,
  recentTime,
  shownContacts,
} from '../../src/views/recent_contacts.js';

const contacts = [
  { id: 'c0000001', name: 'zoë Adams', number: '201', blf: true },
  { id: 'c0000002', name: 'Bob Stone', number: '+15551234567', blf: false },
  { id: 'c0000003', name: 'Ann Lee', number: 'Sales-Desk', blf: true },
];

describe('contact search', () => {
  const cases = [
    ['empty query shows all, by name', '', ['Ann Lee', 'Bob Stone', 'zoë Adams']],
    ['blank query shows all', '   ', ['Ann Lee', 'Bob Stone', 'zoë Adams']],
    ['capitals find lower-case names', 'ZOË', ['zoë Adams']],
    ['digits anywhere in a number', '555', ['Bob Stone']],
    ['digits at the end of a number', '01', ['zoë Adams']],
    ['a number with letters is not case-folded', 'DESK', []],
    ['a number with letters matches its lower-case part', 'ALES', ['Ann Lee']],
    ['no hit', 'xyz', []],
  ];
  for (const [what, query, names] of cases) {
    it(what, () => {
      expect(shownContacts(contacts, query).map((c) => c.name)).toEqual(names);
    });
  }

  it('leaves the stored list in its order', () => {
    const list = [...contacts];
    shownContacts(list, '');
    expect(list).toEqual(contacts);
  });
});

describe('line state of a contact', () => {
  const states = new Map([
    ['201', 'ringing'],
    ['+15551234567', 'busy'],
    ['Sales-Desk', 'bogus" onclick="x'],
  ]);
  const cases = [
    ['a BLF contact takes its number state', contacts[0], 'ringing'],
    ['a contact without BLF is unknown whatever is reported', contacts[1], 'unknown'],
    ['a state that is not one of the four is unknown', contacts[2], 'unknown'],
    ['a BLF contact without a report is unknown', { ...contacts[0], number: '999' }, 'unknown'],
  ];
  for (const [what, contact, want] of cases) {
    it(what, () => expect(contactLineState(contact, states)).toBe(want));
  }
});

describe('what a contact click dials', () => {
  const cases = [
    ['ringing BLF contact with a pickup code picks the call up', contacts[0], 'ringing', '**', '**201'],
    ['ringing BLF contact without a pickup code is called', contacts[0], 'ringing', '', '201'],
    ['idle BLF contact is called', contacts[0], 'idle', '**', '201'],
    ['contact without BLF is called', contacts[1], 'unknown', '**', '+15551234567'],
  ];
  for (const [what, contact, state, code, number] of cases) {
    it(what, () => {
      expect(contactDialTarget(contact, state, code)).toEqual({ number, name: contact.name });
    });
  }
});

describe('contact row', () => {
  it('shows a ringing colleague with its label, dot and pick-up tooltip', () => {
    const html = contactRowHtml(contacts[0], 'ringing');
    expect(html).toContain('class="ringing"');
    expect(html).toContain('title="Click to pick up this call"');
    expect(html).toContain('<i class="dot ringing"></i>');
    expect(html).toContain('<span class="state">· Ringing</span>');
    expect(html).toContain('data-edit="c0000001"');
  });

  it('shows a contact without BLF without dot or label', () => {
    const html = contactRowHtml(contacts[1], 'unknown');
    expect(html).toContain('title="Click to call"');
    expect(html).not.toContain('dot');
    expect(html).not.toContain('class="state"');
  });

  it('shows no label for an unknown BLF line', () => {
    const html = contactRowHtml(contacts[0], 'unknown');
    expect(html).toContain('<i class="dot unknown"></i>');
    expect(html).not.toContain('class="state"');
  });

  it('escapes names, numbers and ids', () => {
    const html = contactRowHtml({ id: 'a"b', name: '<img src=x onerror=alert(1)>', number: '"&\'', blf: false }, 'unknown');
    expect(html).not.toContain('<img');
    expect(html).toContain('&lt;img src=x onerror=alert(1)&gt;');
    expect(html).toContain('&quot;&amp;&#39;');
    expect(html).toContain('data-id="a&quot;b"');
  });
});

describe('recent call row', () => {
  const at = new Date(2026, 0, 5, 9, 7).getTime();
  const time = recentTime(at, 'en-US');

  it('formats the time with short month, day and two-digit hour and minute', () => {
    expect(time).toMatch(/^Jan 5, 09:07 AM$/);
  });

  const cases = [
    ['no name: nothing before the time', { number: '201', name: '', at, duration: 65, result: 'answered' }, `${time} · 1:05`],
    ['with a name: the number first', { number: '201', name: 'Zoë', at, duration: 65, result: 'answered' }, `201 · ${time} · 1:05`],
    ['unanswered: the result', { number: '201', name: '', at, duration: 0, result: 'missed' }, `${time} · missed`],
    ['answered with no duration: the result', { number: '201', name: '', at, duration: 0, result: 'answered' }, `${time} · answered`],
  ];
  for (const [what, entry, want] of cases) {
    it(what, () => expect(recentSubline(entry, 'en-US')).toBe(want));
  }

  it('marks only a missed incoming call as missed', () => {
    const row = (direction, result) => recentRowHtml({ direction, result, number: '1', name: '', at, duration: 0 });
    expect(row('in', 'missed')).toContain('class="dir missed"');
    expect(row('out', 'missed')).not.toContain('missed"');
    expect(row('in', 'answered')).toContain('class="dir"');
  });

  it('shows the number when there is no name, and escapes both', () => {
    const html = recentRowHtml({ direction: 'out', number: '<b>7</b>', name: '', at, duration: 0, result: 'failed' });
    expect(html).toContain('<div class="name" dir="auto">&lt;b&gt;7&lt;/b&gt;</div>');
    expect(html).toContain('data-number="&lt;b&gt;7&lt;/b&gt;"');
    expect(html).toContain('title="Call back"');
    expect(html).not.toContain('<b>');
  });
});
