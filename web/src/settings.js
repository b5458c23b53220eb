// The page's settings record, kept in the native store "settings".

export const DEFAULT_SETTINGS = Object.freeze({
  micId: '',
  speakerId: '',
  ringerId: '',
  pickupCode: '**',
  bringToFront: true,
  voicemailCode: '*97',
  recordDir: '',
  autoRecord: false,
  alwaysOnTop: false,
});

const SETTING_KEYS = Object.keys(DEFAULT_SETTINGS);

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The settings in force: the defaults overlaid by the stored document. Keys the page does not know
// are carried along. A document that is not an object, or a known key holding a value of the wrong
// type, is damaged: the defaults stand in for it (or for that key) and `damaged` says so, so the
// page can tell the user instead of running on values it cannot use.
export function mergeSettings(stored) {
  if (stored === null || stored === undefined) {
    return { settings: { ...DEFAULT_SETTINGS }, damaged: false };
  }
  if (!isPlainObject(stored)) {
    return { settings: { ...DEFAULT_SETTINGS }, damaged: true };
  }
  // Spread copies own keys as data properties, so a stored "__proto__" key stays a plain key.
  const settings = { ...DEFAULT_SETTINGS, ...stored };
  let damaged = false;
  for (const key of SETTING_KEYS) {
    if (typeof settings[key] !== typeof DEFAULT_SETTINGS[key]) {
      settings[key] = DEFAULT_SETTINGS[key];
      damaged = true;
    }
  }
  return { settings, damaged };
}

// The document the page stores: exactly the known keys, in their fixed order.
export function settingsDocument(settings) {
  const doc = {};
  for (const key of SETTING_KEYS) doc[key] = settings[key];
  return doc;
}
