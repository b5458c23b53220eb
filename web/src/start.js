// Start-up of the page: the engine's event handlers, the page-wide listeners, the keep-alive lock
// and the start-up sequence that loads the stored documents and connects the phone.
import { nativeCommands, setAlwaysOnTop } from './native.js';
import { page } from './page_state.js';
import { mergeSettings } from './settings.js';
import { runGuarded, showToast } from './ui.js';

const RECENT_CALLS_MAX = 300;
// Label of a failed event subscription among the start-up failures.
const EVENTS = 'events';

// What the views give the start-up. Each view module fills its entries in (main.js wires them);
// until then a no-op stands in, so start-up never depends on a view being present.
export const pageHooks = {
  setRegState: () => {},
  onCallsChanged: () => {},
  onIncoming: () => {},
  onCallEnded: () => {},
  connectPhone: async () => {},
  dialNumber: async () => {},
  setContacts: (list) => setContacts(list),
  syncContacts: () => syncContacts(),
  renderContacts: () => {},
  renderRecent: () => {},
  wireUpdates: async () => {},
  startTexting: () => {},
};

// A new contact list replaces the old one; the engine watches the line of every BLF contact.
export function setContacts(list) {
  page.contacts = Array.isArray(list) ? list : [];
  const watched = page.contacts.filter((c) => c?.blf === true).map((c) => c.number);
  page.engine?.watch(watched);
  pageHooks.renderContacts();
}

// Asks the native side for a synchronisation; only a changed list is taken. Failures are silent.
export async function syncContacts() {
  try {
    const result = await nativeCommands.contactsSync();
    if (result?.changed === true) pageHooks.setContacts(result.contacts);
  } catch {
    // The list stays as it was.
  }
}

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// Starts work that nobody waits for (at once, so commands go out in start-up order); a failure
// is logged, never left unhandled.
function detach(what, fn) {
  const warn = (error) => console.warn(`${what} failed:`, error);
  try {
    Promise.resolve(fn()).catch(warn);
  } catch (error) {
    warn(error);
  }
}

export function applyAlwaysOnTop() {
  detach('always on top', () => setAlwaysOnTop(page.settings.alwaysOnTop === true));
}

