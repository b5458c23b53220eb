// Every call the page makes to the native side, and every native event it listens to. A wrapper
// sends exactly one command (or subscribes to one event) and hands the reply or the error on
// unchanged: no retry, no time-out, no caching.
import { invoke_command, listen_event } from './bridge.js';

// Header values must be plain visible ASCII; every other byte is sent percent-encoded.
// encodeURIComponent leaves exactly letters, digits and - _ . ! ~ * ' ( ) as they are.
export function encodeHeaderValue(text) {
  return encodeURIComponent(String(text ?? ''));
}

export const nativeCommands = {
  networkConfig: () => invoke_command('network_config'),
  storeGet: (name) => invoke_command('store_get', { name }),
  storeSet: (name, value) => invoke_command('store_set', { name, value }),
  passwordGet: (account) => invoke_command('sip_password_get', { account }),
  passwordSet: (account, password) => invoke_command('sip_password_set', { account, password }),
  showWindow: () => invoke_command('show_window'),
  setTrayStatus: (status) => invoke_command('set_tray_status', { status }),
  onQuitting: (handler) => listen_event('app-quitting', () => handler()),
  contactsList: () => invoke_command('contacts_list'),
  contactsSync: () => invoke_command('contacts_sync'),
  contactsSave: (contact) => invoke_command('contacts_save', contact),
  contactsDelete: (id) => invoke_command('contacts_delete', { id }),
  smsRequest: (method, path, body) =>
    invoke_command('sms_request', { method, path, body: body === undefined ? null : body }),
  onContactsChanged: (handler) => listen_event('contacts-changed', (payload) => handler(payload)),
  saveRecording: async (fileName, bytes, dir) =>
    invoke_command('save_recording', bytes, {
      'x-file-name': encodeHeaderValue(fileName),
      'x-dir': encodeHeaderValue(dir),
    }),
  openRecordings: (dir) =>
    invoke_command('open_recordings', { dir: dir === '' || dir === undefined ? null : dir }),
  recordingsFolder: () => invoke_command('recordings_folder'),
  appInfo: () => invoke_command('app_info'),
  openSupport: () => invoke_command('open_support'),
  checkUpdate: () => invoke_command('check_update'),
  installUpdate: () => invoke_command('install_update'),
  onUpdateAvailable: (handler) => listen_event('update-available', (payload) => handler(payload)),
  onUpdateProgress: (handler) =>
    listen_event('update-progress', (payload) => handler(payload?.[0], payload?.[1])),
  onAccountChanged: (handler) => listen_event('account-changed', () => handler()),
  onExternalCommand: (handler) => listen_event('external-command', (payload) => handler(payload)),
  // Framework commands granted to the page: its own window kept above others, start at log-on,
  // and the notification permission.
  setAlwaysOnTop: (on) => invoke_command('plugin:window|set_always_on_top', { label: 'main', value: on }),
  autostartEnabled: () => invoke_command('plugin:autostart|is_enabled'),
  enableAutostart: () => invoke_command('plugin:autostart|enable'),
  disableAutostart: () => invoke_command('plugin:autostart|disable'),
  notificationPermitted: () => invoke_command('plugin:notification|is_permission_granted'),
};
