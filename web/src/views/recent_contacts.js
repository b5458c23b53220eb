// The recent calls that replace the keypad in the phone pane, the contact list with line states
// in the right-hand pane, and the contact dialog.
import './recent_contacts.css';
import './dialogs.css';
import { formatDuration } from '../formats.js';
import { nativeCommands } from '../native.js';
import { page } from '../page_state.js';
import { escapeHtml, runGuarded } from '../ui.js';
import { initialsOf } from './call_screen.js';
import { confirmDialog } from './confirm_dialog.js';
import { showModalFrom } from './dialog_focus.js';
import { installRowKeys, redrawRows } from './list_rows.js';

const $ = (id) => document.getElementById(id);

const LINE_STATES = ['idle', 'ringing', 'busy', 'unknown'];
export const LINE_LABELS = { idle: 'Available', ringing: 'Ringing', busy: 'On a call', unknown: '' };

const ARROW_IN =
  '<path d="M12 4 4 12M4 6v6h6" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"/>';
const ARROW_OUT =
  '<path d="M4 12 12 4M6 4h6v6" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"/>';

const text = (value) => String(value ?? '');

const RECENT_ROW = 'li[data-number]';
const CONTACT_ROW = 'li[data-id]';
// The same entry or contact stays the list's current row across redraws.
const recentKey = (row) => row.dataset.id ?? '';
const contactKey = (row) => row.dataset.id;

// ---- recent calls ------------------------------------------------------------------------------

