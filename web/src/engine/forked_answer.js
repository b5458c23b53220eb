// A call the PBX forks (a ring group, a hunt): one branch sends early media (a 183 with SDP),
// another answers. With early media on, sip.js refuses a 2xx from any branch but the early one
// ("Early media dialog does not equal confirmed dialog") and ends it with ACK and BYE, hanging up
// on the person who answered. RFC 3261 section 13.2.2.4 has the caller take a 2xx from any branch:
// here the answering branch's answer becomes the call's media description and the early media
// stops with it.
import { Core, SessionState } from 'sip.js';

// The early branch's answer made the peer connection stable, so the answering branch's answer can
// only be applied to an offer: the one sent in the INVITE is set again (the same streams, codecs
// and ICE and DTLS identity), and the branch's answer, which answers that offer, is applied to it.
// A new offer would do as well for the media, but the browser counts each offer it makes in the
// o= version of the next one: the far end would see the version of its first re-INVITE jump by two.
async function takeBranchAnswer(inviter, answer) {
  const pc = inviter.sessionDescriptionHandler?.peerConnection;
  if (!pc) throw new Error('the call has no peer connection');
  const sent = pc.currentLocalDescription ?? pc.localDescription;
  if (sent?.type !== 'offer') throw new Error('the offer of the INVITE is not in the peer connection');
  await pc.setLocalDescription({ type: 'offer', sdp: sent.sdp });
  await inviter.setAnswer(answer, {
    sessionDescriptionHandlerOptions: inviter.sessionDescriptionHandlerOptions,
    sessionDescriptionHandlerModifiers: inviter.sessionDescriptionHandlerModifiers,
  });
}

export function answerFromAnyBranch(inviter) {
  if (typeof inviter.onAccept !== 'function') return;
  const onAccept = inviter.onAccept.bind(inviter);
  let switching = false;
  inviter.onAccept = (inviteResponse) => {
    const dialog = inviteResponse.session;
    const early = inviter.earlyMediaDialog;
    if (!early || early === dialog || inviter.state !== SessionState.Establishing) return onAccept(inviteResponse);
    // A third branch answering while the second one's answer is being applied is one too many,
    // as sip.js has it for any 2xx after the first.
    if (switching) {
      inviter.ackAndBye(inviteResponse);
      return Promise.resolve();
    }
    const answer = dialog.signalingState === Core.SignalingState.Stable ? dialog.answer : undefined;
    if (!answer) return onAccept(inviteResponse);
    switching = true;
    return takeBranchAnswer(inviter, answer).then(
      () => {
        switching = false;
        // The user hung up meanwhile: the answering branch is acknowledged and left.
        if (inviter.isCanceled) {
          inviter.ackAndBye(inviteResponse);
          if (inviter.state !== SessionState.Terminated) inviter.stateTransition(SessionState.Terminated);
          return undefined;
        }
        inviter.earlyMediaDialog = dialog;
        return onAccept(inviteResponse);
      },
      (error) => {
        switching = false;
        // The answer cannot be used: sip.js acknowledges it and ends the branch with 488.
        console.warn('[phone] the answer of another branch could not be applied:', error);
        return onAccept(inviteResponse);
      },
    );
  };
}
