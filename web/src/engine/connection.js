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
// A link that drops packets without closing looks open until TCP gives up, many minutes later:
// the PBX is asked for an answer this often, and a link whose question stays unanswered this
// long is taken for lost.
export const probeInterval = 30_000;
export const probeTimeout = 20_000;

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
// `heard()` is told of every message that comes from the PBX.
function readSdpParts(ua, heard) {
  const core = ua.userAgentCore;
  if (!core?.receiveIncomingRequestFromTransport || !core.receiveIncomingResponseFromTransport) return;
  const receiveRequest = core.receiveIncomingRequestFromTransport.bind(core);
  core.receiveIncomingRequestFromTransport = (message) => {
    heard();
    return receiveRequest(takeSdpPart(message));
  };
  const receiveResponse = core.receiveIncomingResponseFromTransport.bind(core);
  core.receiveIncomingResponseFromTransport = (message) => {
    heard();
    return receiveResponse(takeSdpPart(message));
  };
}

export class Connection {
  // report(state, detail): registration reports. onConnected(): after each transport connect.
  // onInvite(invitation): incoming calls of the current user agent. restart(account, net): a
  // full restart of the engine, used by the rebuild.
  // onSignedIn(link): after each accepted REGISTER, with the link it was accepted on.
  constructor({ report, onConnected, onSignedIn, onInvite, restart, brandName, version }) {
    this.report = report;
    this.onConnected = onConnected;
    this.onSignedIn = onSignedIn ?? (() => {});
    this.onInvite = onInvite;
    this.restart = restart;
    this.brandName = brandName ?? 'Corvanta';
    this.version = version ?? '';
    // The expiry each REGISTER asks for; a test may ask for a shorter one.
    this.registerExpires = REGISTER_EXPIRES;
    // How often the PBX is asked and how long its answer is waited for; a test may shorten them.
    this.probeInterval = probeInterval;
    this.probeTimeout = probeTimeout;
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
    // The registerer whose REGISTER of the engine's own still waits for its answer.
    this.ownWaiting = null;
    // The REGISTER answer the library is handling at the moment: { registerer, response }.
    this.answer = null;
    this.probeTimer = null;
    // The link each registerer's last REGISTER went out on, the library's refreshes included.
    this.registerLinks = new WeakMap();
    // When the PBX last sent anything on the link in use, and whether it has ever answered an
    // OPTIONS of the current user agent.
    this.heardAt = 0;
    this.optionsAnswered = false;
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
    this.optionsAnswered = false;
    readSdpParts(ua, () => this.heard(ua));
    this.watchRegisterAnswers(ua);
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
    const registerer = new Registerer(ua, { expires: this.registerExpires });
    this.registerer = registerer;
    registerer.stateChange.addListener((state) => {
      if (registerer !== this.registerer || this.stopping) return;
      if (state !== RegistererState.Unregistered) return;
      const response = this.answer?.registerer === registerer ? this.answer.response : null;
      if (!response) {
        this.registrationExpired(ua, registerer);
        return;
      }
      // A time-out or send failure is handled once the library has heard it.
      if (transportFailed(response)) return;
      this.registered = false;
      this.report('failed', 'Registration rejected');
    });
    return registerer;
  }

  // Every REGISTER's final answer, the library's own refreshes included, passes here before the
  // registerer sees it, so that a change of its state can be told by what caused it.
  watchRegisterAnswers(ua) {
    const core = ua.userAgentCore;
    if (!core?.register) return;
    const send = core.register.bind(core);
    core.register = (request, delegate = {}) => {
      const registerer = this.registerer;
      const link = this.linkSeq;
      this.registerLinks.set(registerer, link);
      const final = (handle) => (response) => {
        if (!isLocalResponse(response?.message)) this.heard(ua);
        this.answer = { registerer, response };
        try {
          handle?.(response);
        } finally {
          this.answer = null;
        }
        this.registerAnswered(ua, registerer, link, response);
      };
      return send(request, {
        ...delegate,
        onAccept: final(delegate.onAccept),
        onRedirect: final(delegate.onRedirect),
        onReject: final(delegate.onReject),
      });
    };
  }

  // After the library has handled a REGISTER's final answer, whoever sent the REGISTER.
  registerAnswered(ua, registerer, link, response) {
    if (registerer !== this.registerer || ua !== this.ua || this.stopping) return;
    if (transportFailed(response)) {
      this.registrationLost(ua, link);
      return;
    }
    const code = response?.message?.statusCode ?? 0;
    // A refresh accepted after the registration was given up for lost.
    if (code >= 200 && code < 300 && registerer.state === RegistererState.Registered) this.accepted();
  }

  accepted() {
    this.reconnectAttempt = 0;
    if (!this.registered) {
      this.registered = true;
      this.report('registered');
    }
    this.onSignedIn(this.linkSeq);
  }

  // The PBX sent something on the link in use: the link carries.
  heard(ua) {
    if (ua === this.ua) this.heardAt = Date.now();
  }

  // The registration ran out without an answer to a refresh. On a link that is down, the PBX or
  // the path to it is gone and nothing was refused. A link that is up may simply have slept
  // through the refresh (a laptop's lid closed): it is renewed on that link, and only a REGISTER
  // that gets no answer there drops it.
  registrationExpired(ua, registerer) {
    if (!ua.isConnected()) {
      this.registrationLost(ua, this.linkSeq);
      return;
    }
    // A refresh sent on this link is still to be answered, and its answer decides.
    if (registerer.waiting && this.registerLinks.get(registerer) === this.linkSeq) return;
    this.register();
  }