// Short month, day, and hour and minute in two digits, in the user's locale.
export function recentTime(at, locale = undefined) {
  const date = new Date(at);
  if (!Number.isFinite(date.getTime())) return '';
  return date.toLocaleString(locale, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

// The second line of a recent call: the number when there is a name, the time, and the
// duration or, for a call without one, how it ended.
export function recentSubline(entry, locale = undefined) {
  const name = text(entry.name);
  const duration = Number(entry.duration) || 0;
  const how = duration !== 0 ? formatDuration(duration) : text(entry.result);
  return `${name ? `${text(entry.number)} · ` : ''}${recentTime(entry.at, locale)} · ${how}`;
}

export function recentRowHtml(entry, locale = undefined) {
  const number = text(entry.number);
  const name = text(entry.name);
  const incoming = entry.direction === 'in';
  const missed = incoming && entry.result === 'missed';
  return (
    `<li data-number="${escapeHtml(number)}" data-name="${escapeHtml(name)}" data-id="${escapeHtml(text(entry.id))}" title="Call back">` +
    `<svg class="dir${missed ? ' missed' : ''}" viewBox="0 0 16 16" aria-hidden="true">${incoming ? ARROW_IN : ARROW_OUT}</svg>` +
    `<div class="meta"><div class="name" dir="auto">${escapeHtml(name || number)}</div>` +
    `<div class="num">${escapeHtml(recentSubline(entry, locale))}</div></div></li>`
  );
}

export function renderRecent() {
  const list = $('recent-list');
  if (!list) return;
  const calls = page.recentCalls;
  redrawRows(
    list,
    RECENT_ROW,
    recentKey,
    () => {
      list.innerHTML =
        calls.length === 0 ? '<li class="empty">No calls yet</li>' : calls.map((entry) => recentRowHtml(entry)).join('');
    },
    $('btn-back-keypad'),
  );
}

// Opening shows the recent calls in place of the number row and the keypad.
export function showRecent(open) {
  $('recent-view').hidden = !open;
  $('keypad').hidden = open;
  $('dial-input').hidden = open;
  $('btn-recent').setAttribute('aria-pressed', open ? 'true' : 'false');
  if (open) renderRecent();
}

// ---- contacts ----------------------------------------------------------------------------------

// A BLF contact shows its number's last reported state; any other contact counts as unknown.
export function contactLineState(contact, lineStates) {
  if (contact?.blf !== true) return 'unknown';
  const state = lineStates?.get(contact.number);
  return LINE_STATES.includes(state) ? state : 'unknown';
}

// The contacts to show for a search, sorted by name; the list itself keeps its order.
export function shownContacts(contacts, query) {
  const q = text(query).trim().toLowerCase();
  return contacts
    .filter((c) => !q || text(c.name).toLowerCase().includes(q) || text(c.number).includes(q))
    .sort((a, b) => text(a.name).localeCompare(text(b.name)));
}

export function contactRowHtml(contact, state) {
  const blf = contact.blf === true;
  const label = blf ? LINE_LABELS[state] : '';
  const id = escapeHtml(contact.id);
  return (
    `<li data-id="${id}" class="${state}" title="${state === 'ringing' ? 'Click to pick up this call' : 'Click to call'}">` +
    `<div class="contact-avatar">${escapeHtml(initialsOf(contact.name))}${blf ? `<i class="dot ${state}"></i>` : ''}</div>` +
    `<div class="meta"><div class="name" dir="auto">${escapeHtml(contact.name)}</div>` +
    `<div class="num">${escapeHtml(contact.number)}${label ? ` <span class="state">· ${label}</span>` : ''}</div></div>` +
    `<button class="btn subtle small row-btn" type="button" data-edit="${id}">Edit</button></li>`
  );
}

// What a click on a contact dials: a ringing colleague's call is picked up with the pickup code;
// otherwise the contact is called.
export function contactDialTarget(contact, state, pickupCode) {
  const code = text(pickupCode);
  if (contact.blf === true && state === 'ringing' && code !== '') {
    return { number: `${code}${contact.number}`, name: contact.name };
  }
  return { number: contact.number, name: contact.name };
}

export function renderContacts() {
  const list = $('contact-list');
  if (!list) return;
  const shown = shownContacts(page.contacts, $('contact-search')?.value);
  redrawRows(list, CONTACT_ROW, contactKey, () => {
    if (shown.length === 0) {
      const empty = page.contacts.length > 0 ? 'No matches' : 'Add your colleagues to see their line status';
      list.innerHTML = `<li class="empty">${empty}</li>`;
      return;
    }
    list.innerHTML = shown.map((c) => contactRowHtml(c, contactLineState(c, page.lineStates))).join('');
  }, $('btn-add-contact'));
}

// ---- contact dialog ----------------------------------------------------------------------------

const dialog = { id: null, saving: false };

export function openContactDialog(id = null) {
  const contact = id ? page.contacts.find((c) => c.id === id) : undefined;
  dialog.id = id || null;
  $('contact-dialog-title').textContent = contact ? 'Edit contact' : 'Add contact';
  $('c-name').value = contact ? text(contact.name) : '';
  $('c-number').value = contact ? text(contact.number) : '';
  $('c-blf').checked = contact ? contact.blf === true : true;
  $('c-delete').hidden = !contact;
  showModalFrom($('contact-dialog'));
}

async function saveContact(reloadContacts) {
  // A second Save while the first is on its way would add the same new contact twice.
  if (dialog.saving) return;
  dialog.saving = true;
  try {
    await nativeCommands.contactsSave({
      id: dialog.id,
      name: $('c-name').value,
      number: $('c-number').value,
      blf: $('c-blf').checked,
    });
    $('contact-dialog').close();
  } finally {
    dialog.saving = false;
  }
  await reloadContacts();
}

async function deleteContact(reloadContacts) {
  const id = dialog.id;
  if (!id) return;
  const contact = page.contacts.find((c) => c.id === id);
  const name = text(contact?.name);
  const sure = await confirmDialog('Delete contact', `Delete ${name}? It is removed on all your devices.`, 'Delete');
  if (!sure) return;
  $('contact-dialog').close();
  await nativeCommands.contactsDelete(id);
  await reloadContacts();
}

// ---- wiring ------------------------------------------------------------------------------------

// contacts: the page's contact list (set); currentCall() and dialNumber(number, name) come from
// the call screen.
export function installRecentContacts({ contacts, currentCall, dialNumber }) {
  const reloadContacts = async () => contacts.set(await nativeCommands.contactsList());

  $('btn-recent').addEventListener('click', () => {
    if (currentCall()) return;
    showRecent($('recent-view').hidden);
  });
  // The number field takes the place of the closed list, and the focus with it.
  $('btn-back-keypad').addEventListener('click', () => {
    showRecent(false);
    $('number').focus();
  });
  installRowKeys($('recent-list'), RECENT_ROW);
  installRowKeys($('contact-list'), CONTACT_ROW);
  $('recent-list').addEventListener('click', (event) => {
    const row = event.target.closest('li[data-number]');
    if (row) dialNumber(row.dataset.number, row.dataset.name);
  });

  $('contact-search').addEventListener('input', () => renderContacts());
  $('contact-list').addEventListener('click', (event) => {
    const edit = event.target.closest('button[data-edit]');
    if (edit) {
      openContactDialog(edit.dataset.edit);
      return;
    }
    const row = event.target.closest('li[data-id]');
    const contact = row && page.contacts.find((c) => c.id === row.dataset.id);
    if (!contact) return;
    const target = contactDialTarget(contact, contactLineState(contact, page.lineStates), page.settings.pickupCode);
    dialNumber(target.number, target.name);
  });

  $('btn-add-contact').addEventListener('click', () => openContactDialog(null));
  $('c-cancel').addEventListener('click', () => $('contact-dialog').close());
  $('contact-form').addEventListener('submit', (event) => {
    event.preventDefault();
    runGuarded(() => saveContact(reloadContacts));
  });
  $('c-delete').addEventListener('click', () => runGuarded(() => deleteContact(reloadContacts)));
}
