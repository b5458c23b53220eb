// The settings dialog: the SIP account (unless the phone service provisioned it), audio devices,
// call codes, window behaviour, start at log-on and recording.
import './dialogs.css';
import { nativeCommands } from '../native.js';
import { page } from '../page_state.js';
import { settingsDocument } from '../settings.js';
import { applyAlwaysOnTop } from '../start.js';
import { credentialAccount } from '../status.js';
import { errorText, runGuarded, showToast } from '../ui.js';
import { showModalFrom } from './dialog_focus.js';

const $ = (id) => document.getElementById(id);
const text = (value) => String(value ?? '');

const ACCOUNT_FIELDS = ['s-ext', 's-pass', 's-display', 's-auth'];
// The system's own aliases for its default devices; "System default" stands for them.
const ALIASES = ['default', 'communications'];
const DEVICE_LISTS = [
  ['s-mic', 'audioinput', 'micId'],
  ['s-speaker', 'audiooutput', 'speakerId'],
  ['s-ringer', 'audiooutput', 'ringerId'],
];

// The options of one device list: "System default" first, then the devices of that kind in the
// order listed; unnamed ones are numbered among the kept devices. `selected` is the setting when
// it names a listed device, else the empty text.
export function deviceOptions(devices, kind, setting) {
  const kept = devices.filter((d) => d.kind === kind && !ALIASES.includes(d.deviceId));
  const options = [
    { value: '', label: 'System default' },
    ...kept.map((d, i) => ({ value: d.deviceId, label: d.label || `Device ${i + 1}` })),
  ];
  const wanted = text(setting);
  const selected = wanted !== '' && options.some((o) => o.value === wanted) ? wanted : '';
  return { options, selected };
}

// The page settings the dialog's fields give, over the settings in force (keys the page does not
// know are carried along). `devices` is null while the device lists were not filled: the chosen
// devices then stay as they are.
export function settingsFromFields(current, fields, devices) {
  const next = {
    ...current,
    pickupCode: text(fields.pickupCode).trim(),
    bringToFront: fields.bringToFront === true,
    voicemailCode: text(fields.voicemailCode).trim() || '*97',
    recordDir: text(fields.recordDir).trim(),
    autoRecord: fields.autoRecord === true,
    alwaysOnTop: fields.alwaysOnTop === true,
  };
  if (devices) Object.assign(next, { micId: devices.micId, speakerId: devices.speakerId, ringerId: devices.ringerId });
  return next;
}

// A save reconnects when the account is new, one of its fields changed or a password was typed.
// A provisioned account belongs to the service and never counts as changed.
export function accountChanged(before, after, typedPassword, provisioned) {
  if (provisioned) return false;
  if (!before) return true;
  if (typedPassword !== '') return true;
  return ['extension', 'authUser', 'displayName'].some((key) => text(before[key]) !== text(after[key]));
}

// Whether the save must find a stored password because none was typed: for an account entered
// by hand that is new or has another extension.
export function passwordLookupNeeded(before, extension, typedPassword, provisioned) {
  if (provisioned || typedPassword !== '') return false;
  return !before || text(before.extension) !== extension;
}

// What a save tells when the native store moved unreadable documents aside before writing over
// them: kept is a list of [store, file name in the data folder].
export function keptAsText(kept) {
  const what = kept.map(([store]) => (store === 'account' ? 'account' : 'settings'));
  const files = kept.map(([, file]) => file);
  if (kept.length === 1) {
    const subject = what[0] === 'account' ? 'The account' : 'Settings';
    return `${subject} could not be read; the old file was kept as ${files[0]}.`;
  }
  return `The ${what.join(' and ')} could not be read; the old files were kept as ${files.join(' and ')}.`;
}

// ---- opening -----------------------------------------------------------------------------------

// Whether the device lists were filled during this opening; until they are, their (empty or
// stale) values must not overwrite the chosen devices.
const state = { listsFilled: false, opening: 0, saving: false };

function fillSelect(select, { options, selected }) {
  select.replaceChildren(...options.map((o) => new Option(o.label, o.value)));
  select.value = selected;
}

