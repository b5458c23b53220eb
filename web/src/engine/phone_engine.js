// The page's SIP telephone: one sip.js user agent at a time over WebSocket, its registration,
// recovery from lost links, and the calls (WebRTC audio) it carries.
import {
  Invitation,
  Inviter,
  Registerer,
  RegistererState,
  SessionState,
  Subscriber,
  SubscriptionState,
  UserAgent,
} from 'sip.js';

export const reconnectDelays = [1, 2, 4, 8, 15, 30];
export const watchdogInterval = 15_000;
export const rebuildThreshold = 45_000;
export const registerRetryInterval = 60_000;
export const startTimeout = 15_000;
export const reconnectTimeout = 10_000;
export const rebuildTimeout = 30_000;
export const stopStepTimeout = 3_000;

const REGISTER_EXPIRES = 300;
const DIALOG_EXPIRES = 600;
const MWI_EXPIRES = 3600;
export const blfRetryDelay = 30_000;
const CONTACT_HOST = '192.168.255.254';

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

// Settles as `promise` does unless `ms` pass first; then rejects with Error("timeout").
// The operation itself is not cancelled and may still finish later.
export function withTimeout(promise, ms) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('timeout')), ms);
    Promise.resolve(promise).then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

export function describeSipFailure(code, phrase, cause) {
  const base = FAILURE_TEXTS[code] ?? (phrase ? phrase : 'Call failed');
  let suffix = '';
  if (cause && cause !== 'NORMAL_CLEARING') {
    suffix = ` (${cause.replace(/_/g, ' ').toLowerCase()})`;
  }
  return `${base}${suffix}, SIP ${code}`;
}

// The `text` parameter of the first Reason header, e.g. Reason: Q.850;cause=17;text="USER_BUSY".
function reasonCause(message) {
  const header = message?.getHeader?.('reason');
  if (!header) return undefined;
  const m = /;\s*text\s*=\s*"([^"]*)"/i.exec(header);
  return m ? m[1] : undefined;
}

// sip.js makes a response of its own (no headers at all) when the request timed out or the
// transport failed; a real answer from the server always carries a Via.
function isLocalResponse(message) {
  return !message?.getHeader?.('via');
}

function errorString(error) {
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  return String(error);
}

