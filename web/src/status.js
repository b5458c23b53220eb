// Connecting the phone (account, network configuration, password, engine start), the status
// pill with the tray text, the network badge and the identity at the top of the phone pane.
import './status.css';
import { brand } from './brand.js';
import { nativeCommands } from './native.js';
import { page } from './page_state.js';
import { errorText, showToast } from './ui.js';

export const reg = { state: 'offline', detail: '' };
// The end summary of the last call: { text, until } or null (written by the call screen).
export const summary = { current: null };

const LABELS = { offline: 'Offline', connecting: 'Connecting', failed: 'Not signed in' };

export function credentialAccount(account, sipDomain) {
  return `${account.extension}@${sipDomain}`;
}

export function contactNameFor(number) {
  const contact = page.contacts.find((c) => c.number === number);
  return contact ? contact.name : '';
}

export function callDisplayName(call) {
  return call.name || contactNameFor(call.number) || call.number;
}

// The pill's class word and text for the registration state and the calls.
export function statusText(state, detail, calls, endSummary, now = Date.now()) {
  if (state !== 'registered') {
    const label = LABELS[state] ?? state;
    return { word: state, text: detail ? `${label}: ${detail}` : label };
  }
  const ringing = calls.find((c) => c.status === 'ringing-in');
  if (ringing) return { word: 'ringing', text: `Incoming call from ${callDisplayName(ringing)}` };
  const out = calls.find((c) => c.status === 'calling' || c.status === 'early');
  if (out) {
    const verb = out.status === 'early' ? 'Ringing' : 'Calling';
    return { word: 'ringing', text: `${verb} ${callDisplayName(out)}` };
  }
  const members = calls.filter((c) => c.conference);
  if (members.length > 1) return { word: 'oncall', text: `Conference with ${members.length} people` };
  const active = calls.find((c) => c.status === 'active' && !c.held) ?? calls.find((c) => c.status === 'active');
  if (active) {
    return active.held
      ? { word: 'held', text: `On hold with ${callDisplayName(active)}` }
      : { word: 'oncall', text: `On call with ${callDisplayName(active)}` };
  }
  if (endSummary && now < endSummary.until) return { word: 'ended', text: endSummary.text };
  return { word: 'registered', text: 'Ready' };
}

export function renderStatus() {
  const { word, text } = statusText(reg.state, reg.detail, page.callList, summary.current);
  const pill = document.getElementById('reg-pill');
  if (pill) {
    pill.className = `status ${word}`;
    const span = pill.querySelector('span');
    if (span) span.textContent = text;
    pill.title = reg.detail;
  }
  nativeCommands.setTrayStatus(text).catch(() => {});
}

export function setRegState(state, detail) {
  reg.state = state;
  reg.detail = detail ?? '';
  renderStatus();
  if (state === 'failed' && reg.detail) showToast(reg.detail);
}

function showNetworkBadge(config) {
  const badge = document.getElementById('net-badge');
  if (!badge) return;
  const mode = config?.mode ?? 'off';
  if (mode === 'off') {
    badge.hidden = true;
    return;
  }
  badge.hidden = false;
  const label = badge.querySelector('span') ?? badge;
  if (mode === 'tunnel') {
    label.textContent = 'Tunnel';
    badge.title = 'Calls are carried through the tunnel gateway';
  } else {
    label.textContent = 'Secure connection';
    badge.title = 'Calls use encrypted connections on port 443';
  }
}

function showIdentity(account, config) {
  const full = String(account.displayName ?? '').trim();
  const name = document.getElementById('me-name');
  const ext = document.getElementById('me-ext');
  if (name) {
    name.textContent = full ? full.split(/\s+/)[0] : brand.productName;
    name.title = full || brand.productName;
  }
  if (ext) {
    ext.textContent = `Extension ${account.extension}`;
    ext.title = config.sip_domain ?? '';
  }
}

// Chosen devices that are no longer present fall back to the system default; the user hears
// about each missing device once rather than on every failed call.
const warnedDevices = new Set();
export async function availableMedia(settings, mediaDevices = globalThis.navigator?.mediaDevices) {
  const media = { micId: settings.micId ?? '', speakerId: settings.speakerId ?? '' };
  if (!mediaDevices?.enumerateDevices || (!media.micId && !media.speakerId)) return media;
  let devices;
  try {
    devices = await mediaDevices.enumerateDevices();
  } catch {
    return media;
  }
  // Without permission the ids are hidden and nothing can be told.
  if (!devices.some((d) => d.deviceId)) return media;
  const missing = [];
  const has = (kind, id) => devices.some((d) => d.kind === kind && d.deviceId === id);
  if (media.micId && !has('audioinput', media.micId)) {
    if (!warnedDevices.has(media.micId)) missing.push('microphone');
    warnedDevices.add(media.micId);
    media.micId = '';
  }
  if (media.speakerId && !has('audiooutput', media.speakerId)) {
    if (!warnedDevices.has(media.speakerId)) missing.push('speaker');
    warnedDevices.add(media.speakerId);
    media.speakerId = '';
  }
  if (missing.length) showToast(`The chosen ${missing.join(' and ')} is not connected; using the default.`);
  return media;
}

// Connecting the phone with the stored account. engine: the phone engine; openSettings() and
// showProvisionedAccount() come from the settings dialog; appVersion() gives the program's version
// for the User-Agent header; report(state, detail) shows a registration state (setRegState
// unless the page also follows the states elsewhere).
export function createPhoneConnection({ engine, openSettings, showProvisionedAccount, appVersion, setRegState: report = setRegState }) {
  // Each run restarts the engine; a newer run overtakes an older one, which then stops acting.
  let connectRun = 0;

  async function connectPhone() {
    const run = ++connectRun;
    const current = () => run === connectRun;
    let account;
    // Why the stored account cannot be used, or null: the dialog that opens says it.
    let unreadable = null;
    try {
      account = await nativeCommands.storeGet('account');
      // A document of another shape than a record is as unusable as a broken one.
      if (account !== null && (typeof account !== 'object' || Array.isArray(account))) unreadable = 'The account could not be read.';
    } catch (error) {
      // A damaged account document is no account: the user enters it again. The native store
      // sets it aside as it reads it and names the copy in its answer.
      console.warn('the stored account cannot be read:', error);
      unreadable = errorText(error);
    }
    if (unreadable !== null) account = null;
    if (!current()) return;
    page.account = account;
    if (!account || !account.extension) {
      // A withdrawn account must not stay registered, or its calls would still ring here.
      await engine.stop();
      if (!current()) return;
      report('offline', 'No account');
      openSettings({ accountUnreadable: unreadable });
      return;
    }
    showProvisionedAccount();
    try {
      const config = await nativeCommands.networkConfig();
      if (!current()) return;
      page.networkConfig = config;
      // Shown before the password and the start, which may fail or wait long for the PBX.
      showNetworkBadge(config);
      showIdentity(account, config);
      const password = (await nativeCommands.passwordGet(credentialAccount(account, config.sip_domain))) ?? '';
      if (!current()) return;
      engine.setMedia(await availableMedia(page.settings));
      engine.setVersion(await appVersion());
      if (!current()) return;
      await engine.start({ ...account, password }, config);
      if (!current()) return;
      engine.watch(page.contacts.filter((c) => c.blf).map((c) => c.number));
    } catch (error) {
      if (current()) report('failed', errorText(error));
    }
  }

  return { connectPhone };
}
