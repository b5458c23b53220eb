// The page's script: builds every module with what it needs, in this order, while the module is
// evaluated; start-up then runs without being awaited.
import './base.css';
import './frame.css';
import { applyBrand, brand } from './brand.js';
import { createContacts } from './contacts.js';
import { PhoneEngine } from './engine/phone_engine.js';
import { contactNameForTexting } from './formats.js';
import { page } from './page_state.js';
import { createCallRecording } from './recorder.js';
import { createStartup, holdKeepAliveLock, wireHelpButton } from './start.js';
import { createPhoneConnection, setRegState } from './status.js';
import { createTonePlayers } from './tones.js';
import { showToast } from './ui.js';
import { createCallScreen } from './views/call_screen.js';
import { installConfirmDialog } from './views/confirm_dialog.js';
import { installDialogFocus } from './views/dialog_focus.js';
import { installTabCycle } from './views/tab_cycle.js';
import { installKeypad } from './views/keypad.js';
import { installQualityMonitor } from './views/quality.js';
import { installRecentContacts, renderContacts, renderRecent, showRecent } from './views/recent_contacts.js';
import { installSettingsDialog, openSettings, showProvisionedAccount } from './views/settings_dialog.js';
import { createTextingView } from './views/texting.js';
import { wireUpdates } from './views/update_button.js';
import { showVoicemailCount } from './views/voicemail_badge.js';

const tones = createTonePlayers();
applyBrand();

// The engine reports to parts made just below; its handlers run only once it has started.
const engine = new PhoneEngine(
  {
    onRegState: (state, detail) => showRegState(state, detail),
    onCallsChanged: (calls) => callScreen.onCallsChanged(calls),
    onIncoming: (call) => callScreen.onIncoming(call),
    onCallEnded: (call) => callScreen.onCallEnded(call),
    onVoicemail: (newCount) => showVoicemailCount(newCount),
    onBlf: (number, state) => contacts.onBlf(number, state),
    // A call that came up while another was chosen, whose hold the PBX refused: nobody's click
    // waits for that hold, so the toast says it.
    onHoldRefused: (_call, text) => showToast(text),
  },
  { micId: '', speakerId: '' },
  { brandName: brand.name },
);

// The status shows each registration state; start-up places the dials that waited for it.
function showRegState(state, detail) {
  setRegState(state, detail);
  startup.onRegState(state, detail);
}

const contacts = createContacts({ engine, renderContacts });
const recording = createCallRecording({
  engine,
  currentCall: () => callScreen.currentCall(),
  renderCallView: () => callScreen.renderCallView(),
});
const callScreen = createCallScreen({
  engine,
  recording,
  tones,
  renderRecent,
  closeRecent: () => showRecent(false),
});
const texting = createTextingView({
  dial: (number, name) => callScreen.dialNumber(number, name),
  notify: (title, body) => callScreen.notifyUnfocused(title, body),
  contactName: (number) => contactNameForTexting(page.contacts, number),
});
const connection = createPhoneConnection({
  engine,
  setRegState: showRegState,
  openSettings,
  showProvisionedAccount,
  appVersion: () => startup.appVersion(),
});
const startup = createStartup({
  engine,
  contacts,
  connectPhone: () => connection.connectPhone(),
  dialNumber: (number) => callScreen.dialNumber(number),
  renderContacts,
  renderRecent,
  wireUpdates: () => wireUpdates(engine),
  startTexting: () => texting.start(),
});

callScreen.install();
installQualityMonitor({
  engine,
  currentCall: () => callScreen.currentCall(),
  focusSafeControl: () => callScreen.focusSafeControl(),
});
installConfirmDialog();
installTabCycle();
installDialogFocus({ fallback: () => callScreen.focusSafeControl() });
installRecentContacts({
  contacts,
  currentCall: () => callScreen.currentCall(),
  dialNumber: (number, name) => callScreen.dialNumber(number, name),
});
installSettingsDialog({ engine, connectPhone: () => connection.connectPhone() });
installKeypad({ engine, callScreen });
wireHelpButton();
startup.installPageListeners();
holdKeepAliveLock();

startup.startPage();