// The operating system named in the User-Agent header.
export function osName(userAgent = globalThis.navigator?.userAgent ?? '') {
  if (/Windows/i.test(userAgent)) return 'Windows';
  if (/Mac OS X|Macintosh/i.test(userAgent)) return 'macOS';
  return 'Linux';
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

// One snapshot of a call's WebRTC statistics report (its entries in report order).
export function condenseStats(entries, at) {
  const stats = {
    received: 0,
    lost: 0,
    concealed: 0,
    samples: 0,
    bytesIn: 0,
    jitterMs: 0,
    sent: 0,
    bytesOut: 0,
    lostOut: 0,
    rttMs: 0,
    codec: '',
    localType: '',
    localProtocol: '',
    relayProtocol: '',
    remoteAddress: '',
    at,
  };
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const text = (v) => (typeof v === 'string' ? v : '');
  let codecId = '';
  let pair = null;
  for (const e of entries) {
    if (e.type === 'inbound-rtp' && e.kind === 'audio') {
      stats.received = num(e.packetsReceived);
      stats.lost = num(e.packetsLost);
      stats.concealed = num(e.concealedSamples);
      stats.samples = num(e.totalSamplesReceived);
      stats.bytesIn = num(e.bytesReceived);
      stats.jitterMs = Math.round(num(e.jitter) * 1000);
      codecId = text(e.codecId);
    } else if (e.type === 'outbound-rtp' && e.kind === 'audio') {
      stats.sent = num(e.packetsSent);
      stats.bytesOut = num(e.bytesSent);
    } else if (e.type === 'remote-inbound-rtp' && e.kind === 'audio') {
      stats.lostOut = num(e.packetsLost);
    } else if (e.type === 'candidate-pair' && e.nominated && e.state === 'succeeded') {
      pair = e;
      if (typeof e.currentRoundTripTime === 'number') stats.rttMs = Math.round(e.currentRoundTripTime * 1000);
    }
  }
  for (const e of entries) {
    if (codecId && e.id === codecId) {
      const rate = num(e.clockRate);
      stats.codec = `${text(e.mimeType).replace(/^audio\//, '')} ${rate ? `${rate / 1000} kHz` : ''}`.trim();
    }
    if (pair && e.id === pair.localCandidateId) {
      stats.localType = text(e.candidateType);
      stats.localProtocol = text(e.protocol);
      stats.relayProtocol = text(e.relayProtocol);
    }
    if (pair && e.id === pair.remoteCandidateId) {
      const port = num(e.port);
      stats.remoteAddress = `${text(e.address) || text(e.ip)}${port ? `:${port}` : ''}`;
    }
  }
  return stats;
}

function randomId() {
  if (globalThis.crypto?.randomUUID) return globalThis.crypto.randomUUID();
  return 'xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx'.replace(/[xy]/g, (c) => {
    const r = (Math.random() * 16) | 0;
    return (c === 'x' ? r : (r & 0x3) | 0x8).toString(16);
  });
}

function createAudioElement() {
  if (typeof Audio === 'undefined') return { autoplay: true, srcObject: null, play: async () => {} };
  const audio = new Audio();
  audio.autoplay = true;
  return audio;
}

// A subscriber that is no longer wanted; it reports nothing more, and its end is nobody's concern.
function disposeQuietly(sub) {
  Promise.resolve()
    .then(() => sub.dispose())
    .catch(() => {});
}

export class PhoneEngine {
  constructor(events, media, options = {}) {
    this.events = events ?? {};
    this.media = { micId: media?.micId ?? '', speakerId: media?.speakerId ?? '' };
    this.ua = null;
    this.registerer = null;
    this.calls = [];
    this.subs = new Map();
    this.mwi = null;
    this.extension = '';
    this.displayName = '';
    this.conf = null;
    this.reconnectAttempt = 0;
    this.stopping = false;
    this.account = null;
    this.net = null;
    this.downSince = 0;
    this.lastRegisterAttempt = 0;
    this.rebuilding = false;
    this.registered = false;
    this.lastConnectAt = 0;
    this.domain = '';
    this.audio = createAudioElement();
    this.watchdog = null;
    this.reconnectTimer = null;

    this.brandName = options.brandName ?? 'Corvanta';
    this.version = options.version ?? '0.4.0';
    // Each start gets a number; a start overtaken by a newer one gives up after its stop.
    this.startSeq = 0;
    // Set when the engine itself drops a link it found dead, so the drop reads as a lost link.
    this.dropLink = false;
  }

  // ---- reports ----------------------------------------------------------------------------

  reportReg(state, detail) {
    this.events.onRegState?.(state, detail);
  }

  reportCalls() {
    this.events.onCallsChanged?.([...this.calls]);
  }

  // ---- user agent -------------------------------------------------------------------------

  userAgentOptions(uri, account, net) {
    const relayOnly = Boolean(net.relay_only);
    const wsUrl = String(net.wss_url ?? '');
    const transport = net.mode !== 'tunnel' && wsUrl.startsWith('ws://') ? 'ws' : 'wss';
    return {
      uri,
      displayName: account.displayName || account.extension,
      authorizationUsername: account.authUser || account.extension,
      authorizationPassword: account.password ?? '',
      transportOptions: { server: wsUrl, keepAliveInterval: 25 },
      contactParams: { transport },
      contactName: account.extension,
      hackIpInContact: CONTACT_HOST,
      userAgentString: `${this.brandName} Desktop App (${osName()}) ${this.version}`,
      logLevel: 'warn',
      sessionDescriptionHandlerFactoryOptions: {
        iceGatheringTimeout: relayOnly ? 3000 : 1000,
        peerConnectionConfiguration: {
          iceServers: (net.ice_servers ?? []).map((s) => ({
            urls: s.urls,
            username: s.username,
            credential: s.credential,
          })),
          iceTransportPolicy: relayOnly ? 'relay' : 'all',
        },
      },
    };
  }

  async start(account, net) {
    const seq = ++this.startSeq;
    await this.stop();
    if (seq !== this.startSeq) return;

    this.stopping = false;
    this.account = account;
    this.net = net;
    this.downSince = 0;
    this.domain = net.sip_domain;
    this.extension = account.extension;
    this.displayName = account.displayName || account.extension;

    const uri = UserAgent.makeURI(`sip:${account.extension}@${net.sip_domain}`);
    if (!uri) throw new Error('Invalid extension or SIP domain.');

    const ref = { current: null };
    const options = this.userAgentOptions(uri, account, net);
    options.delegate = {
      onInvite: (invitation) => this.onInvite(ref.current, invitation),
      onConnect: () => this.onConnect(ref.current),
      onDisconnect: (error) => this.onDisconnect(ref.current, error),
    };
    const ua = new UserAgent(options);
    ref.current = ua;
    this.ua = ua;

    const registerer = new Registerer(ua, { expires: REGISTER_EXPIRES });
    this.registerer = registerer;
    registerer.stateChange.addListener((state) => {
      if (registerer !== this.registerer || this.stopping) return;
      if (state === RegistererState.Unregistered) {
        this.registered = false;
        this.reportReg('failed', 'Registration rejected');
      }
    });

    this.reportReg('connecting');
    this.watchdog = setInterval(() => this.checkHealth(), watchdogInterval);

    try {
      await withTimeout(ua.start(), startTimeout);
    } catch {
      if (ua !== this.ua || this.stopping) return;
      this.reportReg('connecting', 'Cannot reach the PBX, retrying');
      this.scheduleReconnect();
    }
  }

  async stop() {
    this.stopping = true;
    this.registered = false;
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    clearInterval(this.watchdog);
    this.watchdog = null;

    const step = (fn) => withTimeout(Promise.resolve().then(fn), stopStepTimeout).catch(() => {});
    await step(async () => {
      for (const call of [...this.calls]) {
        try {
          await this.hangup(call.id);
        } catch {
          // the next call still gets its turn
        }
      }
    });
    await step(async () => {
      for (const sub of [...this.subs.values()]) {
        try {
          await sub.dispose();
        } catch {
          // nothing to keep
        }
      }
      this.subs.clear();
    });
    await step(async () => {
      const mwi = this.mwi;
      this.mwi = null;
      if (mwi) await mwi.dispose();
    });
    const registerer = this.registerer;
    if (registerer) await step(() => registerer.unregister());
    const ua = this.ua;
    if (ua) await step(() => ua.stop());

    if (ua === this.ua) {
      this.ua = null;
      this.registerer = null;
    }
    this.reportReg('offline');
  }

  onConnect(ua) {
    if (ua !== this.ua) return;
    // The back-off starts over only once a registration is accepted: a relay or proxy that
    // accepts the socket and then drops it must not be retried every second forever.
    this.lastConnectAt = Date.now();
    this.register();
    this.resubscribeAll();
    this.subscribeMwi();
  }

  onDisconnect(ua, error) {
    if (ua !== this.ua) return;
    const lost = Boolean(error) || this.dropLink;
    this.dropLink = false;
    this.registered = false;
    if (lost) this.reportReg('connecting', 'Connection lost, reconnecting');
    else this.reportReg('connecting');
    this.scheduleReconnect();
  }

  scheduleReconnect() {
    if (this.stopping || !this.ua) return;
    clearTimeout(this.reconnectTimer);
    const index = Math.min(this.reconnectAttempt, reconnectDelays.length - 1);
    const delay = reconnectDelays[index] * 1000;
    this.reconnectAttempt += 1;
    const ua = this.ua;
    this.reconnectTimer = setTimeout(async () => {
      this.reconnectTimer = null;
      if (ua !== this.ua || this.stopping) return;
      if (ua.isConnected()) return;
      try {
        await withTimeout(ua.reconnect(), reconnectTimeout);
      } catch {
        if (ua === this.ua) this.scheduleReconnect();
      }
    }, delay);
  }

  // A REGISTER that the transport itself answered (timeout or send failure) means the socket
  // is dead even if it still looks open, e.g. a half-open connection after sleep. Drop it so
  // the back-off opens a fresh one.
  linkLost(ua) {
    if (ua !== this.ua || this.stopping) return;
    this.registered = false;
    if (ua.isConnected()) {
      this.dropLink = true;
      ua.transport.disconnect().catch(() => {});
      // onDisconnect has run by now when the socket was connected.
      this.dropLink = false;
    }
    if (!this.reconnectTimer) this.scheduleReconnect();
  }

  async register() {
    const registerer = this.registerer;
    const ua = this.ua;
    if (!registerer) return;
    this.lastRegisterAttempt = Date.now();
    try {
      await registerer.register({
        requestDelegate: {
          onAccept: () => {
            if (registerer !== this.registerer) return;
            this.reconnectAttempt = 0;
            this.registered = true;
            this.reportReg('registered');
          },
          onReject: (response) => {
            if (registerer !== this.registerer) return;
            const code = response?.message?.statusCode ?? 0;
            this.registered = false;
            if (code === 401 || code === 403) {
              this.reportReg('failed', 'Wrong extension or password');
            } else {
              this.reportReg('failed', `Registration failed (${code})`);
            }
            if ((code === 408 || code === 503) && isLocalResponse(response?.message)) {
              this.linkLost(ua);
            }
          },
        },
      });
    } catch (error) {
      if (registerer !== this.registerer) return;
      this.reportReg('failed', errorString(error));
    }
  }

  async checkHealth() {
    if (this.stopping || this.rebuilding || !this.ua) return;
    const ua = this.ua;
    const connected = ua.isConnected();
    const now = Date.now();
    const down = this.downSince ? `${Math.round((now - this.downSince) / 1000)}s` : 'no';
    const health = `connected=${connected} registered=${this.registered} down=${down}`;
    if (!connected || !this.registered) console.info(`[phone] health ${health}`);

    if (!connected) {
      if (!this.downSince) this.downSince = now;
      if (now - this.downSince > rebuildThreshold) {
        console.info('[phone] link down too long, rebuilding');
        await this.rebuild();
        return;
      }
      try {
        await withTimeout(ua.reconnect(), reconnectTimeout);
      } catch {
        // the back-off and the next check keep trying
      }
      return;
    }
    this.downSince = 0;
    if (
      !this.registered &&
      (now - this.lastRegisterAttempt > registerRetryInterval ||
        this.lastRegisterAttempt < this.lastConnectAt)
    ) {
      await this.register();
    }
  }

  async rebuild() {
    if (!this.account || !this.net || this.rebuilding) return;
    this.rebuilding = true;
    try {
      this.reportReg('connecting', 'Reconnecting');
      await withTimeout(this.start(this.account, this.net), rebuildTimeout);
    } catch {
      // the watchdog of the new start carries on
    } finally {
      this.rebuilding = false;
      this.downSince = 0;
    }
  }

  // ---- line state and voicemail subscriptions ---------------------------------------------

  watch(numbers) {
    const wanted = new Set((numbers ?? []).map((n) => String(n ?? '')).filter((n) => n !== ''));
    for (const [number, sub] of [...this.subs]) {
      if (wanted.has(number)) continue;
      this.subs.delete(number);
      disposeQuietly(sub);
    }
    for (const number of wanted) {
      if (!this.subs.has(number)) this.subscribe(number);
    }
  }

  resubscribeAll() {
    const numbers = [...this.subs.keys()];
    for (const sub of this.subs.values()) disposeQuietly(sub);
    this.subs.clear();
    for (const number of numbers) this.subscribe(number);
  }

  subscribe(number) {
    const ua = this.ua;
    if (!ua) return;
    // Without a connection the number is only remembered; the next connect subscribes it.
    if (!ua.isConnected()) {
      this.subs.set(number, null);
      return;
    }
    const target = makeTarget(number, this.domain);
    if (!target) return;
    const sub = new Subscriber(ua, target, 'dialog', {
      expires: DIALOG_EXPIRES,
      extraHeaders: ['Accept: application/dialog-info+xml'],
      delegate: {
        onNotify: (notification) => {
          notification.accept();
          const body = notification.request.body;
          if (body && this.subs.get(number) === sub) this.events.onBlf?.(number, parseDialogInfo(body));
        },
      },
    });
    sub.stateChange.addListener((state) => {
      if (state !== SubscriptionState.Terminated) return;
      if (this.subs.get(number) !== sub || this.stopping) return;
      this.events.onBlf?.(number, 'unknown');
      this.subs.delete(number);
      setTimeout(() => {
        if (this.ua === ua && !this.subs.has(number) && !this.stopping && ua.isConnected()) {
          this.subscribe(number);
        }
      }, blfRetryDelay);
    });
    this.subs.set(number, sub);
    Promise.resolve()
      .then(() => sub.subscribe())
      .catch(() => {
        if (this.subs.get(number) === sub) this.events.onBlf?.(number, 'unknown');
      });
  }

  subscribeMwi() {
    const ua = this.ua;
    if (!ua || !this.extension) return;
    if (this.mwi) disposeQuietly(this.mwi);
    this.mwi = null;
    const target = makeTarget(this.extension, this.domain);
    if (!target) return;
    const sub = new Subscriber(ua, target, 'message-summary', {
      expires: MWI_EXPIRES,
      delegate: {
        onNotify: (notification) => {
          notification.accept();
          if (this.mwi !== sub) return;
          const { newMessages, oldMessages } = parseMessageSummary(notification.request.body ?? '');
          this.events.onVoicemail?.(newMessages, oldMessages);
        },
      },
    });
    this.mwi = sub;
    Promise.resolve()
      .then(() => sub.subscribe())
      .catch(() => {});
  }

  // ---- call statistics ----------------------------------------------------------------------

  async stats(id) {
    const call = this.calls.find((c) => c.id === id);
    const pc = call?.session?.sessionDescriptionHandler?.peerConnection;
    if (!pc) return null;
    const report = await pc.getStats();
    const entries = [];
    report.forEach((entry) => entries.push(entry));
    return condenseStats(entries, Date.now());
  }

  // ---- calls --------------------------------------------------------------------------------

  get list() {
    return this.calls;
  }

  setMedia(media) {
    this.media = { micId: media?.micId ?? '', speakerId: media?.speakerId ?? '' };
    this.applySpeaker();
  }

  constraints() {
    const micId = this.media.micId;
    return { audio: micId ? { deviceId: { exact: micId } } : true, video: false };
  }

  applySpeaker() {
    const audio = this.audio;
    if (typeof audio.setSinkId !== 'function') return Promise.resolve();
    return Promise.resolve()
      .then(() => audio.setSinkId(this.media.speakerId))
      .catch(() => {});
  }

  find(id) {
    const call = this.calls.find((c) => c.id === id);
    if (!call) throw new Error('Call not found.');
    return call;
  }

  newRecord(direction, number, name, session) {
    return {
      id: randomId(),
      direction,
      number,
      name,
      status: direction === 'in' ? 'ringing-in' : 'calling',
      held: false,
      muted: false,
      startedAt: Date.now(),
      answeredAt: null,
      endReason: null,
      endDetail: null,
      conference: false,
      micTrack: null,
      session,
    };
  }

  audioSender(call) {
    const pc = call.session?.sessionDescriptionHandler?.peerConnection;
    if (!pc || typeof pc.getSenders !== 'function') return null;
    return (
      pc.getSenders().find((s) => !s.track || s.track.kind === 'audio') ?? null
    );
  }

  micTrackOf(call) {
    return call.micTrack ?? this.audioSender(call)?.track ?? null;
  }

  // The microphone reaches the far end only on a call that is neither muted nor held.
  applyMic(call) {
    const track = this.micTrackOf(call);
    if (track) track.enabled = !call.muted && !call.held;
  }

  hear(call) {
    const stream = call?.session?.sessionDescriptionHandler?.remoteMediaStream;
    if (!stream) return;
    this.audio.srcObject = stream;
    this.applySpeaker();
    Promise.resolve()
      .then(() => this.audio.play())
      .catch(() => {});
  }

  hearActive() {
    const call = this.calls.find((c) => c.status === 'active' && !c.held);
    if (call) this.hear(call);
    else this.audio.srcObject = null;
  }

  async holdOthers(except) {
    for (const other of [...this.calls]) {
      if (other !== except && other.status === 'active' && !other.held) {
        await this.setHold(other.id, true);
      }
    }
  }

  trackSession(call) {
    call.session.stateChange.addListener((state) => {
      if (state === SessionState.Established) {
        call.status = 'active';
        call.answeredAt = Date.now();
        call.endReason = 'answered';
        call.micTrack = this.audioSender(call)?.track ?? null;
        this.applyMic(call);
        this.hear(call);
        this.reportCalls();
      } else if (state === SessionState.Terminated) {
        // sip.js ends an outgoing session before it hands the final answer to the request
        // delegate; wait for that so the end reason and text are known when the end is reported.
        if (call.direction === 'out') queueMicrotask(() => this.ended(call));
        else this.ended(call);
      }
    });
  }

  ended(call) {
    call.status = 'ended';
    if (!call.endReason) call.endReason = call.direction === 'in' ? 'missed' : 'cancelled';
    const index = this.calls.indexOf(call);
    if (index >= 0) this.calls.splice(index, 1);
    if (call.conference) this.rebuildConference();
    this.reportCalls();
    this.events.onCallEnded?.(call);
    if (!this.conf) this.hearActive();
  }

  onInvite(ua, invitation) {
    if (ua !== this.ua) {
      invitation.reject({ statusCode: 480 }).catch(() => {});
      return;
    }
    const identity = invitation.remoteIdentity;
    const call = this.newRecord(
      'in',
      identity?.uri?.user ?? '',
      identity?.displayName ?? '',
      invitation,
    );
    this.calls.push(call);
    this.trackSession(call);
    this.reportCalls();
    this.events.onIncoming?.(call);
  }

  async dial(target, name = '') {
    if (!this.ua) throw new Error('Not connected.');
    const uri = makeTarget(target, this.domain);
    if (!uri) throw new Error('Invalid number.');
    await this.holdOthers(null);
    const inviter = new Inviter(this.ua, uri, {
      earlyMedia: true,
      sessionDescriptionHandlerOptions: { constraints: this.constraints() },
    });
    const call = this.newRecord('out', uri.user || String(target), name ?? '', inviter);
    this.calls.push(call);
    this.trackSession(call);
    this.reportCalls();
    await inviter.invite({
      requestDelegate: {
        onProgress: (response) => {
          if (response?.message?.body && call.status === 'calling') {
            call.status = 'early';
            this.hear(call);
            this.reportCalls();
          }
        },
        onReject: (response) => {
          const message = response?.message;
          const code = message?.statusCode ?? 0;
          if (call.endReason !== 'cancelled') {
            call.endReason = code === 486 || code === 603 ? 'rejected' : 'failed';
          }
          call.endDetail = describeSipFailure(code, message?.reasonPhrase ?? '', reasonCause(message));
        },
      },
    });
  }

  remotePartyId() {
    const name = String(this.displayName ?? '').replace(/["\\\r\n]/g, '');
    return `Remote-Party-ID: "${name}" <sip:${this.extension}@${this.domain}>;party=called;screen=yes;privacy=off`;
  }

  async answer(id) {
    const call =
      id === undefined || id === null
        ? this.calls.find((c) => c.status === 'ringing-in')
        : this.find(id);
    if (!call || !(call.session instanceof Invitation)) return;
    await this.holdOthers(call);
    await call.session.accept({
      sessionDescriptionHandlerOptions: { constraints: this.constraints() },
      extraHeaders: [this.remotePartyId()],
    });
  }

  async hangup(id) {
    const call = this.find(id);
    const session = call.session;
    const state = session.state;
    if (session instanceof Invitation && state === SessionState.Initial) {
      call.endReason = 'rejected';
      await session.reject({ statusCode: 486 });
    } else if (
      session instanceof Inviter &&
      (state === SessionState.Initial || state === SessionState.Establishing)
    ) {
      call.endReason = 'cancelled';
      await session.cancel();
    } else if (state === SessionState.Established) {
      await session.bye();
    }
  }

  async hangupAll() {
    for (const call of [...this.calls]) {
      try {
        await this.hangup(call.id);
      } catch {
        // each call on its own
      }
    }
  }

  async setHold(id, hold) {
    const call = this.find(id);
    if (call.status !== 'active' || call.held === hold) return;
    if (call.conference) throw new Error('End the conference before holding a call.');
    if (!hold) await this.holdOthers(call);
    await this.reinvite(call, hold);
    if (hold) this.hearActive();
    else this.hear(call);
  }

  // Offers the call's audio sendonly (hold) or sendrecv (resume); `held` follows the far end's
  // acceptance.
  async reinvite(call, hold) {
    const session = call.session;
    const previous = session.sessionDescriptionHandlerOptionsReInvite;
    session.sessionDescriptionHandlerOptionsReInvite = { ...previous, hold };
    const refused = hold ? 'The PBX refused to hold the call.' : 'The PBX refused to resume the call.';
    try {
      await new Promise((resolve, reject) => {
        Promise.resolve()
          .then(() =>
            session.invite({
              requestDelegate: {
                onAccept: () => resolve(),
                onReject: () => reject(new Error(refused)),
              },
            }),
          )
          .catch(reject);
      });
    } catch (error) {
      // Later re-INVITEs from the far end must be answered with the hold state that holds.
      session.sessionDescriptionHandlerOptionsReInvite = previous;
      throw error;
    }
    call.held = hold;
    this.applyMic(call);
    this.reportCalls();
  }

  setMute(id, mute) {
    const call = this.find(id);
    if (call.conference && this.conf) {
      // The whole conference hears the user through one gain; every member shows the same state.
      this.conf.micGain.gain.value = mute ? 0 : 1;
      for (const member of this.calls) if (member.conference) member.muted = Boolean(mute);
      this.reportCalls();
      return;
    }
    call.muted = Boolean(mute);
    this.applyMic(call);
    this.reportCalls();
  }

  async transfer(id, target) {
    const call = this.find(id);
    if (call.conference) throw new Error('End the conference before transferring.');
    const uri = makeTarget(String(target ?? '').trim(), this.domain);
    if (!uri) throw new Error('Invalid transfer number.');
    const session = call.session;
    await session.refer(uri, {
      requestDelegate: {
        onAccept: () => {
          Promise.resolve()
            .then(() => session.bye())
            .catch(() => {});
        },
      },
    });
  }

  sendDtmf(id, tones) {
    const call = this.find(id);
    const session = call.session;
    let sent = false;
    try {
      sent = Boolean(session.sessionDescriptionHandler?.sendDtmf(tones));
    } catch {
      sent = false;
    }
    if (sent || session.state !== SessionState.Established) return;
    Promise.resolve()
      .then(() =>
        session.info({
          requestOptions: {
            body: {
              contentDisposition: 'render',
              contentType: 'application/dtmf-relay',
              content: `Signal=${tones}\r\nDuration=160`,
            },
          },
        }),
      )
      .catch(() => {});
  }

  // ---- conference ----------------------------------------------------------------------------

  canMerge() {
    return !this.conf && this.calls.filter((c) => c.status === 'active').length >= 2;
  }

  async merge() {
    const members = this.calls.filter((c) => c.status === 'active');
    if (members.length < 2) throw new Error('You need two connected calls to merge.');
    for (const call of members) {
      if (call.held) await this.reinvite(call, false);
    }
    for (const call of members) call.conference = true;
    this.buildConference();
    this.reportCalls();
  }

  // Mixes the conference in the page: each member is sent the user's microphone and every other
  // member's voice, never its own; the user hears all members.
  buildConference() {
    this.teardownConference(false);
    const members = this.calls.filter((c) => c.conference && c.status === 'active');
    const mic = members.map((c) => c.micTrack).find((t) => t && t.readyState === 'live');
    if (members.length < 2 || !mic) return;

    const ctx = new AudioContext();
    const micGain = ctx.createGain();
    micGain.gain.value = members.some((c) => c.muted) ? 0 : 1;
    mic.enabled = true;
    ctx.createMediaStreamSource(new MediaStream([mic])).connect(micGain);

    const sinks = [];
    const sources = new Map();
    for (const call of members) {
      const stream = call.session?.sessionDescriptionHandler?.remoteMediaStream;
      if (!stream) continue;
      // Chromium feeds a remote WebRTC stream into Web Audio only while a media element plays it.
      const sink = new Audio();
      sink.muted = true;
      sink.srcObject = stream;
      Promise.resolve()
        .then(() => sink.play())
        .catch(() => {});
      sinks.push(sink);
      sources.set(call.id, ctx.createMediaStreamSource(stream));
    }

    for (const call of members) {
      const destination = ctx.createMediaStreamDestination();
      micGain.connect(destination);
      for (const [id, source] of sources) if (id !== call.id) source.connect(destination);
      const sender = this.audioSender(call);
      if (sender) {
        Promise.resolve()
          .then(() => sender.replaceTrack(destination.stream.getAudioTracks()[0]))
          .catch(() => {});
      }
    }

    const mine = ctx.createMediaStreamDestination();
    for (const source of sources.values()) source.connect(mine);
    this.audio.srcObject = mine.stream;
    this.applySpeaker();
    Promise.resolve()
      .then(() => this.audio.play())
      .catch(() => {});
    Promise.resolve()
      .then(() => ctx.resume())
      .catch(() => {});
    this.conf = { ctx, micGain, sinks };
  }

  // After a member's call ended: two or more left keep a fresh mix, a last one talks directly.
  rebuildConference() {
    const remaining = this.calls.filter((c) => c.conference && c.status === 'active');
    if (remaining.length >= 2) {
      this.buildConference();
      return;
    }
    for (const call of remaining) call.conference = false;
    this.teardownConference(true);
  }

  teardownConference(restore) {
    const conf = this.conf;
    if (!conf) return;
    for (const sink of conf.sinks) sink.srcObject = null;
    Promise.resolve()
      .then(() => conf.ctx.close())
      .catch(() => {});
    this.conf = null;
    if (!restore) return;
    for (const call of this.calls) {
      if (!call.micTrack || call.status !== 'active') continue;
      // A held call stays silent towards its far end, as everywhere else.
      this.applyMic(call);
      const sender = this.audioSender(call);
      const track = call.micTrack;
      if (sender) {
        Promise.resolve()
          .then(() => sender.replaceTrack(track))
          .catch(() => {});
      }
    }
    this.hearActive();
  }

  recordingTracks() {
    const calls = this.calls.filter((c) => c.status === 'active' && (c.conference || !c.held));
    const tracks = [];
    const mic = calls.map((c) => c.micTrack).find((t) => t);
    if (mic) tracks.push(mic);
    for (const call of calls) {
      const stream = call.session?.sessionDescriptionHandler?.remoteMediaStream;
      if (stream) tracks.push(...stream.getAudioTracks());
    }
    return tracks;
  }
}
