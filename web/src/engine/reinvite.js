// The engine's own re-INVITEs for hold and resume, and the far end's re-INVITEs they must not
// cross: what sip.js leaves undone there (refusals by redirection or a 2xx without an answer, a
// final answer that never comes, the offer of a refused re-INVITE) is done here.
import { Core, RequestPendingError, SessionState } from 'sip.js';
import { LinkGoneError } from './link_requests.js';
import { isLocalResponse } from './sip_texts.js';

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
// `onFinal` is told of the first final answer: the transaction is over then.
function giveUpReinvite(request, onLateAccept, onFinal) {
  try {
    request.cancel();
  } catch {
    // nothing to cancel on a transport that is gone
  }
  request.onRequestTimeout();
  let accepted = false;
  request.receiveResponse = (message) => {
    const code = message?.statusCode ?? 0;
    if (code >= 200) onFinal();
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

// A far end that took the re-INVITE sent its 2xx to the link that is gone, and waits for the ACK:
// it refuses every later re-INVITE meanwhile and may end the call for want of it. The ACK goes out
// on the new link; a far end that did not take the re-INVITE has nothing to match it with.
function ackLost(request) {
  try {
    const ack = request.dialog.createOutgoingRequestMessage('ACK', { cseq: request.message.cseq });
    request.transaction.ackResponse(ack);
  } catch (error) {
    console.warn('[phone] ACK of a re-INVITE of the lost link not sent:', error);
  }
}

// Whether the re-INVITE has had no final answer yet (its transaction still calling or proceeding).
function stillPending(request) {
  const state = request?.transaction?.state;
  return state === undefined || state === Core.TransactionState.Calling || state === Core.TransactionState.Proceeding;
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
export class CallEndedError extends Error {}

// A re-INVITE the far end turned down only because it crossed another one (RFC 3261 section 14):
// 491, or 500 with a Retry-After. It is to be sent again `retryMs` later. `local`: the library
// did not send it, for a re-INVITE under way in the dialog; the far end turned nothing down.
export class OverlapError extends Error {
  constructor(message, retryMs, local = false) {
    super(message);
    this.retryMs = retryMs;
    this.local = local;
  }
}

// How long to wait before sending again a re-INVITE answered `response`, or null when the answer
// is a refusal. A 500 names its wait in Retry-After (seconds, at most SIP's transaction limit
// here); a 491 names none, and the owner of the Call-ID waits 2.1 to 4 s, the other side up to 2 s.
export function overlapRetryMs(response, ownsCallId) {
  const message = response?.message;
  const code = message?.statusCode;
  if (code === 491) return Math.round(ownsCallId ? 2100 + Math.random() * 1900 : Math.random() * 2000);
  if (code !== 500) return null;
  const seconds = /^\s*(\d+)/.exec(String(message?.getHeader?.('retry-after') ?? ''))?.[1];
  if (seconds === undefined) return null;
  const ms = Number(seconds) * 1000;
  return ms <= reinviteLimitMs ? ms : null;
}

// The sessions whose own re-INVITE is being made, each with a promise that resolves once that
// re-INVITE is on the wire, or was not sent and its offer is rolled back. Meanwhile the offer is
// in the peer connection, and the library sends nothing while another re-INVITE is under way.
const offering = new WeakMap();

// The library's words when it does not send a re-INVITE because one of either side is under way
// in the dialog: a clash like a 491, not a refusal by anyone.
const dialogBusy = /ongoing re-INVITE (client|server) transaction/;

// Keeps the call's `farBusy` promise while a re-INVITE of the far end is being answered, until
// its ACK or refusal: a re-INVITE of ours sent meanwhile would meet the far end's offer in the
// peer connection (RFC 3261 §14.1 has the engine wait). One that comes while the phone is still
// making its own offer (nothing on the wire yet) is answered once that offer is let go: the
// library then does not send the phone's re-INVITE, which goes out after the far end's instead.
// Answered at once, against the half-made offer, it could only be refused (488).
export function watchFarReinvites(call, side) {
  const session = call.session;
  if (typeof session.onInviteRequest !== 'function') return;
  const inviteRequest = session.onInviteRequest.bind(session);
  const ackRequest = typeof session.onAckRequest === 'function' ? session.onAckRequest.bind(session) : null;
  let finish = null;
  let limit = null;
  const done = () => {
    clearTimeout(limit);
    side.farAnswered = null;
    side.farBusy = null;
    const f = finish;
    finish = null;
    f?.();
  };
  session.onInviteRequest = (request) => {
    if (session.state === SessionState.Established && !finish) {
      side.farBusy = new Promise((resolve) => (finish = resolve));
      side.farAnswered = done;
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
    const answer = () => {
      try {
        return inviteRequest(request);
      } catch (error) {
        done();
        throw error;
      }
    };
    const ownOffer = offering.get(session);
    if (!ownOffer) return answer();
    ownOffer.then(answer).catch((error) => console.warn('[phone] re-INVITE of the far end not answered:', error));
    return undefined;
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

// Offers the call's audio sendonly (hold) or sendrecv (resume); resolves once the far end accepted.
// Any final answer but a 2xx with SDP is a refusal: sip.js leaves a 3xx unheard (and the
// re-INVITE pending for ever), and ends the session by itself on a 2xx without SDP; an answer
// for a re-INVITE that crossed another fails with OverlapError. A 2xx that comes after the engine
// gave the re-INVITE up calls `onLateAccept`. Once the re-INVITE is out, `onPending` gets a
// function that gives it up at once, as its time limit would; it is of no effect once a final
// answer came. A re-INVITE given up before its time limit is still the far end's business until
// its final answer or that limit: `onGivenUp` gets a promise that resolves then, and no other
// re-INVITE of the call is to go out before it (the far end would answer it 500 or 491). Given
// up with `true`, its link is gone, and it fails with LinkGoneError at once; so does one the
// library could not send for want of a link.
export async function sendReinvite(call, hold, onLateAccept, onPending = () => {}, onGivenUp = () => {}) {
  const session = call.session;
  const previous = session.sessionDescriptionHandlerOptionsReInvite;
  session.sessionDescriptionHandlerOptionsReInvite = { ...previous, hold };
  const refused = hold ? 'The PBX refused to hold the call.' : 'The PBX refused to resume the call.';
  const directions = directionsOf(session);
  // Until this re-INVITE is on the wire, or was not sent and its offer is rolled back.
  let release;
  const offered = new Promise((resolve) => (release = resolve));
  const letGo = () => {
    if (offering.get(session) === offered) offering.delete(session);
    release();
  };
  let unwatch = () => {};
  let limit = null;
  let over = false;
  let linkGone = false;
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
        .then(() => {
          offering.set(session, offered);
          return session.invite({
            requestDelegate: {
              onAccept: () => resolve(),
              onReject: (response) => {
                // The library could not send it: there is no link now. It waits for the next one.
                if (response?.message?.statusCode === 503 && isLocalResponse(response.message)) linkGone = true;
                const retryMs = overlapRetryMs(response, call.direction === 'out');
                reject(retryMs === null ? new Error(refused) : new OverlapError(refused, retryMs));
              },
            },
          });
        })
        .then((request) => {
          letGo();
          redirectAsRefusal(request);
          watchForNoAnswer(request, () => (noAnswer = true));
          if (over) return;
          const sentAt = Date.now();
          // `gone`: the link it went on is gone, and with it any answer: it is over now.
          const giveUp = (gone = false) => {
            if (over || !stillPending(request)) return;
            over = true;
            linkGone = gone;
            clearTimeout(limit);
            let finished;
            const transactionOver = new Promise((resolveOver) => (finished = resolveOver));
            // Given up by its time limit, it is over now.
            const left = gone ? 0 : sentAt + reinviteLimitMs - Date.now();
            const rest = left > 0 ? setTimeout(finished, left) : null;
            if (!rest) finished();
            const onEnd = (state) => {
              if (state === SessionState.Terminated) finished();
            };
            session.stateChange.addListener(onEnd);
            transactionOver.then(() => {
              clearTimeout(rest);
              session.stateChange.removeListener(onEnd);
            });
            giveUpReinvite(request, onLateAccept, finished);
            if (gone) ackLost(request);
            onGivenUp(transactionOver);
          };
          limit = setTimeout(giveUp, reinviteLimitMs);
          onPending(giveUp);
        })
        .catch(reject);
    });
  } catch (error) {
    // Later re-INVITEs from the far end must be answered with the hold state that holds.
    session.sessionDescriptionHandlerOptionsReInvite = previous;
    // A re-INVITE the library did not send because another one is pending made no offer; the
    // one in the peer connection is the pending one's.
    if (!(error instanceof RequestPendingError)) await rollBackOffer(session, directions);
    letGo();
    if (error instanceof CallEndedError || (call.status === 'ended' && !noAnswer)) throw new CallEndedError();
    if (error instanceof OverlapError) throw error;
    if (linkGone) throw new LinkGoneError(refused);
    // Not sent for a re-INVITE under way in the dialog: sent again once that one is over.
    if (dialogBusy.test(error?.message ?? '')) throw new OverlapError(refused, 0, true);
    // The library's or the browser's own words are for the console, not for the user.
    if (error?.message !== refused) console.warn('[phone] re-INVITE not sent:', error);
    throw new Error(refused);
  } finally {
    letGo();
    over = true;
    clearTimeout(limit);
    unwatch();
  }
}
