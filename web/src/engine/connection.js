// The engine's link to the PBX: one sip.js user agent at a time over WebSocket, its
// registration, the health watchdog, back-off reconnection and the rebuild of a link that stays
// down too long.
import { Registerer, RegistererState, RequestPendingError, UserAgent } from 'sip.js';
import { errorString, isLocalResponse, takeSdpPart, userAgentString } from './sip_texts.js';

export const reconnectDelays = [1, 2, 4, 8, 15, 30];
export const watchdogInterval = 15_000;
export const rebuildThreshold = 45_000;
export const registerRetryInterval = 60_000;
export const startTimeout = 15_000;
export const reconnectTimeout = 10_000;
export const rebuildTimeout = 30_000;
export const stopStepTimeout = 3_000;

const REGISTER_EXPIRES = 300;
const CONTACT_HOST = '192.168.255.254';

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

// A final answer that the transport made up itself: no answer in time (408) or no way to send
// (503). The link it went out on is dead, whatever the socket says.
export function transportFailed(response) {
  const code = response?.message?.statusCode ?? 0;
  return (code === 408 || code === 503) && isLocalResponse(response?.message);
}

// Runs one step of a stop: bounded in time, and its failure is nobody's concern.
export function stopStep(fn) {
  return withTimeout(Promise.resolve().then(fn), stopStepTimeout).catch(() => {});
}

// sip.js takes only an application/sdp body as an offer or answer; a multipart INVITE from a
// gateway would be answered with an offer of our own and the call dropped after the ACK, and a
// multipart 183 or 200 to our INVITE would bring no early media, or an ACK and a BYE. The SDP
// part is put in place of the whole body before the library sees the message.
function readSdpParts(ua) {
  const core = ua.userAgentCore;
  if (!core?.receiveIncomingRequestFromTransport || !core.receiveIncomingResponseFromTransport) return;
  const receiveRequest = core.receiveIncomingRequestFromTransport.bind(core);
  core.receiveIncomingRequestFromTransport = (message) => receiveRequest(takeSdpPart(message));
  const receiveResponse = core.receiveIncomingResponseFromTransport.bind(core);
  core.receiveIncomingResponseFromTransport = (message) => receiveResponse(takeSdpPart(message));
}

export class Connection {
  // report(state, detail): registration reports. onConnected(): after each transport connect.
  // onInvite(invitation): incoming calls of the current user agent. restart(account, net): a
  // full restart of the engine, used by the rebuild.
  constructor({ report, onConnected, onInvite, restart, brandName, version }) {
    this.report = report;
    this.onConnected = onConnected;
    this.onInvite = onInvite;
    this.restart = restart;
    this.brandName = brandName ?? 'Corvanta';
    this.version = version ?? '';
    this.ua = null;
    this.registerer = null;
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
    this.watchdog = null;
    this.reconnectTimer = null;
    // Set when the engine itself drops a link it found dead, so the drop reads as a lost link.
    this.dropLink = false;
    // Counts the transport's connects: a request sent on an earlier link waits for an answer
    // that can no longer come, and its time-out says nothing about the link in use now.
    this.linkSeq = 0;
    // The link the registerer's last REGISTER went out on.
    this.registerSeq = 0;
  }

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
      userAgentString: userAgentString(this.brandName, this.version),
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

  // Builds and starts a new user agent; resolves when its first connection attempt has ended.
  async open(account, net) {
    this.stopping = false;
    this.account = account;
    this.net = net;
    this.downSince = 0;
    this.domain = net.sip_domain;

    const uri = UserAgent.makeURI(`sip:${account.extension}@${net.sip_domain}`);
    if (!uri) throw new Error('Invalid extension or SIP domain.');

    const ref = { current: null };
    const options = this.userAgentOptions(uri, account, net);
    options.delegate = {
      onInvite: (invitation) => {
        if (ref.current !== this.ua) {
          invitation.reject({ statusCode: 480 }).catch(() => {});
          return;
        }
        this.onInvite(invitation);
      },
      onConnect: () => this.onConnect(ref.current),
      onDisconnect: (error) => this.onDisconnect(ref.current, error),
    };
    const ua = new UserAgent(options);
    readSdpParts(ua);
    ref.current = ua;
    this.ua = ua;

    this.newRegisterer(ua);

    this.report('connecting');
    this.watchdog = setInterval(() => this.checkHealth(), watchdogInterval);

    try {
      await withTimeout(ua.start(), startTimeout);
    } catch {
      if (ua !== this.ua || this.stopping) return;
      this.report('connecting', 'Cannot reach the PBX, retrying');
      this.scheduleReconnect();
    }
  }

