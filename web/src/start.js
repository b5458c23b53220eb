// Start-up of the page: the page-wide listeners, the keep-alive lock, the external commands and
// the start-up sequence that loads the stored documents and connects the phone.
import { nativeCommands } from './native.js';
import { page } from './page_state.js';
import { mergeSettings } from './settings.js';
import { runGuarded, showToast } from './ui.js';

const RECENT_CALLS_MAX = 300;
// Label of a failed event subscription among the start-up failures.
const EVENTS = 'events';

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
  detach('always on top', () => nativeCommands.setAlwaysOnTop(page.settings.alwaysOnTop === true));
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

// The start-up of a page built from these parts: engine, contacts (set and sync),
// connectPhone() and dialNumber(number) from the connection and the call screen, the two list
// drawings, wireUpdates() and startTexting().
export function createStartup({
  engine,
  contacts,
  connectPhone,
  dialNumber,
  renderContacts,
  renderRecent,
  wireUpdates,
  startTexting,
}) {
  // The program's version as app_info gives it (the empty text when it cannot tell); the
  // connection waits for it so the User-Agent header names it.
  let versionKnown;
  const appVersion = new Promise((resolve) => {
    versionKnown = resolve;
  });

  const stopEngine = () => detach('engine stop', () => engine.stop());
  const checkHealth = () => detach('health check', () => engine.checkHealth());

  // Numbers a link asked to dial before the phone's first connection was tried: the phone cannot
  // place them yet, and they are what the user asked for. They wait until the phone is Ready, or
  // until that first connection fails, which the user is then told.
  let firstConnection = 'waiting';
  const waitingDials = [];

  // Called with each registration state (state, detail) the status shows.
  function onRegState(state, detail) {
    if (firstConnection !== 'waiting' || !page.started) return;
    let failure = null;
    if (state === 'registered') failure = '';
    // "offline" without a detail is the engine stopping before it starts.
    else if (state === 'failed' || (detail && (state === 'offline' || state === 'connecting'))) failure = detail || state;
    if (failure === null) return;
    firstConnection = 'tried';
    for (const number of waitingDials.splice(0)) {
      if (failure === '') detach('dial', () => dialNumber(number));
      else showToast(`The call to ${number} could not be placed: ${failure}`);
    }
  }

  // "dial" with a number places the call; "answer" and "hangup" act on the engine's calls.
  function handleExternalCommand(command) {
    const kind = command?.kind;
    const value = command?.value;
    if (kind === 'dial') {
      if (typeof value !== 'string' || value === '') return;
      if (firstConnection === 'waiting') waitingDials.push(value);
      else detach('dial', () => dialNumber(value));
    } else if (kind === 'answer') {
      runGuarded(() => engine.answer());
    } else if (kind === 'hangup') {
      runGuarded(() => engine.hangupAll());
    }
  }

  // Listeners that live as long as the page.
  function installPageListeners(win = window, doc = document) {
    win.addEventListener('focus', () => {
      detach('contact sync', () => contacts.sync());
      checkHealth();
    });
    win.addEventListener('online', checkHealth);
    doc.addEventListener('visibilitychange', () => {
      if (!doc.hidden) checkHealth();
    });
  }

  // Start-up, in order. Every step is guarded on its own: a damaged document or a failed command
  // leaves its value at the default and start-up carries on, so the phone view is always shown and
  // the phone still connects. What failed is named in one toast.
  async function startPage() {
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
      await nativeCommands.onContactsChanged((list) => contacts.set(list));
    } catch (error) {
      note(EVENTS, error);
    }

    detach('contact sync', () => contacts.sync());

    try {
      const calls = await nativeCommands.storeGet('calls');
      if (calls === null) {
        page.recentCalls = [];
      } else if (Array.isArray(calls)) {
        const entries = calls.filter(isPlainObject);
        if (entries.length !== calls.length) {
          // The store keeps such a list aside at the first write; that write names the copy.
          page.recentCallsUnread = true;
          note('recent calls', 'entries that are not records');
        }
        page.recentCalls = entries.slice(0, RECENT_CALLS_MAX);
      } else {
        page.recentCalls = [];
        page.recentCallsUnread = true;
        note('recent calls', 'not a list');
      }
    } catch (error) {
      page.recentCallsUnread = true;
      note('recent calls', error);
    }

    for (const render of [renderContacts, renderRecent]) {
      try {
        render();
      } catch (error) {
        console.error('start-up: drawing a list failed:', error);
      }
    }

    detach('updates', () => wireUpdates());

    nativeCommands.appInfo().then(
      (info) => {
        const known = info && typeof info.version === 'string';
        if (known) document.getElementById('app-version').textContent = `Version ${info.version}`;
        versionKnown(known ? info.version : '');
      },
      () => versionKnown(''),
    );

    try {
      await nativeCommands.onAccountChanged(() => {
        if (page.started) detach('connect', () => connectPhone());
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
      startTexting();
    } catch (error) {
      console.error('start-up: texting failed to start:', error);
    }
    if (failed.length > 0) showToast(startupFailureText(failed));
    page.started = true;
    try {
      await connectPhone();
    } catch (error) {
      console.warn('start-up: connecting failed:', error);
    }
  }

  return { startPage, handleExternalCommand, onRegState, installPageListeners, appVersion: () => appVersion };
}
