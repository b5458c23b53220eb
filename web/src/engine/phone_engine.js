// The page's SIP telephone, as the page sees it: the calls (WebRTC audio) and their control,
// on top of the link to the PBX, the subscriptions and the conference mix.
import { Invitation, Inviter, RequestPendingError, SessionState } from 'sip.js';
import { sessionStats } from './call_stats.js';
import { ConferenceMix } from './conference.js';
import { Connection, stopStep } from './connection.js';
import { describeSipFailure, makeTarget, reasonCause, telephoneEventsFit } from './sip_texts.js';
import { Subscriptions } from './subscriptions.js';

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

// A re-INVITE answered with a redirection goes the way of a refusal: sip.js rolls its offer back,
// ends the pending state and tells the request delegate. `request` is what Session.invite gives.
function redirectAsRefusal(request) {
  const inner = request?.delegate;
  if (!inner?.onReject) return;
  request.delegate = { ...inner, onRedirect: (response) => inner.onReject(response) };
}

// How long the engine's own re-INVITE waits for its final answer: SIP's transaction limit. Once
// the PBX has answered provisionally, sip.js would wait for ever.
export const reinviteLimitMs = 32_000;

// Gives up a re-INVITE that got no final answer in time, the way sip.js gives up one that got no
// answer at all: the PBX is asked to cancel it, and the library ends it as refused with 408 (it
// rolls its offer state back, frees the dialog for the next re-INVITE and tells the delegate).
// A final answer that still comes belongs to nobody then: a 2xx is acknowledged, as it must be,
// and `onLateAccept` is told (its offer was already rolled back here); anything else is dropped.
function giveUpReinvite(request, onLateAccept) {
  try {
    request.cancel();
  } catch {
    // nothing to cancel on a transport that is gone
  }
  request.onRequestTimeout();
  let accepted = false;
  request.receiveResponse = (message) => {
    const code = message?.statusCode ?? 0;
    if (code < 200 || code >= 300) return;
    try {
      const ack = request.dialog.createOutgoingRequestMessage('ACK', { cseq: request.message.cseq });
      request.transaction.ackResponse(ack);
    } catch {
      // the far end ends the dialog if it never sees the ACK
    }
    // Retransmissions of the 2xx are acknowledged again, but reported once.
    if (!accepted) {
      accepted = true;
      onLateAccept();
    }
  };
}

// The web session description handler of sip.js cannot roll back the offer of a refused
// re-INVITE, which leaves the peer connection in "have-local-offer" and makes every later hold of
// the call fail; the offer is rolled back here.
async function rollBackOffer(session) {
  const pc = session.sessionDescriptionHandler?.peerConnection;
  if (pc?.signalingState !== 'have-local-offer') return;
  try {
    await pc.setLocalDescription({ type: 'rollback' });
  } catch {
    // the next re-INVITE reports what is wrong
  }
}

// The phone takes no transfer from the far end: without a delegate for it sip.js accepts a REFER
// and places a call to its Refer-To that the engine would never see, with the microphone on it.
// It is declined and the call goes on as it was.
function refuseReferrals(session) {
  session.delegate = {
    ...session.delegate,
    onRefer: (referral) => {
      console.info(`[phone] declined a REFER to ${referral.request?.getHeader?.('refer-to') ?? '?'}`);
      Promise.resolve()
        .then(() => referral.reject({ statusCode: 603 }))
        .catch(() => {});
    },
  };
}

export class PhoneEngine {
  // options: brandName and version make the User-Agent header.
  constructor(events, media, options = {}) {
    this.events = events ?? {};
    this.media = { micId: media?.micId ?? '', speakerId: media?.speakerId ?? '' };
    this.calls = [];
    this.extension = '';
    this.displayName = '';
    this.conf = null;
    this.audio = createAudioElement();
    // Session -> the engine's re-INVITE of that call still waiting for its answer.
    this.pendingReinvites = new Map();
    // Each start gets a number; a start overtaken by a newer one gives up after its stop.
    this.startSeq = 0;
    this.link = new Connection({
      report: (state, detail) => this.reportReg(state, detail),
      onConnected: () => {
        this.subscriptions.resubscribeAll();
        this.subscriptions.subscribeMwi(this.extension);
      },
      onInvite: (invitation) => this.onInvite(invitation),
      restart: (account, net) => this.rebuild(account, net),
      brandName: options.brandName,
      version: options.version,
    });
    this.subscriptions = new Subscriptions(this.link, {
      onBlf: (number, state) => this.events.onBlf?.(number, state),
      onVoicemail: (newCount, oldCount) => this.events.onVoicemail?.(newCount, oldCount),
    });
  }