  newRegisterer(ua) {
    const registerer = new Registerer(ua, { expires: REGISTER_EXPIRES });
    this.registerer = registerer;
    registerer.stateChange.addListener((state) => {
      if (registerer !== this.registerer || this.stopping) return;
      if (state === RegistererState.Unregistered) {
        this.registered = false;
        this.report('failed', 'Registration rejected');
      }
    });
    return registerer;
  }

  // The first step of a stop: nothing reconnects or re-registers from here on.
  halt() {
    this.stopping = true;
    this.registered = false;
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    clearInterval(this.watchdog);
    this.watchdog = null;
  }

  // The last steps of a stop: unregister and stop the user agent, each bounded in time.
  async close() {
    const registerer = this.registerer;
    if (registerer) await stopStep(() => registerer.unregister());
    const ua = this.ua;
    if (ua) await stopStep(() => ua.stop());
    if (ua === this.ua) {
      this.ua = null;
      this.registerer = null;
    }
  }

  onConnect(ua) {
    if (ua !== this.ua) return;
    // The back-off starts over only once a registration is accepted: a relay or proxy that
    // accepts the socket and then drops it must not be retried every second forever.
    this.lastConnectAt = Date.now();
    this.linkSeq += 1;
    this.register();
    this.onConnected();
  }

  onDisconnect(ua, error) {
    if (ua !== this.ua) return;
    const lost = Boolean(error) || this.dropLink;
    this.dropLink = false;
    this.registered = false;
    if (lost) this.report('connecting', 'Connection lost, reconnecting');
    else this.report('connecting');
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

  // A request that the transport itself answered (timeout or send failure) means the socket
  // is dead even if it still looks open, e.g. a half-open connection after sleep. Drop it so
  // the back-off opens a fresh one. `link`: the link the request went out on; a request of an
  // earlier link says nothing about this one.
  linkLost(ua, link) {
    if (ua !== this.ua || this.stopping || link !== this.linkSeq) return;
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
    let registerer = this.registerer;
    const ua = this.ua;
    if (!registerer) return;
    if (registerer.waiting) {
      // The REGISTER of this link is still to be answered, and its answer is reported.
      if (this.registerSeq === this.linkSeq) return;
      // One sent on an earlier link: the library would hold it for 32 s and refuse another
      // meanwhile, leaving a working link unregistered. A new registerer takes over at once;
      // the old one is let go when its wait ends, and its answer concerns nobody.
      registerer.dispose().catch(() => {});
      registerer = this.newRegisterer(ua);
    }
    this.lastRegisterAttempt = Date.now();
    const link = this.linkSeq;
    this.registerSeq = link;
    try {
      await registerer.register({
        requestDelegate: {
          onAccept: () => {
            if (registerer !== this.registerer) return;
            this.reconnectAttempt = 0;
            this.registered = true;
            this.report('registered');
          },
          onReject: (response) => {
            if (registerer !== this.registerer) return;
            const code = response?.message?.statusCode ?? 0;
            this.registered = false;
            if (code === 401 || code === 403) {
              this.report('failed', 'Wrong extension or password');
            } else {
              this.report('failed', `Registration failed (${code})`);
            }
            if (transportFailed(response)) this.linkLost(ua, link);
          },
        },
      });
    } catch (error) {
      if (registerer !== this.registerer) return;
      // Another REGISTER is under way and reports its own outcome.
      if (error instanceof RequestPendingError) return;
      this.report('failed', errorString(error));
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
      this.report('connecting', 'Reconnecting');
      await withTimeout(this.restart(this.account, this.net), rebuildTimeout);
    } catch {
      // the watchdog of the new start carries on
    } finally {
      this.rebuilding = false;
      this.downSince = 0;
    }
  }
}
