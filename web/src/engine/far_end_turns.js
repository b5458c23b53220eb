// What the far end leaves undone, and what the phone does not take from it. sip.js leaves a call
// that cannot be ended when no answer follows a CANCEL, and accepts video and SIP MESSAGE that
// nobody sees. The guards here sit on sip.js's sessions and its core; sip.js itself is left as it
// is.
import { SessionState } from 'sip.js';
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
  return Promise.resolve({ ...description, sdp: refuseNonAudio(description.sdp) });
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