export function onVoicemail(newCount) {
  const badge = document.getElementById('vm-badge');
  const button = document.getElementById('btn-voicemail');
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

export function onBlf(number, state) {
  const states = new Map(page.lineStates);
  states.set(number, state);
  page.lineStates = states;
  pageHooks.renderContacts();
}

// The handlers given to the phone engine when the page creates it.
export function engineHandlers() {
  return {
    onRegState: (state, detail) => pageHooks.setRegState(state, detail),
    onCallsChanged: (calls) => pageHooks.onCallsChanged(calls),
    onIncoming: (call) => pageHooks.onIncoming(call),
    onCallEnded: (call) => pageHooks.onCallEnded(call),
    onVoicemail: (newCount) => onVoicemail(newCount),
    onBlf: (number, state) => onBlf(number, state),
  };
}

// "dial" with a number places the call; "answer" and "hangup" act on the engine's calls.
export function handleExternalCommand(command) {
  const kind = command?.kind;
  const value = command?.value;
  if (kind === 'dial') {
    if (typeof value === 'string' && value !== '') detach('dial', () => pageHooks.dialNumber(value));
  } else if (kind === 'answer') {
    runGuarded(() => page.engine.answer());
  } else if (kind === 'hangup') {
    runGuarded(() => page.engine.hangupAll());
  }
}

function stopEngine() {
  detach('engine stop', () => page.engine?.stop());
}

function checkHealth() {
  detach('health check', () => page.engine?.checkHealth());
}

// Listeners that live as long as the page.
export function installPageListeners(win = window, doc = document) {
  win.addEventListener('focus', () => {
    detach('contact sync', () => pageHooks.syncContacts());
    checkHealth();
  });
  win.addEventListener('online', checkHealth);
  doc.addEventListener('visibilitychange', () => {
    if (!doc.hidden) checkHealth();
  });
}

// Held for the page's whole life so the engine is not throttled away while the window is hidden.
export function holdKeepAliveLock(nav = navigator) {
  if (!nav.locks?.request) return;
  try {
    nav.locks
      .request('phone-keep-alive', { mode: 'exclusive' }, () => new Promise(() => {}))
      .catch(() => {});
  } catch {
    // A refusal leaves the page as it is.
  }
}

export function wireHelpButton(doc = document) {
  doc.getElementById('btn-help').addEventListener('click', (event) => {
    event.preventDefault();
    runGuarded(() => nativeCommands.openSupport());
  });
}

function joinLabels(labels) {
  if (labels.length <= 1) return labels.join('');
  return `${labels.slice(0, -1).join(', ')} and ${labels[labels.length - 1]}`;
}

// The one toast that tells what start-up could not load or subscribe to.
export function startupFailureText(labels) {
  const data = labels.filter((label) => label !== EVENTS);
  const parts = [];
  if (data.length > 0) parts.push(`Could not load ${joinLabels(data)}.`);
  if (labels.includes(EVENTS)) parts.push('Some app events are unavailable.');
  return parts.join(' ');
}

// Start-up, in order. Every step is guarded on its own: a damaged document or a failed command
// leaves its value at the default and start-up carries on, so the phone view is always shown and
// the phone still connects. What failed is named in one toast.
export async function startPage() {
  const failed = [];
  const note = (label, error) => {
    if (!failed.includes(label)) failed.push(label);
    console.warn(`start-up: ${label}:`, error);
  };

  try {
    const account = await nativeCommands.storeGet('account');
    if (account === null || isPlainObject(account)) page.account = account;
    else note('account', 'not an object');
  } catch (error) {
    note('account', error);
  }

  try {
    const { settings, damaged } = mergeSettings(await nativeCommands.storeGet('settings'));
    page.settings = settings;
    if (damaged) note('settings', 'damaged document');
  } catch (error) {
    note('settings', error);
  }

  applyAlwaysOnTop();

  try {
    const contacts = await nativeCommands.contactsList();
    if (Array.isArray(contacts)) page.contacts = contacts;
    else note('contacts', 'not a list');
  } catch (error) {
    note('contacts', error);
  }

  try {
    await nativeCommands.onContactsChanged((list) => pageHooks.setContacts(list));
  } catch (error) {
    note(EVENTS, error);
  }

  detach('contact sync', () => pageHooks.syncContacts());

  try {
    const calls = await nativeCommands.storeGet('calls');
    if (calls === null) {
      page.recentCalls = [];
    } else if (Array.isArray(calls)) {
      const entries = calls.filter(isPlainObject);
      if (entries.length !== calls.length) note('recent calls', 'entries that are not records');
      page.recentCalls = entries.slice(0, RECENT_CALLS_MAX);
    } else {
      page.recentCalls = [];
      note('recent calls', 'not a list');
    }
  } catch (error) {
    note('recent calls', error);
  }

  for (const render of [pageHooks.renderContacts, pageHooks.renderRecent]) {
    try {
      render();
    } catch (error) {
      console.error('start-up: drawing a list failed:', error);
    }
  }

  detach('updates', () => pageHooks.wireUpdates());

  nativeCommands.appInfo().then(
    (info) => {
      if (info && typeof info.version === 'string') {
        document.getElementById('app-version').textContent = `Version ${info.version}`;
      }
    },
    () => {},
  );

  try {
    await nativeCommands.onAccountChanged(() => {
      if (page.started) detach('connect', () => pageHooks.connectPhone());
    });
  } catch (error) {
    note(EVENTS, error);
  }

  try {
    await nativeCommands.onExternalCommand(handleExternalCommand);
  } catch (error) {
    note(EVENTS, error);
  }

  window.addEventListener('beforeunload', stopEngine);
  try {
    await nativeCommands.onQuitting(stopEngine);
  } catch (error) {
    note(EVENTS, error);
  }

  document.getElementById('app').hidden = false;
  try {
    pageHooks.startTexting();
  } catch (error) {
    console.error('start-up: texting failed to start:', error);
  }
  if (failed.length > 0) showToast(startupFailureText(failed));
  page.started = true;
  try {
    await pageHooks.connectPhone();
  } catch (error) {
    console.warn('start-up: connecting failed:', error);
  }
}
