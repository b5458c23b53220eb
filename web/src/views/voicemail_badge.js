// The count of new voicemail messages on the voicemail button.

export function showVoicemailCount(newCount, doc = document) {
  const badge = doc.getElementById('vm-badge');
  const button = doc.getElementById('btn-voicemail');
  const count = Number.isFinite(Number(newCount)) ? Number(newCount) : 0;
  if (count <= 0) {
    badge.hidden = true;
    badge.textContent = '';
    button.title = 'Voicemail';
  } else {
    badge.textContent = count > 99 ? '99+' : String(count);
    badge.hidden = false;
    button.title = `Voicemail: ${count} new`;
  }
}
