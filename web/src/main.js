// The page's script. Everything here runs once, in this order, while the module is evaluated;
// start-up then runs without being awaited.
import './style.css';
import { applyBrand, brand } from './brand.js';
import { PhoneEngine } from './engine/phone_engine.js';
import { page } from './page_state.js';
import { connectPhone, setRegState } from './status.js';
import { installQualityMonitor } from './quality.js';
import { recorderActive, syncRecording, toggleRecording } from './recorder.js';
import {
  callScreenHooks,
  dialNumber,
  installCallScreen,
  onCallEnded,
  onCallsChanged,
  onIncoming,
} from './views/call_screen.js';
import { installKeypad } from './views/keypad.js';
import { createTextingView } from './views/texting.js';
import { notifyUnfocused } from './views/call_screen.js';
import { contactNameForTexting } from './formats.js';
import { installConfirmDialog } from './views/confirm_dialog.js';
import { installRecentContacts, renderContacts, renderRecent, showRecent } from './views/recent_contacts.js';
import { installSettingsDialog, openSettings, showProvisionedAccount } from './views/settings_dialog.js';
import { wireUpdates } from './views/update_button.js';
import { createTonePlayers } from './tones.js';
import {
  engineHandlers,
  holdKeepAliveLock,
  installPageListeners,
  pageHooks,
  startPage,
  wireHelpButton,
} from './start.js';

createTonePlayers();
applyBrand();

page.engine = new PhoneEngine(engineHandlers(), { micId: '', speakerId: '' }, {
  brandName: brand.name,
  version: '0.4.0',
});

Object.assign(pageHooks, { setRegState, connectPhone, dialNumber, onCallsChanged, onIncoming, onCallEnded });
Object.assign(callScreenHooks, {
  recorderActive,
  toggleRecording,
  afterCallsChanged: () => {
    syncRecording().catch((error) => console.warn('recording follow-up failed:', error));
  },
});
Object.assign(pageHooks, { renderContacts, renderRecent });
pageHooks.wireUpdates = () => wireUpdates();
Object.assign(callScreenHooks, { renderRecent, closeRecent: () => showRecent(false) });
page.openSettings = openSettings;
page.showProvisionedAccount = showProvisionedAccount;
installCallScreen();
installQualityMonitor();
installConfirmDialog();
installRecentContacts();
installSettingsDialog();
installKeypad();
const texting = createTextingView({
  dial: (number, name) => dialNumber(number, name),
  notify: (title, body) => notifyUnfocused(title, body),
  contactName: (number) => contactNameForTexting(page.contacts, number),
});
pageHooks.startTexting = () => texting.start();
wireHelpButton();
installPageListeners();
holdKeepAliveLock();

startPage();
