// What the far end sends out of turn, and what the phone does not take. sip.js leaves calls that
// cannot be ended when a BYE comes with the answer to the phone's INVITE or no answer follows a
// CANCEL, sends a BYE for an ended call when a BYE came in place of the ACK, and accepts video and
// SIP MESSAGE that nobody sees. The guards here sit on sip.js's sessions and its core; sip.js itself
// is left as it is.
import { Inviter, SessionState } from 'sip.js';
import { AllowedMethods } from 'sip.js/lib/core/user-agent-core/allowed-methods.js';

// SIP's transaction limit, 64 times T1 (RFC 3261 section 17).
export const transactionLimitMs = 32_000;

// Texts go through the phone service, not SIP. sip.js answers a MESSAGE 200 and drops it, so the
// sender believes it arrived; without MESSAGE among the methods it knows, it answers 405 with an
// Allow that leaves MESSAGE out, as every other Allow it sends then does.
export function refuseMessages() {
  const at = AllowedMethods.indexOf('MESSAGE');
  if (at >= 0) AllowedMethods.splice(at, 1);
}

// Refuses every stream of an offer but audio the way RFC 3264 section 6 has it, with port 0, and
// takes the refused streams out of BUNDLE groups (a group may not hold a refused stream).
export function refuseNonAudio(sdp) {
  const eol = sdp.includes('\r\n') ? '\r\n' : '\n';
  const lines = sdp.split(eol);
  const refusedMids = new Set();
  let audio = true;
  for (const [i, line] of lines.entries()) {
    const media = /^m=(\S+) (\d+)(?:\/\d+)?( .*)?$/.exec(line);
    if (media) {
      audio = media[1] === 'audio';
      if (!audio) lines[i] = `m=${media[1]} 0${media[3] ?? ''}`;
    } else if (!audio && line.startsWith('a=mid:')) {
      refusedMids.add(line.slice('a=mid:'.length).trim());
    }
  }
  const kept = lines.flatMap((line) => {
    if (!line.startsWith('a=group:BUNDLE')) return [line];
    const mids = line.slice('a=group:BUNDLE'.length).trim().split(/\s+/).filter((mid) => mid && !refusedMids.has(mid));
    return mids.length > 0 ? [`a=group:BUNDLE ${mids.join(' ')}`] : [];
  });
  return kept.join(eol);
}

// A session description modifier of sip.js. The phone asks for audio only; taking a far end's
// video would make it stream what nobody sees (and through the relay in tunnel mode). The offer is
// changed before the browser sees it, so the browser's answer refuses those streams too. The
// phone's own offers hold audio only, so nothing in them changes.
export function audioOnly(description) {
  if (description?.type !== 'offer' || typeof description.sdp !== 'string') return Promise.resolve(description);
  const sdp = refuseNonAudio(description.sdp);
  // Chromium 102 gives its own offers as RTCSessionDescription objects, whose fields a copy by
  // spreading would lose.
  return Promise.resolve(sdp === description.sdp ? description : { type: description.type, sdp });
}

// Ends an outgoing call that the far end left without a final answer. A 2xx that still comes is
// acknowledged and its dialog ended with a BYE; any other final answer is the INVITE transaction's
// business (it sends the ACK for it by itself).
function endLocally(inviter) {
  const request = inviter.outgoingInviteRequest;
  if (request) {
    request.delegate = {
      onAccept: (response) => {
        try {
          response.ack();
          response.session.bye();
        } catch (error) {
          console.warn('[phone] ending a late answer failed:', error);
        }
      },
    };
  }
  if (inviter.state !== SessionState.Terminated && typeof inviter.stateTransition === 'function') {
    inviter.stateTransition(SessionState.Terminated);
  }
}

// RFC 3261 section 9.1: with no final answer to the INVITE 64*T1 after the CANCEL, the INVITE is
// taken as cancelled. sip.js would wait until the PBX's own timer answers, minutes later.
export function limitCancel(inviter) {
  if (inviter.state === SessionState.Terminated) return;
  const limit = setTimeout(() => endLocally(inviter), transactionLimitMs);
  inviter.stateChange.addListener((state) => {
    if (state === SessionState.Terminated) clearTimeout(limit);
  });
}

// The BYEs held for each outgoing call being set up (see holdByesDuringSetUp).
const heldByes = new WeakMap();
const guardedCores = new WeakSet();

// True when the far end of the dialog that `session` has just established hung up while it was
// being set up: its BYE is answered, and the call ended, right after the call is established.
export function farEndLeft(session) {
  const tag = session.dialog?.remoteTag;
  return Boolean(tag) && (heldByes.get(session) ?? []).some((bye) => bye.fromTag === tag);
}

// Holds each BYE that reaches the phone while the outgoing call it ends is being set up, and hands
// it to sip.js once the call is established, where sip.js answers it and ends the call. sip.js
// would drop a BYE that comes while the 200 is being applied (no answer, and a call that cannot be
// ended), and would take one that comes before the 200 on the early dialog and then leave the 200
// without an ACK. Whichever comes first, the 200 is acknowledged and the BYE answered. A call that
// is not established after all gets the BYE answered as it ends, or 64*T1 after the BYE, when it is
// ended here.
export function holdByesDuringSetUp(ua) {
  const core = ua?.userAgentCore;
  if (!core?.receiveIncomingRequestFromTransport || guardedCores.has(core)) return;
  guardedCores.add(core);
  const receive = core.receiveIncomingRequestFromTransport.bind(core);

  const settingUp = (message) => {
    if (message.method !== 'BYE' || !message.toTag) return null;
    // An outgoing session's id is the Call-ID and its From tag, which a BYE to it has as its To tag.
    const session = ua._sessions?.[message.callId + message.toTag];
    if (!(session instanceof Inviter)) return null;
    return session.state === SessionState.Initial || session.state === SessionState.Establishing ? session : null;
  };

  const hold = (inviter, message) => {
    let list = heldByes.get(inviter);
    if (!list) {
      list = [];
      heldByes.set(inviter, list);
      const answerAll = () => {
        for (const bye of list.splice(0)) core.replyStateless(bye, { statusCode: 200 });
      };
      const limit = setTimeout(() => {
        answerAll();
        endLocally(inviter);
      }, transactionLimitMs);
      inviter.stateChange.addListener((state) => {
        if (state === SessionState.Established) {
          clearTimeout(limit);
          // After sip.js has finished establishing (its ACK is out). A BYE of another dialog (a
          // forked INVITE) gets the library's 481.
          queueMicrotask(() => {
            for (const bye of list.splice(0)) receive(bye);
          });
        } else if (state === SessionState.Terminated) {
          clearTimeout(limit);
          answerAll();
        }
      });
    }
    // A retransmission is held once; the transaction of the first answers the next.
    if (!list.some((bye) => bye.viaBranch === message.viaBranch)) list.push(message);
  };

  core.receiveIncomingRequestFromTransport = (message) => {
    const inviter = settingUp(message);
    if (inviter) hold(inviter, message);
    else receive(message);
  };
}

// A BYE in place of the ACK to the phone's 200 shows that the far end has the 200. sip.js ends the
// call at once but keeps waiting for the ACK, and when that wait runs out (64*T1) sends a BYE for
// the ended dialog; the wait is over here instead.
export function byeStandsForAck(invitation) {
  if (typeof invitation.onByeRequest !== 'function') return;
  const onBye = invitation.onByeRequest.bind(invitation);
  invitation.onByeRequest = (request) => {
    const dialog = invitation.dialog;
    if (dialog?.ackWait) dialog.ackWait = false;
    return onBye(request);
  };
}