export async function fillDeviceLists(media = navigator.mediaDevices) {
  const opening = state.opening;
  if (!media?.enumerateDevices) return;
  try {
    // Labels are readable only once the page has had the microphone.
    const stream = await media.getUserMedia({ audio: true, video: false });
    for (const track of stream.getTracks()) track.stop();
  } catch {
    // Refused: the devices are listed without labels.
  }
  let devices;
  try {
    devices = await media.enumerateDevices();
  } catch {
    return;
  }
  if (opening !== state.opening) return;
  for (const [id, kind, key] of DEVICE_LISTS) fillSelect($(id), deviceOptions(devices, kind, page.settings[key]));
  state.listsFilled = true;
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// accountUnreadable: the dialog opens because the stored account could not be read; it says so
// itself (a toast would lie under it) with this text, which names the copy the damaged document
// is kept as. Nothing is stored until the user saves.
export function openSettings({ accountUnreadable = null } = {}) {
  state.opening += 1;
  state.listsFilled = false;
  const stored = isObject(page.account) ? page.account : null;
  const account = stored ?? { extension: '', authUser: '', displayName: '' };
  const provisioned = account.provisioned === true;

  $('s-ext').value = text(account.extension);
  $('s-auth').value = text(account.authUser);
  $('s-display').value = text(account.displayName);
  const pass = $('s-pass');
  pass.value = '';
  pass.placeholder = text(account.extension) ? 'Unchanged' : 'Required';
  for (const id of ACCOUNT_FIELDS) $(id).disabled = provisioned;
  $('s-account').hidden = provisioned;

  const settings = page.settings;
  $('s-pickup').value = text(settings.pickupCode);
  $('s-vm').value = text(settings.voicemailCode);
  $('s-recdir').value = text(settings.recordDir);
  $('s-front').checked = settings.bringToFront === true;
  $('s-autorec').checked = settings.autoRecord === true;
  $('s-ontop').checked = settings.alwaysOnTop === true;

  nativeCommands.autostartEnabled().then(
    (on) => {
      if (typeof on === 'boolean') $('s-autostart').checked = on;
    },
    () => {},
  );
  nativeCommands.recordingsFolder().then(
    (folder) => {
      if (typeof folder === 'string' && folder !== '') $('s-recdir').placeholder = folder;
    },
    () => {},
  );

  const domain = page.networkConfig?.sip_domain;
  $('s-domain').textContent = page.networkConfig ? text(domain) : '(connect to load)';
  $('s-error').textContent = typeof accountUnreadable === 'string' ? accountUnreadable : '';

  showModalFrom($('settings-dialog'));
  fillDeviceLists().catch(() => {});
}

// An account the service provisions while the dialog is open (it opens by itself while there is
// none) is not the user's to edit: its group is hidden as an opening would hide it, and the rest
// of what the user has typed stays.
export function showProvisionedAccount() {
  const account = isObject(page.account) ? page.account : null;
  if (!$('settings-dialog').open || account?.provisioned !== true) return;
  $('s-ext').value = text(account.extension);
  $('s-auth').value = text(account.authUser);
  $('s-display').value = text(account.displayName);
  $('s-pass').value = '';
  for (const id of ACCOUNT_FIELDS) $(id).disabled = true;
  $('s-account').hidden = true;
  $('s-error').textContent = '';
}

// ---- saving ------------------------------------------------------------------------------------

function showError(message) {
  $('s-error').textContent = message;
}

async function matchAutostart(wanted) {
  let on;
  try {
    on = await nativeCommands.autostartEnabled();
  } catch {
    return;
  }
  if (typeof on !== 'boolean' || on === wanted) return;
  try {
    await (wanted ? nativeCommands.enableAutostart() : nativeCommands.disableAutostart());
  } catch {
    // Start at log-on stays as it was.
  }
}

async function saveSettings(engine, connectPhone) {
  const before = isObject(page.account) ? page.account : null;
  const provisioned = before?.provisioned === true;
  const extension = provisioned ? text(before.extension) : $('s-ext').value.trim();
  const password = provisioned ? '' : $('s-pass').value;
  if (!extension) {
    showError('Extension is required.');
    return;
  }
  const account = provisioned
    ? before
    : { extension, authUser: $('s-auth').value.trim(), displayName: $('s-display').value.trim() };

  const devices = state.listsFilled
    ? { micId: $('s-mic').value, speakerId: $('s-speaker').value, ringerId: $('s-ringer').value }
    : null;
  page.settings = settingsFromFields(
    page.settings,
    {
      pickupCode: $('s-pickup').value,
      bringToFront: $('s-front').checked,
      voicemailCode: $('s-vm').value,
      recordDir: $('s-recdir').value,
      autoRecord: $('s-autorec').checked,
      alwaysOnTop: $('s-ontop').checked,
    },
    devices,
  );
  applyAlwaysOnTop();

  let changed;
  const kept = [];
  const noteKept = (store, reply) => {
    if (typeof reply?.kept_as === 'string') kept.push([store, reply.kept_as]);
  };
  try {
    const domain = page.networkConfig ? page.networkConfig.sip_domain : (await nativeCommands.networkConfig())?.sip_domain;
    const credential = credentialAccount(account, text(domain));
    if (password !== '') {
      await nativeCommands.passwordSet(credential, password);
    } else if (passwordLookupNeeded(before, extension, password, provisioned)) {
      const stored = await nativeCommands.passwordGet(credential);
      if (!stored) {
        showError('Password is required.');
        return;
      }
    }
    changed = accountChanged(before, account, password, provisioned);
    page.account = account;
    if (!provisioned) noteKept('account', await nativeCommands.storeSet('account', account));
    noteKept('settings', await nativeCommands.storeSet('settings', settingsDocument(page.settings)));
    engine.setMedia({ micId: page.settings.micId, speakerId: page.settings.speakerId });
    await matchAutostart($('s-autostart').checked);
  } catch (error) {
    showError(errorText(error));
    return;
  }
  $('settings-dialog').close();
  if (kept.length > 0) showToast(keptAsText(kept));
  if (changed) await connectPhone();
}

// engine: the phone engine (the chosen devices); connectPhone() reconnects with a changed account.
export function installSettingsDialog({ engine, connectPhone }) {
  $('btn-settings').addEventListener('click', () => openSettings());
  $('s-cancel').addEventListener('click', () => $('settings-dialog').close());
  $('s-recopen').addEventListener('click', () =>
    runGuarded(() => nativeCommands.openRecordings($('s-recdir').value.trim())),
  );
  // A typed password does not stay in the page once the dialog is gone.
  $('settings-dialog').addEventListener('close', () => {
    $('s-pass').value = '';
  });
  // A second Save while the first (with its reconnection) is still on its way would write and
  // reconnect twice: the button shows that it is busy until then.
  const saveButton = $('settings-form').querySelector('button[type="submit"]');
  const showBusy = (busy) => {
    saveButton.disabled = busy;
    saveButton.textContent = busy ? 'Saving…' : 'Save';
  };
  $('settings-form').addEventListener('submit', (event) => {
    event.preventDefault();
    if (state.saving) return;
    state.saving = true;
    showBusy(true);
    saveSettings(engine, connectPhone)
      .catch((error) => console.warn('settings save failed:', error))
      .finally(() => {
        state.saving = false;
        showBusy(false);
      });
  });
}