  // The program's version for the User-Agent header of later starts.
  setVersion(version) {
    this.link.version = String(version ?? '');
  }

  get ua() {
    return this.link.ua;
  }

  get domain() {
    return this.link.domain;
  }

  // ---- reports ----------------------------------------------------------------------------

  reportReg(state, detail) {
    this.events.onRegState?.(state, detail);
  }

  reportCalls() {
    this.events.onCallsChanged?.([...this.calls]);
  }

  // ---- start and stop ---------------------------------------------------------------------

  async start(account, net) {
    const seq = ++this.startSeq;
    await this.stop();
    if (seq !== this.startSeq) return;
    this.extension = account.extension;
    this.displayName = account.displayName || account.extension;
    await this.link.open(account, net);
  }

  // A new user agent in place of one whose link stayed down: the watched lines read "unknown"
  // until the new agent's subscriptions report them again.
  async rebuild(account, net) {
    for (const number of this.subscriptions.wanted) this.events.onBlf?.(number, 'unknown');
    await this.start(account, net);
  }

  async stop() {
    this.link.halt();
    await stopStep(async () => {
      for (const call of [...this.calls]) {
        try {
          await this.hangup(call.id);
        } catch {
          // the next call still gets its turn
        }
      }
    });
    await stopStep(() => this.subscriptions.disposeLineStates());
    await stopStep(() => this.subscriptions.disposeMwi());
    await this.link.close();
    this.reportReg('offline');
  }

  checkHealth() {
    return this.link.checkHealth();
  }

  watch(numbers) {
    this.subscriptions.watch(numbers);
  }

  async stats(id) {
    const call = this.calls.find((c) => c.id === id);
    return sessionStats(call?.session);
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
    if (!audio.srcObject) return Promise.resolve();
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
    refuseReferrals(call.session);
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
    this.releaseCapture(call.micTrack);
    this.reportCalls();
    this.events.onCallEnded?.(call);
    if (!this.conf) this.hearActive();
  }