  // The registration ended with no answer from the PBX (time-out, send failure, expiry): the
  // link it went out on is dropped and a new one registers. `link`: that link; a request of an
  // earlier one says nothing about the link in use.
  registrationLost(ua, link) {
    if (ua !== this.ua || this.stopping || link !== this.linkSeq) return;
    // A connected link's drop reports itself.
    if (!ua.isConnected()) {
      this.registered = false;
      this.report('connecting', 'Connection lost, reconnecting');
    }
    this.linkLost(ua, link);
  }

  // The first step of a stop: nothing reconnects or re-registers from here on.
  halt() {
    this.stopping = true;
    this.registered = false;
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    clearInterval(this.watchdog);
    this.watchdog = null;
    clearInterval(this.probeTimer);
    this.probeTimer = null;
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
    // A new link is up: an outage that follows is counted from its own start.
    this.downSince = 0;
    this.heardAt = this.lastConnectAt;
    this.startProbes(ua, this.linkSeq);
    this.register();
    this.onConnected();
  }

  onDisconnect(ua, error) {
    if (ua !== this.ua) return;
    const lost = Boolean(error) || this.dropLink;
    this.dropLink = false;
    this.registered = false;
    clearInterval(this.probeTimer);
    this.probeTimer = null;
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

  // Asks the PBX a question on the link `link` once per probe interval, while that link is in
  // use: any answer, a refusal too, shows that the link still carries; none within the probe's
  // time limit is judged by `unanswered`.
  startProbes(ua, link) {
    clearInterval(this.probeTimer);
    this.probeTimer = setInterval(() => this.probe(ua, link), this.probeInterval);
  }

  probe(ua, link) {
    if (ua !== this.ua || this.stopping || link !== this.linkSeq || !ua.isConnected()) return;
    const core = ua.userAgentCore;
    const target = UserAgent.makeURI(`sip:${this.domain}`);
    let heard = false;
    const askedAt = Date.now();
    const timer = setTimeout(() => {
      if (!heard) this.unanswered(ua, link, askedAt);
    }, this.probeTimeout);
    const hear = (response) => {
      heard = true;
      clearTimeout(timer);
      if (response && !isLocalResponse(response.message)) this.optionsAnswered = true;
    };
    const final = (response) => {
      hear(response);
      if (!transportFailed(response)) return;
      // No way to send: the link is gone. The library's own time-out is one more question left
      // unanswered.
      if ((response?.message?.statusCode ?? 0) === 503) this.linkLost(ua, link);
      else this.unanswered(ua, link, askedAt);
    };
    try {
      const message = core.makeOutgoingRequestMessage('OPTIONS', target, core.configuration.aor, target, {});
      core.request(message, { onAccept: final, onRedirect: final, onReject: final, onProgress: hear, onTrying: hear });
    } catch (error) {
      hear();
      console.warn('[phone] cannot ask the PBX:', errorString(error));
    }
  }

  // A question asked at `askedAt` on the link `link` got no answer in time. Anything else the PBX
  // sent on that link since proves it; a PBX that answers OPTIONS and is heard from no more is
  // gone. Some PBXs answer only what they route and never an OPTIONS: one that has answered none
  // is asked for a REGISTER once nothing has come from it for a question's interval and time
  // limit together, and the REGISTER's own time limit drops the link when that gets no answer
  // either.
  unanswered(ua, link, askedAt) {
    if (ua !== this.ua || this.stopping || link !== this.linkSeq || !ua.isConnected()) return;
    if (this.heardAt >= askedAt) return;
    if (this.optionsAnswered) {
      console.info('[phone] the PBX left a question unanswered, the link is lost');
      this.linkLost(ua, link);
      return;
    }
    if (Date.now() - this.heardAt < this.probeInterval + this.probeTimeout) return;
    console.info('[phone] the PBX answers no OPTIONS and has been quiet, asking it to register');
    this.register();
  }

  async register() {
    let registerer = this.registerer;
    const ua = this.ua;
    if (!registerer) return;
    if (registerer.waiting) {
      // The engine's own REGISTER of this link is still to be answered, and its answer is
      // reported.
      if (this.ownWaiting === registerer && this.registerSeq === this.linkSeq) return;
      // One sent on an earlier link, or a refresh of the library's own: the library would hold
      // it for up to 32 s and refuse another meanwhile, leaving a working link unregistered. A
      // new registerer takes over at once; the old one is let go when its wait ends, and its
      // answer concerns nobody.
      registerer.dispose().catch(() => {});
      registerer = this.newRegisterer(ua);
    }
    this.lastRegisterAttempt = Date.now();
    this.registerSeq = this.linkSeq;
    this.ownWaiting = registerer;
    const answered = () => {
      if (this.ownWaiting === registerer) this.ownWaiting = null;
      return registerer === this.registerer;
    };
    try {
      await registerer.register({
        requestDelegate: {
          onAccept: () => {
            if (answered()) this.accepted();
          },
          onRedirect: () => answered(),
          onReject: (response) => {
            // No answer at all: the link is dropped and the next one registers.
            if (!answered() || transportFailed(response)) return;
            const code = response?.message?.statusCode ?? 0;
            this.registered = false;
            if (code === 401 || code === 403) {
              this.report('failed', 'Wrong extension or password');
            } else {
              this.report('failed', `Registration failed (${code})`);
            }
          },
        },
      });
    } catch (error) {
      if (this.ownWaiting === registerer) this.ownWaiting = null;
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
