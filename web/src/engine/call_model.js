// The page's calls as the user sees them: the call list, which call is talked to and heard, hold
// and resume one re-INVITE at a time, mute, and the conference mix of merged calls.
import { ConferenceMix } from './conference.js';
import { LinkGoneError, ackShown } from './link_requests.js';
import { CallEndedError, OverlapError, sendReinvite } from './reinvite.js';

function createAudioElement() {
  if (typeof Audio === 'undefined') return { autoplay: true, srcObject: null, play: async () => {} };
  const audio = new Audio();
  audio.autoplay = true;
  return audio;
}

// How long a call offered again waits for the ACK of its answer.
export const ackWaitMs = 2_000;

export class CallModel {
  constructor(events, media) {
    this.events = events ?? {};
    this.media = { micId: media?.micId ?? '', speakerId: media?.speakerId ?? '' };
    this.calls = [];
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
  }

  reportCalls() {
    this.events.onCallsChanged?.([...this.calls]);
  }

  get list() {
    return this.calls;
  }

  setMedia(media) {
    this.media = { micId: media?.micId ?? '', speakerId: media?.speakerId ?? '' };
    this.applySpeaker();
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

  // The one place that decides who hears the user and whom the user hears, from the user's choice
  // and what the far ends agreed to. A call's `held` is what the screen shows: held by its far end,
  // or on the phone's side only. The live call is the one the screen shows talking: the first
  // active call that is not held (the conference mix instead, while one runs). Only it sends the
  // microphone, and only it is played; with no live call, the call being dialled is played for its
  // early media. Every other call's sender is disabled and its audio left unplayed.
  applyLive() {
    for (const call of this.calls) {
      if (call.status !== 'active') continue;
      const side = this.side(call);
      call.held = side.agreed || side.quiet;
    }
    const live = this.conf ? null : (this.calls.find((c) => c.status === 'active' && !c.held) ?? null);
    for (const call of this.calls) {
      // The mix sends the microphone through its own gain.
      if (this.conf && call.conference) continue;
      const track = this.micTrackOf(call);
      if (!track) continue;
      const talking =
        call.status === 'active'
          ? call === live || (call.conference && !call.held)
          : call === this.focus && call.status !== 'ended';
      track.enabled = talking && !call.muted;
    }
    if (this.conf) return;
    this.play(live ?? this.calls.find((c) => c.status === 'calling' || c.status === 'early'));
  }

  // Plays the call's remote audio, or nothing without a call or before its early media; a call
  // without a remote stream leaves the element as it is.
  play(call) {
    if (!call || call.status === 'calling') {
      this.audio.srcObject = null;
      return;
    }
    const stream = call.session?.sessionDescriptionHandler?.remoteMediaStream;
    if (!stream || this.audio.srcObject === stream) return;
    this.playStream(stream);
  }

  playStream(stream) {
    this.audio.srcObject = stream;
    this.applySpeaker();
    Promise.resolve()
      .then(() => this.audio.play())
      .catch(() => {});
  }

  // The engine's own state of a call: `held`, the hold state the user's choice asks of it
  // (undefined until asked); `agreed`, the hold state its far end last accepted; `quiet`, held on
  // the phone's side: it came up while the user had chosen another call, and it stays silent both
  // ways until it is resumed, whatever the PBX makes of its hold; `refused`, the PBX refused to hold
  // such a call, which is then not asked again; `reoffer`, its state is to be offered again;
  // `farBusy`, a promise while a re-INVITE of the far end is being answered; `ownBusy`, a promise
  // while a re-INVITE of the phone's that it gave up still waits for its final answer; `answering`, the
  // answer under way; `giveUpHold`, while the PBX has not answered the hold of a quiet call, what
  // gives that hold up; `dropHold`, the user resumed the quiet call meanwhile and the hold was
  // given up for it; `hungUp`, the user ended it before it was answered; `captures`, every
  // microphone track opened for it; `link`, the link to the PBX its far end reaches it by;
  // `refresh`, it is to be offered again as it stands, for the link it is reached by to change;
  // `unacked`, a promise while an answered call waits for the far end's ACK.
  side(call) {
    let side = this.wants.get(call);
    if (!side) {
      side = {
        held: undefined,
        agreed: false,
        quiet: false,
        refused: false,
        reoffer: false,
        farBusy: null,
        ownBusy: null,
        answering: null,
        giveUpHold: null,
        dropHold: false,
        hungUp: false,
        captures: [],
        link: 0,
        refresh: false,
        unacked: null,
      };
      this.wants.set(call, side);
    }
    return side;
  }

  // A call's session is established: it is talked to unless the user chose another call meanwhile
  // or a conference runs. Such a call is held on the phone's side from this moment (nobody hears it
  // and it hears nobody), and then asked to hold at the PBX.
  established(call) {
    call.status = 'active';
    call.answeredAt = Date.now();
    call.endReason = 'answered';
    call.micTrack = this.audioSender(call)?.track ?? null;
    const side = this.side(call);
    const other =
      (this.focus && this.focus !== call && this.calls.includes(this.focus)) ||
      this.merging !== null ||
      this.calls.some((c) => c.conference);
    if (other) {
      if (this.focus === call) this.focus = null;
      side.held = true;
      side.quiet = true;
    } else {
      this.focus = call;
      side.held = false;
    }
    this.applyLive();
    this.reportCalls();
    if (other) this.kickHolds();
  }

  ended(call) {
    // A call the user ended before its answer leaves at once; its session ends later.
    if (call.status === 'ended') return;
    call.status = 'ended';
    if (!call.endReason) call.endReason = call.direction === 'in' ? 'missed' : 'cancelled';
    const index = this.calls.indexOf(call);
    if (index >= 0) this.calls.splice(index, 1);
    if (this.focus === call) this.focus = null;
    this.settleWaiters();
    if (call.conference) this.rebuildConference();
    this.releaseCapture(call.micTrack);
    for (const track of this.side(call).captures) this.releaseCapture(track);
    this.applyLive();
    this.reportCalls();
    this.events.onCallEnded?.(call);
  }

  async setHold(id, hold) {
    const call = this.find(id);
    if (call.status !== 'active') return;
    // A member's hold state is the conference's, also while a merge is bringing it in.
    if (call.conference || this.merging?.has(call)) {
      if (hold || call.held) throw new Error('End the conference before holding a call.');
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
    if (others.some((c) => c.conference || this.merging?.has(c))) throw new Error('End the conference before holding a call.');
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
    if (!hold) this.dropQuietHold(call);
    return new Promise((resolve, reject) => {
      this.holdWaiters.push({ call, hold, resolve, reject });
      this.settleWaiters();
      this.kickHolds();
    });
  }

  // A quiet call is resumed without asking the PBX, so the hold it still waits for from the PBX is
  // given up now (cancelled and its offer rolled back, as its time limit would) instead of holding
  // the resume up; what the PBX answers to it later is taken care of by `sendReinvite`.
  dropQuietHold(call) {
    const side = this.side(call);
    if (!side.quiet || side.agreed || !side.giveUpHold) return;
    side.dropHold = true;
    side.giveUpHold();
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
      if (step.refresh) await this.refreshStep(step.call);
      else await this.holdStep(step.call, step.hold);
      this.holdCall = null;
      this.settleWaiters();
    }
  }

  nextHoldStep() {
    const live = this.calls.filter((c) => c.status === 'active');
    const toHold = live.find((c) => {
      const side = this.side(c);
      return !c.conference && side.held === true && !side.agreed && !side.refused;
    });
    if (toHold) return { call: toHold, hold: true };
    const moved = live.find((c) => this.side(c).refresh);
    if (moved) return { call: moved, refresh: true };
    // Offered again as the user last asked for it, which may be a resume still to come; as it
    // stands while another call is off hold.
    const again = live.find((c) => this.side(c).reoffer);
    if (again) return { call: again, hold: this.side(again).held === false && !this.resumeBlocked(again, live) ? false : again.held };
    const toResume = live.find((c) => this.side(c).held === false && c.held);
    if (!toResume) return null;
    return this.resumeBlocked(toResume, live) ? null : { call: toResume, hold: false };
  }

  // Whether another call than `call` is off hold (merge partners aside).
  resumeBlocked(call, live) {
    const merging = this.merging;
    return live.some((c) => c !== call && !c.held && !(merging?.has(c) && merging.has(call)));
  }

  // Whether what `holdStep` (call, hold) is to offer is still asked for.
  stillAsked(call, hold) {
    const side = this.side(call);
    return call.status === 'active' && (side.held === hold || (side.reoffer && call.held === hold));
  }

  // Waits until no re-INVITE is under way in the call's dialog: the far end's own, being answered,
  // and one of the phone's that was given up but has had no final answer yet.
  async dialogFree(side) {
    while (side.farBusy || side.ownBusy) await (side.farBusy ?? side.ownBusy);
  }

  // Resolves once the phone is signed in on a link, or the call is over (no link here).
  async linkUp() {}

  // Sends the re-INVITE; one that crossed another re-INVITE at the far end is sent once more after
  // the wait the far end named, unless what the user asks has changed by then. Resolves false when
  // it was not sent again for that reason.
  async offer(call, hold, reoffer) {
    const side = this.side(call);
    // Sent once more after the far end turned it down for a crossing; a re-INVITE the library
    // held back for one under way in the dialog goes out once that one is over.
    for (let tries = 0; ; ) {
      side.giveUpOwn = null;
      try {
        await sendReinvite(
          call,
          hold,
          // The far end took the offer after all: it is offered again as the call now stands.
          () => {
            this.side(call).reoffer = true;
            this.kickHolds();
          },
          (giveUp) => {
            side.giveUpOwn = giveUp;
            if (hold && side.quiet) side.giveUpHold = giveUp;
          },
          (over) => {
            side.ownBusy = over;
            over.then(() => {
              if (side.ownBusy === over) side.ownBusy = null;
            });
          },
        );
        ackShown(call, side);
        return true;
      } catch (error) {
        // Sent on a link that is gone, or not sent for want of one: sent again once the phone is
        // signed in on a new link, with what the user asks by then.
        if (error instanceof LinkGoneError) {
          await this.linkUp(call);
          await this.dialogFree(side);
          if (call.status !== 'active') throw new CallEndedError();
          if (!this.stillAsked(call, hold) && !(reoffer && call.held === hold)) return false;
          continue;
        }
        if (!(error instanceof OverlapError) || side.dropHold) throw error;
        if (error.local ? !side.farBusy && !side.ownBusy : tries > 0) throw error;
        if (!error.local) tries += 1;
        await new Promise((resolve) => setTimeout(resolve, error.retryMs));
        await this.dialogFree(side);
        if (call.status !== 'active') throw new CallEndedError();
        if (!this.stillAsked(call, hold) && !(reoffer && call.held === hold)) return false;
      }
    }
  }

  async holdStep(call, hold) {
    const side = this.side(call);
    // The far end's own re-INVITE is answered first; what was asked is judged after it.
    while (side.farBusy) await side.farBusy;
    if (!this.stillAsked(call, hold)) return;
    // Held on the phone's side only, its far end was never held: nothing to ask of the PBX.
    if (!hold && !side.agreed && !side.reoffer) {
      side.quiet = false;
      side.refused = false;
      this.applyLive();
      this.reportCalls();
      return;
    }
    // A re-INVITE of the phone's own that was given up is let end first.
    if (side.ownBusy) {
      await this.dialogFree(side);
      if (!this.stillAsked(call, hold)) return;
    }
    const reoffer = side.reoffer;
    side.reoffer = false;
    try {
      if (!(await this.offer(call, hold, reoffer))) return;
    } catch (error) {
      if (error instanceof CallEndedError) return;
      // Given up for the user's resume: nothing was refused that the user asked for.
      if (side.dropHold) return;
      if (hold && side.quiet) {
        // The call stays held on the phone's side and the user's chosen call stays talked to; the
        // user hears of the refusal, as nobody's click waits for this hold.
        side.refused = true;
        this.events.onHoldRefused?.(call, error.message);
        return;
      }
      // The call keeps the state it has.
      side.held = side.agreed;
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
    } finally {
      side.giveUpHold = null;
      side.dropHold = false;
    }
    side.agreed = hold;
    if (!hold) {
      side.quiet = false;
      side.refused = false;
    }
    this.applyLive();
    this.reportCalls();
  }


  // Offers the call again with the hold state its far end last agreed to: its media stay as they
  // are. A refusal changes nothing the user sees; the call goes on as it was.
  async refreshStep(call) {
    const side = this.side(call);
    // An INVITE waits for the ACK of the answer (RFC 3261 §14.1), but not for ever: a far end that
    // took the answer's target from its ringing sends that ACK to the link that is gone, and only
    // this INVITE brings it here.
    if (side.unacked) await Promise.race([side.unacked, new Promise((resolve) => setTimeout(resolve, ackWaitMs))]);
    // Nor does it cross a re-INVITE still under way in the dialog, either side's.
    await this.dialogFree(side);
    side.refresh = false;
    if (call.status !== 'active') return;
    try {
      // A clash at the far end (491, 500 with Retry-After) is retried as any offer is; one the user's
      // own hold or resume overtook in the meantime carries the new target itself.
      await this.offer(call, side.agreed, true);
    } catch (error) {
      if (!(error instanceof CallEndedError)) console.warn('[phone] the call was not offered again on the new link:', error.message);
    }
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
    this.applyLive();
    this.reportCalls();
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
    let joined;
    try {
      await Promise.all(members.map((call) => this.settleHold(call, false)));
      // Whole or nothing: every member still up is resumed, or nobody is marked.
      joined = members.filter((c) => c.status === 'active');
      if (joined.some((c) => c.held)) throw new Error('The PBX refused to resume the call.');
      if (joined.length < 2) throw new Error('You need two connected calls to merge.');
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
    for (const call of joined) call.conference = true;
    this.buildConference();
    this.applyLive();
    this.reportCalls();
  }

  // Mixes the conference members in the page; a last member left talks directly.
  buildConference() {
    this.teardownConference(false);
    const members = this.calls.filter((c) => c.conference && c.status === 'active');
    this.conf = ConferenceMix.build(members, {
      audioSender: (call) => this.audioSender(call),
      hear: (stream) => this.playStream(stream),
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

  // A microphone capture opened for the call: stopped when the call ends, or at once when it comes
  // after the end (the call was ended while its media were being set up).
  noteCapture(call, stream) {
    const tracks = typeof stream?.getTracks === 'function' ? stream.getTracks() : [];
    this.side(call).captures.push(...tracks);
    if (call.status === 'ended') for (const track of tracks) this.releaseCapture(track);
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
      const sender = this.audioSender(call);
      const track = call.micTrack;
      if (sender) {
        Promise.resolve()
          .then(() => sender.replaceTrack(track))
          .catch(() => {});
      }
    }
    // A held call stays silent towards its far end, as everywhere else.
    this.applyLive();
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