  onInvite(invitation) {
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
        onReject: (response) => this.outgoingFailed(call, response),
        // A redirection is not followed: it fails the call as any other final refusal.
        onRedirect: (response) => this.outgoingFailed(call, response),
      },
    });
  }

  // The final non-success answer of an outgoing call: its end reason and detail, set before sip.js
  // reports the session's end to the engine.
  outgoingFailed(call, response) {
    const message = response?.message;
    const code = message?.statusCode ?? 0;
    if (call.endReason !== 'cancelled') {
      call.endReason = code === 486 || code === 603 ? 'rejected' : 'failed';
    }
    call.endDetail = describeSipFailure(code, message?.reasonPhrase ?? '', reasonCause(message));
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
    // A second click while this call's re-INVITE is unanswered is judged by the answer.
    await this.reinviteSettled(call);
    if (call.status !== 'active' || call.held === hold) return;
    if (call.conference) throw new Error('End the conference before holding a call.');
    if (!hold) await this.holdOthers(call);
    await this.reinvite(call, hold);
    if (hold) this.hearActive();
    else this.hear(call);
  }

  async reinviteSettled(call) {
    for (let pending; (pending = this.pendingReinvites.get(call.session)); ) await pending.catch(() => {});
  }

  // One re-INVITE of a call at a time: a later one waits for the one in flight (whose offer is
  // still the peer connection's) and is sent only if the call still needs it. `force` re-offers
  // the state the call has.
  async reinvite(call, hold, force = false) {
    const session = call.session;
    // No await between the last look and taking the turn.
    for (let pending; (pending = this.pendingReinvites.get(session)); ) await pending.catch(() => {});
    if (call.status !== 'active' || (call.held === hold && !force)) return;
    const turn = this.sendReinvite(call, hold);
    this.pendingReinvites.set(session, turn);
    try {
      await turn;
    } finally {
      if (this.pendingReinvites.get(session) === turn) this.pendingReinvites.delete(session);
    }
  }

  // Offers the call's audio sendonly (hold) or sendrecv (resume); `held` follows the far end's
  // acceptance. Any final answer but a 2xx with SDP is a refusal: sip.js leaves a 3xx unheard
  // (and the re-INVITE pending for ever), and ends the session by itself on a 2xx without SDP.
  async sendReinvite(call, hold) {
    const session = call.session;
    const previous = session.sessionDescriptionHandlerOptionsReInvite;
    session.sessionDescriptionHandlerOptionsReInvite = { ...previous, hold };
    const refused = hold ? 'The PBX refused to hold the call.' : 'The PBX refused to resume the call.';
    let unwatch = () => {};
    let limit = null;
    let over = false;
    try {
      await new Promise((resolve, reject) => {
        const onState = (state) => {
          if (state === SessionState.Terminated) reject(new Error(refused));
        };
        session.stateChange.addListener(onState);
        unwatch = () => session.stateChange.removeListener(onState);
        Promise.resolve()
          .then(() =>
            session.invite({
              requestDelegate: {
                onAccept: () => resolve(),
                onReject: () => reject(new Error(refused)),
              },
            }),
          )
          .then((request) => {
            redirectAsRefusal(request);
            if (over) return;
            // The far end took the offer after all: it is offered again as the call now stands.
            const reoffer = () => this.reinvite(call, call.held, true).catch(() => {});
            limit = setTimeout(() => giveUpReinvite(request, reoffer), reinviteLimitMs);
          })
          .catch(reject);
      });
    } catch (error) {
      // Later re-INVITEs from the far end must be answered with the hold state that holds.
      session.sessionDescriptionHandlerOptionsReInvite = previous;
      // A re-INVITE the library did not send because another one is pending made no offer; the
      // one in the peer connection is the pending one's.
      if (!(error instanceof RequestPendingError)) await rollBackOffer(session);
      throw error;
    } finally {
      over = true;
      clearTimeout(limit);
      unwatch();
    }
    call.held = hold;
    this.applyMic(call);
    this.reportCalls();
  }

  setMute(id, mute) {
    const call = this.find(id);
    if (call.conference && this.conf) {
      // The whole conference hears the user through one gain; every member shows the same state.
      this.conf.setMuted(mute);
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
    // Telephone events at another clock than the voice's arrive broken; the INFO gets through.
    const pc = session.sessionDescriptionHandler?.peerConnection;
    const remote = pc?.currentRemoteDescription ?? pc?.remoteDescription;
    const local = pc?.currentLocalDescription ?? pc?.localDescription;
    try {
      if (telephoneEventsFit(remote?.sdp, local?.sdp) !== false) {
        sent = Boolean(session.sessionDescriptionHandler?.sendDtmf(tones));
      }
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
    // Held ones are resumed; one whose re-INVITE is unanswered is judged by its answer.
    for (const call of members) await this.reinvite(call, false);
    for (const call of members) call.conference = true;
    this.buildConference();
    this.reportCalls();
  }

  // Mixes the conference members in the page; a last member left talks directly.
  buildConference() {
    this.teardownConference(false);
    const members = this.calls.filter((c) => c.conference && c.status === 'active');
    this.conf = ConferenceMix.build(members, {
      audioSender: (call) => this.audioSender(call),
      hear: (stream) => {
        this.audio.srcObject = stream;
        this.applySpeaker();
        Promise.resolve()
          .then(() => this.audio.play())
          .catch(() => {});
      },
    });
    if (!this.conf) return;
    // Every member now sends the one microphone of the mix; the captures the others brought are
    // used by nothing and stopped, or the desktop shows the microphone in use after the calls.
    for (const call of members) {
      if (call.micTrack !== this.conf.mic) call.micTrack?.stop();
      call.micTrack = this.conf.mic;
    }
  }

  // A capture that an ended call leaves behind: sip.js stops only what the call's sender sent, which
  // in a conference is the mix, not the microphone. Stopped unless another call or the mix uses it.
  releaseCapture(track) {
    if (!track || this.conf?.mic === track || this.calls.some((c) => c.micTrack === track)) return;
    track.stop();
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
    conf.close();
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
