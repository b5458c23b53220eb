// The SIP texts the engine writes and reads: failure texts, target addresses, the User-Agent
// string, and the bodies of line-state and voicemail notifications.
import { UserAgent } from 'sip.js';

const FAILURE_TEXTS = {
  403: 'Calling this number is not allowed',
  404: 'Number not found',
  408: 'No answer from the PBX',
  480: 'Not available',
  486: 'Busy',
  487: 'Call cancelled',
  488: 'The PBX could not agree on audio settings',
  503: 'PBX service unavailable',
  603: 'Call declined',
};

export function describeSipFailure(code, phrase, cause) {
  const base = FAILURE_TEXTS[code] ?? (phrase ? phrase : 'Call failed');
  let suffix = '';
  if (cause && cause !== 'NORMAL_CLEARING') {
    suffix = ` (${cause.replace(/_/g, ' ').toLowerCase()})`;
  }
  return `${base}${suffix}, SIP ${code}`;
}

// The `text` parameter of the first Reason header, e.g. Reason: Q.850;cause=17;text="USER_BUSY".
export function reasonCause(message) {
  const header = message?.getHeader?.('reason');
  if (!header) return undefined;
  const m = /;\s*text\s*=\s*"([^"]*)"/i.exec(header);
  return m ? m[1] : undefined;
}

// sip.js makes a response of its own (no headers at all) when the request timed out or the
// transport failed; a real answer from the server always carries a Via.
export function isLocalResponse(message) {
  return !message?.getHeader?.('via');
}

export function errorString(error) {
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  return String(error);
}

// The operating system named in the User-Agent header.
export function osName(userAgent = globalThis.navigator?.userAgent ?? '') {
  if (/Windows/i.test(userAgent)) return 'Windows';
  if (/Mac OS X|Macintosh/i.test(userAgent)) return 'macOS';
  return 'Linux';
}

// "Corvanta Desktop App (Windows) 0.4.0"; without a known version the name ends after the system.
export function userAgentString(brandName, version) {
  const base = `${brandName} Desktop App (${osName()})`;
  return version ? `${base} ${version}` : base;
}

// Makes a SIP address from typed text. A plain number loses its separators; an address with
// "@" is only trimmed and loses one leading "sip:" or "sips:".
export function makeTarget(text, domain) {
  let t = String(text ?? '').trim();
  let uri;
  if (t.includes('@')) {
    t = t.replace(/^sips?:/i, '');
    uri = UserAgent.makeURI(`sip:${t}`);
  } else {
    t = t.replace(/[\s()-]/g, '');
    if (!t) return undefined;
    uri = UserAgent.makeURI(`sip:${t}@${domain}`);
  }
  return uri;
}

// The line state a dialog-info document (RFC 4235) shows: any confirmed dialog is "busy", an
// early one "ringing", none or only terminated ones "idle"; a document that does not parse, "unknown".
export function parseDialogInfo(text, parser = new DOMParser()) {
  const doc = parser.parseFromString(String(text ?? ''), 'application/xml');
  if (doc.getElementsByTagName('parsererror').length > 0) return 'unknown';
  let state = 'idle';
  for (const dialog of Array.from(doc.getElementsByTagNameNS('*', 'dialog'))) {
    const first = dialog.getElementsByTagNameNS('*', 'state')[0];
    const value = (first?.textContent ?? '').trim().toLowerCase();
    if (value === 'confirmed') return 'busy';
    if (value === 'early' || value === 'proceeding' || value === 'trying') state = 'ringing';
  }
  return state;
}

// New and old voicemail counts of a message-summary body (RFC 3842).
export function parseMessageSummary(text) {
  const body = String(text ?? '');
  const counts = /Voice-Message:\s*(\d+)\/(\d+)/i.exec(body);
  if (counts) return { newMessages: Number(counts[1]), oldMessages: Number(counts[2]) };
  return { newMessages: /Messages-Waiting:\s*yes/i.test(body) ? 1 : 0, oldMessages: 0 };
}
