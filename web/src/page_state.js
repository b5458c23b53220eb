// The values the page keeps for its whole life. Each is replaced whole, never patched in place,
// so a view can hold on to what it read for one redraw.
import { DEFAULT_SETTINGS } from './settings.js';

export const page = {
  // The stored account, or null; re-read by every connection.
  account: null,
  // The settings in force.
  settings: { ...DEFAULT_SETTINGS },
  // The contact list the native side last gave.
  contacts: [],
  // Recent calls, newest first, at most 300.
  recentCalls: [],
  // True while the stored recent calls that start-up could not read or use whole are still on
  // disk: the first write of the list moves them aside (the native store answers the name it kept
  // them under).
  recentCallsUnread: false,
  // The network configuration of the last connection, or null.
  networkConfig: null,
  // The call list the engine last reported.
  callList: [],
  // Watched number -> "idle", "ringing", "busy" or "unknown".
  lineStates: new Map(),
  // True from the moment start-up begins its first connection.
  started: false,
};
