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

// A display name as the From header quotes it: the library keeps its quoted-pairs (RFC 3261
// §25.1), so "Zoë \"Zed\"" comes as Zoë \"Zed\"; a backslash stands for the character after it.
export function unquoteDisplayName(name) {
  return String(name ?? '').replace(/\\([\s\S])/g, '$1');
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

// One dialog-info document (RFC 4235): its version (null when absent or unreadable), whether it
// holds the full state, and its dialogs with the text of each one's first "state" element, trimmed
// and in lower case. Null when the text does not parse. PBXs put a line break or blanks before the
// XML declaration, which the XML parser would refuse.
export function readDialogInfo(text, parser = new DOMParser()) {
  const source = String(text ?? '').replace(/^[\uFEFF\s]+/, '');
  const doc = parser.parseFromString(source, 'application/xml');
  if (doc.getElementsByTagName('parsererror').length > 0) return null;
  const root = doc.documentElement;
  const version = /^\s*\d+\s*$/.test(root?.getAttribute('version') ?? '') ? Number(root.getAttribute('version')) : null;
  const full = (root?.getAttribute('state') ?? 'full').trim().toLowerCase() !== 'partial';
  const dialogs = Array.from(doc.getElementsByTagNameNS('*', 'dialog')).map((dialog, index) => {
    const first = dialog.getElementsByTagNameNS('*', 'state')[0];
    return {
      id: dialog.getAttribute('id') || `#${index}`,
      state: (first?.textContent ?? '').trim().toLowerCase(),
    };
  });
  return { version, full, dialogs };
}

// The line state a set of dialog states shows: any confirmed dialog is "busy", an early one
// "ringing", none or only terminated ones "idle".
export function lineStateOf(states) {
  let line = 'idle';
  for (const state of states) {
    if (state === 'confirmed') return 'busy';
    if (state === 'early' || state === 'proceeding' || state === 'trying') line = 'ringing';
  }
  return line;
}

// The line state one dialog-info document shows on its own; a document that does not parse,
// "unknown".
export function parseDialogInfo(text, parser = new DOMParser()) {
  const info = readDialogInfo(text, parser);
  return info ? lineStateOf(info.dialogs.map((d) => d.state)) : 'unknown';
}

// The dialogs of one line-state subscription. A partial document lists only the dialogs that
// changed, so the line is judged from everything the subscription has said so far: a full
// document replaces the set, a partial one updates it, and a terminated dialog leaves it.
export class DialogSet {
  constructor() {
    this.dialogs = new Map();
    this.version = null;
    this.subscription = undefined;
  }

  // Takes one NOTIFY body; gives the line state, or null for a document older than one already
  // taken (notifications can overtake each other on the way). `subscription` names the SUBSCRIBE
  // dialog the NOTIFY came in: versions count per subscription, so the documents of a new one
  // (the library subscribes again by itself after some endings) start their count afresh.
  update(text, parser = new DOMParser(), subscription = undefined) {
    if (subscription !== this.subscription) {
      this.subscription = subscription;
      this.version = null;
    }
    const info = readDialogInfo(text, parser);
    if (!info) return 'unknown';
    if (info.version !== null && this.version !== null && info.version < this.version) return null;
    if (info.version !== null) this.version = info.version;
    if (info.full) this.dialogs.clear();
    for (const { id, state } of info.dialogs) {
      if (state === 'terminated') this.dialogs.delete(id);
      else this.dialogs.set(id, state);
    }
    return lineStateOf(this.dialogs.values());
  }
}

// The session description inside a multipart body (RFC 2046): gateways send the offer beside a
// location (RFC 6442) or an ISUP part. `contentType` is the raw header value. Gives the SDP part's
// content and its own Content-Disposition (or undefined), or null when no part is application/sdp.
export function sdpPartOf(contentType, body) {
  const type = /^\s*multipart\/[a-z0-9.+-]+/i.exec(String(contentType ?? ''));
  if (!type) return null;
  const boundary = /;\s*boundary\s*=\s*(?:"([^"]+)"|([^\s;]+))/i.exec(contentType);
  if (!boundary) return null;
  const delimiter = `--${boundary[1] ?? boundary[2]}`;
  const lines = String(body ?? '').split(/\r?\n/);
  const parts = [];
  let current = null;
  for (const line of lines) {
    if (line.trimEnd() === delimiter || line.trimEnd() === `${delimiter}--`) {
      if (current) parts.push(current);
      current = line.trimEnd() === delimiter ? [] : null;
      if (!current) break;
    } else if (current) {
      current.push(line);
    }
  }
  for (const part of parts) {
    const blank = part.indexOf('');
    const head = blank >= 0 ? part.slice(0, blank) : part;
    const content = blank >= 0 ? part.slice(blank + 1).join('\r\n') : '';
    const header = (name) => {
      const re = new RegExp(`^${name}\\s*:\\s*(.*)$`, 'i');
      for (const line of head) {
        const m = re.exec(line);
        if (m) return m[1].trim();
      }
      return undefined;
    };
    const partType = header('content-type') ?? 'text/plain';
    if (/^application\/sdp\s*(;|$)/i.test(partType)) {
      // The line break before the next delimiter belongs to the delimiter; SDP lines all end in one.
      const sdp = content.endsWith('\r\n') ? content : `${content}\r\n`;
      return { content: sdp, disposition: header('content-disposition') };
    }
    const nested = sdpPartOf(partType, content);
    if (nested) return nested;
  }
  return null;
}

