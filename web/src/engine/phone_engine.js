// The page's SIP telephone, as the page sees it: the calls (WebRTC audio) and their control,
// on top of the link to the PBX, the subscriptions and the conference mix.
import { Invitation, Inviter, RequestPendingError, SessionState } from 'sip.js';
import { sessionStats } from './call_stats.js';
import { ConferenceMix } from './conference.js';
import { Connection, stopStep } from './connection.js';
import { describeSipFailure, makeTarget, reasonCause, telephoneEventsFit, unquoteDisplayName } from './sip_texts.js';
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

// Tells `seen` when a 2xx without a session description answers the re-INVITE, before the library
// ends the call for it (that is a refusal, not an end the user caused).
function watchForNoAnswer(request, seen) {
  const inner = request?.delegate;
  if (!inner?.onAccept) return;
  request.delegate = {
    ...inner,
    onAccept: (response) => {
      if (!response?.message?.body) seen();
      return inner.onAccept(response);
    },
  };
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

// The directions of a call's transceivers, to be put back if its offer is rolled back.
function directionsOf(session) {
  const pc = session.sessionDescriptionHandler?.peerConnection;
  if (typeof pc?.getTransceivers !== 'function') return [];
  return pc.getTransceivers().map((transceiver) => [transceiver, transceiver.direction]);
}

// The web session description handler of sip.js cannot roll back the offer of a refused
// re-INVITE, which leaves the peer connection in "have-local-offer" and makes every later hold of
// the call fail; the offer is rolled back here. A rollback alone does not bring the call back as
// it was: the transceivers keep the direction the offer gave them, and Chromium keeps the
// receiving side as the offer set it, so after a refused hold the far end's audio still arrives
// but is no longer played. The directions are put back, and an offer made of them is applied and
// rolled back in turn: applying it sets the receiving side as the call had it; nothing is sent.
async function rollBackOffer(session, directions) {
  const pc = session.sessionDescriptionHandler?.peerConnection;
  if (pc?.signalingState !== 'have-local-offer') return;
  try {
    await pc.setLocalDescription({ type: 'rollback' });
    for (const [transceiver, direction] of directions) {
      if (transceiver.direction !== direction && transceiver.direction !== 'stopped') transceiver.direction = direction;
    }
    if (pc.signalingState !== 'stable' || typeof pc.createOffer !== 'function') return;
    await pc.setLocalDescription(await pc.createOffer());
    await pc.setLocalDescription({ type: 'rollback' });
  } catch (error) {
    // the next re-INVITE reports what is wrong
    console.warn('[phone] rolling back a refused offer failed:', error);
  }
}

// A re-INVITE that ended without changing the call because the call itself ended (hung up,
// transferred, or ended by the far end) while it waited: nothing to tell the user.
class CallEndedError extends Error {}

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
    // Hold and resume of all calls go one re-INVITE at a time, the way the user asked last:
    // `focus` is the call they last chose to talk to (resumed, answered or dialled) and every other
    // active call is to be held; `wants` holds per call what is asked of it (see `side`).
    this.focus = null;
    this.focusSeq = 0;
    this.wants = new WeakMap();
    this.holdWaiters = [];
    this.holdRunning = false;
    this.holdCall = null;
    // The calls a merge is resuming side by side, or null.
    this.merging = null;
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

  // The engine's own state of a call: `held`, the hold state asked of it (undefined until asked);
  // `reoffer`, its state is to be offered again; `farBusy`, a promise while a re-INVITE of the far
  // end is being answered; `answering`, the answer under way.
  side(call) {
    let side = this.wants.get(call);
    if (!side) {
      side = { held: undefined, reoffer: false, farBusy: null, answering: null };
      this.wants.set(call, side);
    }
    return side;
  }

  trackSession(call) {
    this.watchFarReinvites(call);
    refuseReferrals(call.session);
    call.session.stateChange.addListener((state) => {
      if (state === SessionState.Established) {
        call.status = 'active';
        call.answeredAt = Date.now();
        call.endReason = 'answered';
        call.micTrack = this.audioSender(call)?.track ?? null;
        // A call the user chose another one over while it was set up is held once it is up.
        const side = this.side(call);
        const other = this.focus && this.focus !== call && this.calls.includes(this.focus);
        if (other) {
          side.held = true;
        } else {
          this.focus = call;
          side.held = false;
        }
        this.applyMic(call);
        this.hear(call);
        this.reportCalls();
        if (other) this.kickHolds();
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
    if (this.focus === call) this.focus = null;
    this.settleWaiters();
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
      unquoteDisplayName(identity?.displayName ?? ''),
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
    const seq = this.claimFocus(null);
    await this.holdOthers(null);
    const inviter = new Inviter(this.ua, uri, {
      earlyMedia: true,
      sessionDescriptionHandlerOptions: { constraints: this.constraints() },
    });
    const call = this.newRecord('out', uri.user || String(target), name ?? '', inviter);
    // Unless the user chose another call meanwhile, this one is talked to once it is answered.
    if (this.focusSeq === seq) this.focus = call;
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
    const side = this.side(call);
    // A second click while the call is being answered is the same answer.
    if (side.answering) return side.answering;
    if (call.status !== 'ringing-in') return;
    side.answering = this.answerCall(call).catch((error) => {
      side.answering = null;
      throw error;
    });
    return side.answering;
  }

  async answerCall(call) {
    this.claimFocus(call);
    await this.holdOthers(call);
    // The caller may have given up meanwhile.
    if (call.status !== 'ringing-in' || call.session.state !== SessionState.Initial) return;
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
    if (call.status !== 'active') return;
    if (call.conference) {
      if (hold) throw new Error('End the conference before holding a call.');
      return;
    }
    if (hold) {
      if (this.focus === call) this.focus = null;
      this.side(call).held = true;
    } else {
      this.claimFocus(call);
    }
    await this.settleHold(call, hold);
  }

  // Makes `call` (null while a call is being dialled) the one the user talks to: every other active
  // call is to be held. Fails, changing nothing, when one of them is in the conference. Gives a
  // number that a later claim changes.
  claimFocus(call) {
    const others = this.calls.filter((c) => c !== call && c.status === 'active');
    if (others.some((c) => c.conference)) throw new Error('End the conference before holding a call.');
    this.focus = call;
    this.focusSeq += 1;
    if (call) this.side(call).held = false;
    for (const other of others) this.side(other).held = true;
    this.kickHolds();
    return this.focusSeq;
  }

  // Waits until the other active calls are held (those a later click resumes excepted).
  async holdOthers(except) {
    const others = this.calls.filter((c) => c !== except && c.status === 'active');
    await Promise.all(others.map((other) => this.settleHold(other, true)));
  }

  // Resolves once `call` has the hold state `hold`, or a later click asked otherwise, or the call
  // ended; fails with the refusal of the re-INVITE that was to give it that state.
  settleHold(call, hold) {
    return new Promise((resolve, reject) => {
      this.holdWaiters.push({ call, hold, resolve, reject });
      this.settleWaiters();
      this.kickHolds();
    });
  }

  settleWaiters() {
    this.holdWaiters = this.holdWaiters.filter((waiter) => {
      const { call, hold } = waiter;
      // The re-INVITE under way decides: it may still be refused.
      if (this.holdCall === call) return true;
      const done = call.status !== 'active' || this.side(call).held !== hold || call.held === hold;
      if (done) waiter.resolve();
      return !done;
    });
  }

  failWaiters(call, hold, error) {
    this.holdWaiters = this.holdWaiters.filter((waiter) => {
      if (waiter.call !== call || waiter.hold !== hold) return true;
      waiter.reject(error);
      return false;
    });
  }

  kickHolds() {
    if (this.holdRunning) return;
    this.holdRunning = true;
    Promise.resolve()
      .then(() => this.runHolds())
      .catch((error) => console.warn('[phone] hold:', error))
      .finally(() => {
        this.holdRunning = false;
        this.holdCall = null;
        this.settleWaiters();
        // Asked while the last step was finishing.
        if (this.nextHoldStep()) this.kickHolds();
      });
  }

  // One re-INVITE at a time over all calls: first every call that is to be held, then the one to
  // be resumed, so that at most one call is off hold at any moment.
  async runHolds() {
    for (let step; (step = this.nextHoldStep()); ) {
      this.holdCall = step.call;
      await this.holdStep(step.call, step.hold);
      this.holdCall = null;
      this.settleWaiters();
    }
  }

  nextHoldStep() {
    const live = this.calls.filter((c) => c.status === 'active');
    const toHold = live.find((c) => !c.conference && this.side(c).held === true && !c.held);
    if (toHold) return { call: toHold, hold: true };
    const again = live.find((c) => this.side(c).reoffer);
    if (again) return { call: again, hold: again.held };
    const toResume = live.find((c) => this.side(c).held === false && c.held);
    if (!toResume) return null;
    const merging = this.merging;
    const blocked = live.some((c) => c !== toResume && !c.held && !(merging?.has(c) && merging.has(toResume)));
    return blocked ? null : { call: toResume, hold: false };
  }

  async holdStep(call, hold) {
    const side = this.side(call);
    // The far end's own re-INVITE is answered first; what was asked is judged after it.
    while (side.farBusy) await side.farBusy;
    if (call.status !== 'active') return;
    if (side.held !== hold && !(side.reoffer && call.held === hold)) return;
    side.reoffer = false;
    try {
      await this.sendReinvite(call, hold);
    } catch (error) {
      if (error instanceof CallEndedError) return;
      // The call keeps the state it has.
      side.held = call.held;
      this.failWaiters(call, hold, error);
      if (hold) {
        // Still talking to this call, so no other may be resumed.
        this.focus = call;
        for (const other of this.calls) {
          if (other === call || this.side(other).held !== false || !other.held) continue;
          this.side(other).held = true;
          this.failWaiters(other, false, error);
        }
      } else if (this.focus === call) {
        this.focus = null;
      }
      return;
    }
    if (this.conf) return;
    if (hold) this.hearActive();
    else this.hear(call);
  }

  // Keeps the call's `farBusy` promise while a re-INVITE of the far end is being answered, until
  // its ACK or refusal: a re-INVITE of ours sent meanwhile would meet the far end's offer in the
  // peer connection (RFC 3261 §14.1 has the engine wait).
  watchFarReinvites(call) {
    const session = call.session;
    if (typeof session.onInviteRequest !== 'function') return;
    const side = this.side(call);
    const inviteRequest = session.onInviteRequest.bind(session);
    const ackRequest = typeof session.onAckRequest === 'function' ? session.onAckRequest.bind(session) : null;
    let finish = null;
    let limit = null;
    const done = () => {
      clearTimeout(limit);
      side.farBusy = null;
      const f = finish;
      finish = null;
      f?.();
    };
    session.onInviteRequest = (request) => {
      if (session.state === SessionState.Established && !finish) {
        side.farBusy = new Promise((resolve) => (finish = resolve));
        // An ACK that never comes must not keep the user's clicks waiting for ever.
        limit = setTimeout(done, reinviteLimitMs);
        const reject = request.reject?.bind(request);
        if (reject) {
          request.reject = (options) => {
            try {
              return reject(options);
            } finally {
              done();
            }
          };
        }
      }
      try {
        return inviteRequest(request);
      } catch (error) {
        done();
        throw error;
      }
    };
    if (ackRequest) {
      session.onAckRequest = (request) => {
        const result = ackRequest(request);
        Promise.resolve(result).finally(done);
        return result;
      };
    }
    session.stateChange.addListener((state) => {
      if (state === SessionState.Terminated) done();
    });
  }

  // Offers the call's audio sendonly (hold) or sendrecv (resume); `held` follows the far end's
  // acceptance. Any final answer but a 2xx with SDP is a refusal: sip.js leaves a 3xx unheard
  // (and the re-INVITE pending for ever), and ends the session by itself on a 2xx without SDP.
  async sendReinvite(call, hold) {
    const session = call.session;
    const previous = session.sessionDescriptionHandlerOptionsReInvite;
    session.sessionDescriptionHandlerOptionsReInvite = { ...previous, hold };
    const refused = hold ? 'The PBX refused to hold the call.' : 'The PBX refused to resume the call.';
    const directions = directionsOf(session);
    let unwatch = () => {};
    let limit = null;
    let over = false;
    // A 2xx without a session description: the library ends the call, and the hold was refused.
    let noAnswer = false;
    try {
      await new Promise((resolve, reject) => {
        const onState = (state) => {
          if (state === SessionState.Terminated) reject(noAnswer ? new Error(refused) : new CallEndedError());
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
            watchForNoAnswer(request, () => (noAnswer = true));
            if (over) return;
            // The far end took the offer after all: it is offered again as the call now stands.
            const reoffer = () => {
              this.side(call).reoffer = true;
              this.kickHolds();
            };
            limit = setTimeout(() => giveUpReinvite(request, reoffer), reinviteLimitMs);
          })
          .catch(reject);
      });
    } catch (error) {
      // Later re-INVITEs from the far end must be answered with the hold state that holds.
      session.sessionDescriptionHandlerOptionsReInvite = previous;
      // A re-INVITE the library did not send because another one is pending made no offer; the
      // one in the peer connection is the pending one's.
      if (!(error instanceof RequestPendingError)) await rollBackOffer(session, directions);
      if (error instanceof CallEndedError || (call.status === 'ended' && !noAnswer)) throw new CallEndedError();
      // The library's or the browser's own words are for the console, not for the user.
      if (error?.message !== refused) console.warn('[phone] re-INVITE not sent:', error);
      throw new Error(refused);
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
    // Held ones are resumed side by side; one whose re-INVITE is unanswered is judged by its answer.
    const talking = this.focus;
    this.merging = new Set(members);
    for (const call of members) this.side(call).held = false;
    try {
      await Promise.all(members.map((call) => this.settleHold(call, false)));
    } catch (error) {
      // Nobody is marked, and one call at most stays off hold: the one talked to before.
      const keep = members.includes(talking) && talking.status === 'active' ? talking : null;
      this.focus = keep;
      for (const call of members) if (call !== keep) this.side(call).held = true;
      throw error;
    } finally {
      this.merging = null;
      this.kickHolds();
    }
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
