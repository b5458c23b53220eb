import { describe, expect, it } from 'vitest';
import { showVoicemailCount } from '../../src/views/voicemail_badge.js';

// Just enough of a document for the badge and its button.
function fakeDocument() {
  const elements = new Map();
  return {
    getElementById(id) {
      if (!elements.has(id)) elements.set(id, { id, hidden: true, textContent: '', title: '' });
      return elements.get(id);
    },
  };
}

describe('showVoicemailCount', () => {
  it.each([
    [0, true, '', 'Voicemail'],
    [1, false, '1', 'Voicemail: 1 new'],
    [99, false, '99', 'Voicemail: 99 new'],
    [150, false, '99+', 'Voicemail: 150 new'],
  ])('%d new messages', (count, hidden, badge, title) => {
    const doc = fakeDocument();
    showVoicemailCount(7, doc);
    showVoicemailCount(count, doc);
    expect(doc.getElementById('vm-badge').hidden).toBe(hidden);
    expect(doc.getElementById('vm-badge').textContent).toBe(badge);
    expect(doc.getElementById('btn-voicemail').title).toBe(title);
  });
});