// Makes an incoming INVITE (or the ACK that answers an offerless one), or an answer to an INVITE
// (a response's method is that of its CSeq), with a multipart body look as if it carried its SDP
// part alone, the only body sip.js takes as an offer or answer. A multipart body without an SDP
// part is left alone: the message then counts as carrying no session description.
export function takeSdpPart(message) {
  if (message?.method !== 'INVITE' && message?.method !== 'ACK') return message;
  const part = sdpPartOf(message.getHeader?.('content-type'), message.body);
  if (!part) return message;
  message.body = part.content;
  message.setHeader('content-type', 'application/sdp');
  message.setHeader('content-length', String(new TextEncoder().encode(part.content).length));
  if (part.disposition) message.setHeader('content-disposition', part.disposition);
  else delete message.headers['Content-Disposition'];
  return message;
}

// Names and clock rates of the static RTP payload types an SDP may list without an rtpmap line.
const STATIC_CODECS = {
  0: { name: 'pcmu', clock: 8000 },
  3: { name: 'gsm', clock: 8000 },
  4: { name: 'g723', clock: 8000 },
  8: { name: 'pcma', clock: 8000 },
  9: { name: 'g722', clock: 8000 },
  15: { name: 'g728', clock: 8000 },
  18: { name: 'g729', clock: 8000 },
};
const NOT_VOICE = new Set(['telephone-event', 'cn', 'red', 'ulpfec', 'flexfec-03', 'rtx']);

// The codecs of the first audio section of an SDP, in the order listed; null without one.
function audioCodecs(sdp) {
  const lines = String(sdp ?? '').split(/\r?\n/);
  const start = lines.findIndex((l) => l.startsWith('m=audio '));
  if (start < 0) return null;
  const end = lines.findIndex((l, i) => i > start && l.startsWith('m='));
  const section = lines.slice(start, end < 0 ? lines.length : end);
  const maps = new Map();
  for (const line of section) {
    const m = /^a=rtpmap:(\d+)\s+([^/\s]+)\/(\d+)/.exec(line);
    if (m) maps.set(m[1], { name: m[2].toLowerCase(), clock: Number(m[3]) });
  }
  const formats = section[0].trim().split(/\s+/).slice(3);
  return formats.map((pt) => maps.get(pt) ?? STATIC_CODECS[pt] ?? null).filter(Boolean);
}

// Whether the far end's session description (`sdp`) takes RFC 4733 telephone events at the clock
// rate of the voice codec we send with. Chromium stamps the events with that codec's clock, so
// with Opus (48 kHz) and only telephone-event/8000 each digit leaves as a few end packets with
// one time stamp, which far ends drop. The voice codec is the far end's first one that our own
// description (`localSdp`) also lists: a codec the far end prefers but we cannot use (G729) is
// not the one the call runs on. Undefined when there is no audio.
export function telephoneEventsFit(sdp, localSdp) {
  const remote = audioCodecs(sdp);
  if (!remote) return undefined;
  const local = audioCodecs(localSdp);
  const usable = (c) => !local || local.some((l) => l.name === c.name && l.clock === c.clock);
  const voice = remote.find((c) => !NOT_VOICE.has(c.name) && usable(c));
  if (!voice) return undefined;
  return remote.some((c) => c.name === 'telephone-event' && c.clock === voice.clock);
}

// New and old voicemail counts of a message-summary body (RFC 3842).
export function parseMessageSummary(text) {
  const body = String(text ?? '');
  const counts = /Voice-Message:\s*(\d+)\s*\/\s*(\d+)/i.exec(body);
  if (counts) return { newMessages: Number(counts[1]), oldMessages: Number(counts[2]) };
  return { newMessages: /Messages-Waiting:\s*yes/i.test(body) ? 1 : 0, oldMessages: 0 };
}
