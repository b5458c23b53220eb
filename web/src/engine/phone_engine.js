// The page's SIP telephone, as the page sees it: the calls (WebRTC audio) and their control,
// on top of the link to the PBX, the subscriptions and the conference mix.
import { Invitation, Inviter, SessionState } from 'sip.js';
import { CallModel } from './call_model.js';
import { sessionStats } from './call_stats.js';
import { Connection, stopStep, transportFailed } from './connection.js';
import { answerDialogRequests, noteRefer, numberRetriesInDialog } from './dialog_requests.js';
import { audioOnly, byeStandsForAck, farEndLeft, holdByesDuringSetUp, limitCancel, refuseMessages } from './far_end_turns.js';
import { answerFromAnyBranch } from './forked_answer.js';
import { LinkRequests, watchAck } from './link_requests.js';
import { watchFarReinvites } from './reinvite.js';
import { describeSipFailure, makeTarget, reasonCause, telephoneEventsFit, unquoteDisplayName } from './sip_texts.js';
import { Subscriptions } from './subscriptions.js';

export { reinviteLimitMs } from './reinvite.js';

function randomId() {
  if (globalThis.crypto?.randomUUID) return globalThis.crypto.randomUUID();
  return 'xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx'.replace(/[xy]/g, (c) => {
    const r = (Math.random() * 16) | 0;
    return (c === 'x' ? r : (r & 0x3) | 0x8).toString(16);
  });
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

// Hands every microphone capture that sip.js opens for the session to `noted`, for each session
// description handler it makes (those of forked early answers too). sip.js stops only what a
// sender sends when the call ends, so a capture that arrives after an early end stays open.
function noteCaptures(session, noted) {
  const inner = session.delegate?.onSessionDescriptionHandler;
  session.delegate = {
    ...session.delegate,
    onSessionDescriptionHandler: (handler, provisional) => {
      const make = handler?.mediaStreamFactory;
      if (typeof make === 'function') {
        handler.mediaStreamFactory = (...args) =>
          make(...args).then((stream) => {
            noted(stream);
            return stream;
          });
      }
      inner?.(handler, provisional);
    },
  };
}

export class PhoneEngine extends CallModel {
  // options: brandName and version make the User-Agent header.
  constructor(events, media, options = {}) {
    super(events, media);
    refuseMessages();
    numberRetriesInDialog();
    this.extension = '';
    this.displayName = '';
    // Each start gets a number; a start overtaken by a newer one gives up after its stop.
    this.startSeq = 0;
    // What is under way when the link is replaced.
    this.inFlight = new LinkRequests(this);
    this.link = new Connection({
      report: (state, detail) => this.reportReg(state, detail),
      onConnected: () => {
        this.inFlight.connected(this.link.ua);
        this.subscriptions.resubscribeAll();
        this.subscriptions.subscribeMwi(this.extension);
      },
      onSignedIn: () => {
        this.inFlight.signedIn(this.link.ua);
        this.moveCalls();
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

  // The PBX and the far end reach a call at the link it was set up on (the PBX names that
  // connection in the Contact it passes on), which is gone once the phone has linked again: far
  // ends' requests in the call would no longer reach the phone. Once the phone is signed in on a
  // new link, each call set up on an earlier one is offered again as it stands over the new link
  // (a re-INVITE, which refreshes its target), one re-INVITE at a time with the holds.
  moveCalls() {
    if (!this.link.registered) return;
    const link = this.link.linkSeq;
    let moved = false;
    for (const call of this.calls) {
      const side = this.side(call);
      if (call.status !== 'active' || side.link === link) continue;
      side.link = link;
      side.refresh = true;
      moved = true;
    }
    if (moved) this.kickHolds();
  }

  linkUp(call) {
    return this.inFlight.whenSignedIn(call, this.link);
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

  constraints() {
    const micId = this.media.micId;
    return { audio: micId ? { deviceId: { exact: micId } } : true, video: false };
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

  trackSession(call) {
    const session = call.session;
    watchFarReinvites(call, this.side(call));
    refuseReferrals(session);
    noteCaptures(session, (stream) => this.noteCapture(call, stream));
    answerDialogRequests(session);
    session.sessionDescriptionHandlerModifiers = [...(session.sessionDescriptionHandlerModifiers ?? []), audioOnly];
    session.sessionDescriptionHandlerModifiersReInvite = [...(session.sessionDescriptionHandlerModifiersReInvite ?? []), audioOnly];
    if (session instanceof Invitation) {
      byeStandsForAck(session);
      watchAck(call, this.side(call));
    }
    session.stateChange.addListener((state) => {
      if (state === SessionState.Established && farEndLeft(session)) {
        // The far end's BYE came with its 200: the call ends as soon as it is up.
        call.status = 'active';
        call.answeredAt = Date.now();
        call.endReason = 'answered';
      } else if (state === SessionState.Established) {
        this.established(call);
        this.moveCalls();
      } else if (state === SessionState.Terminated) {
        // sip.js ends an outgoing session before it hands the final answer to the request
        // delegate; wait for that so the end reason and text are known when the end is reported.
        if (call.direction === 'out') queueMicrotask(() => this.ended(call));
        else this.ended(call);
      }
    });
  }

  onInvite(invitation) {
    const identity = invitation.remoteIdentity;
    const call = this.newRecord(
      'in',
      identity?.uri?.user ?? '',
      unquoteDisplayName(identity?.displayName ?? ''),
      invitation,
    );
    // Its ringing went out on this link, and far ends keep the target it named.
    this.side(call).link = this.link.linkSeq;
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
    answerFromAnyBranch(inviter);
    const call = this.newRecord('out', uri.user || String(target), name ?? '', inviter);
    // Unless the user chose another call meanwhile, this one is talked to once it is answered.
    if (this.focusSeq === seq) this.focus = call;
    this.calls.push(call);
    this.trackSession(call);
    this.reportCalls();
    holdByesDuringSetUp(this.ua);
    const ua = this.ua;
    const link = this.link.linkSeq;
    this.side(call).link = link;
    const sending = inviter.invite({
      requestDelegate: {
        onProgress: (response) => {
          if (response?.message?.body && call.status === 'calling') {
            call.status = 'early';
            this.applyLive();
            this.reportCalls();
          }
        },
        onReject: (response) => {
          this.outgoingFailed(call, response);
          // An INVITE that got no answer at all says what a REGISTER time-out says.
          if (transportFailed(response)) this.link.linkLost(ua, link);
        },
        // A redirection is not followed: it fails the call as any other final refusal.
        onRedirect: (response) => this.outgoingFailed(call, response),
      },
    });
    // A call the user ended before its INVITE went out simply ends: sip.js then fails the INVITE
    // with its own words about the peer connection it closed.
    await sending.catch((error) => {
      if (!this.side(call).hungUp) throw error;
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
      this.side(call).hungUp = true;
      await session.cancel();
      limitCancel(session);
      // The user asked to hang up: the call leaves the screen now, whether or not the far end
      // answers the CANCEL. What it still answers to the INVITE is handled out of sight (a 487 is
      // acknowledged, a 200 acknowledged and ended with a BYE) and changes nothing on screen.
      this.ended(call);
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

  async transfer(id, target) {
    const call = this.find(id);
    if (call.conference) throw new Error('End the conference before transferring.');
    const uri = makeTarget(String(target ?? '').trim(), this.domain);
    if (!uri) throw new Error('Invalid transfer number.');
    const session = call.session;
    noteRefer(session);
    // Done only once the PBX took the REFER; a refusal, or no final answer within SIP's transaction
    // limit (sip.js reports it as 408), leaves the call as it was. Resolves true once it is done,
    // and false once the call has ended before the PBX took it: there is nothing more to tell of
    // a transfer of a call that is over, whatever the PBX answers later.
    let onEnd = null;
    try {
      return await new Promise((resolve, reject) => {
        const refused = () => reject(new Error('The PBX refused the transfer.'));
        onEnd = (state) => {
          if (state === SessionState.Terminated) resolve(false);
        };
        session.stateChange.addListener(onEnd);
        Promise.resolve()
          .then(() =>
            session.refer(uri, {
              requestDelegate: {
                onAccept: () => {
                  // Taken after the call ended: nothing left to end.
                  if (session.state === SessionState.Terminated) return;
                  resolve(true);
                  Promise.resolve()
                    .then(() => session.bye())
                    .catch(() => {});
                },
                onReject: refused,
                onRedirect: refused,
              },
            }),
          )
          .catch(reject);
      });
    } finally {
      session.stateChange.removeListener(onEnd);
    }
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

}
