// The requests the phone may have in flight, either way, when its link to the PBX is replaced, and
// what becomes of each once it is signed in on the new link. The PBX sends the answer to a request
// (and a far end's ACK) over the connection the request came or went on; once that connection is
// gone, nothing comes back for it on the new one, so nothing may wait for it.
import { Core, Inviter, SessionState } from 'sip.js';
import { limitCancel } from './far_end_turns.js';

// Why a call that was being set up when the link went is over.
export const linkLostText = 'Connection to the PBX lost';

// Every request in flight on a link that is gone: who sent it, in what state, and what the phone
// does about it once signed in on the new link.
export const inFlight = [
  { request: 'INVITE', from: 'phone', state: 'ringing', outcome: 'cancelled on the new link; the call ends failed, "Connection to the PBX lost"' },
  { request: 'INVITE', from: 'far end', state: 'ringing', outcome: 'kept: the answer goes out on the new link' },
  { request: 'INVITE', from: 'far end', state: 'answered, no ACK', outcome: 'kept: the ACK is not waited for once the far end shows it has the call' },
  { request: 're-INVITE', from: 'phone', state: 'unanswered', outcome: 'over: acknowledged (its 2xx went to the gone link) and sent again at once on the new link with what the user asks' },
  { request: 're-INVITE', from: 'phone', state: 'not sent, no link', outcome: 'sent once signed in on the new link with what the user asks by then' },
  { request: 're-INVITE', from: 'far end', state: 'answered, no ACK', outcome: 'over: its ACK is not waited for' },
  { request: 'REFER', from: 'phone', state: 'unanswered', outcome: 'over as if timed out: the transfer fails, the call goes on' },
  { request: 'BYE', from: 'phone', state: 'unanswered', outcome: 'sent again on the new link' },
  { request: 'CANCEL', from: 'phone', state: 'unanswered', outcome: 'sent again on the new link' },
  { request: 'INFO', from: 'phone', state: 'unanswered', outcome: 'over as if timed out (a digit is not sent twice)' },
  { request: 'BYE, INFO, REFER, NOTIFY', from: 'far end', state: 'answered', outcome: 'nothing waits; each shows that the far end has the call' },
  { request: 'MESSAGE', from: 'far end', state: 'answered', outcome: 'nothing waits: refused at once (the phone sends none)' },
];

// What is done, by request, with one of the phone's own requests sent on a link that is gone.
// INVITEs are told apart by the dialog they belong to.
const outcomes = {
  INVITE: (uac, calls) => (uac.message.toTag ? reinviteOver(uac, calls) : endRinging(uac, calls)),
  BYE: sendAgain,
  CANCEL: sendAgain,
  REFER: timedOut,
  INFO: timedOut,
};

// As SIP's transaction limit would end it: the library hears a 408 of its own.
function timedOut(uac) {
  const transaction = uac.transaction;
  if (typeof transaction.timerF === 'function') transaction.timerF();
  else uac.onRequestTimeout();
}

// The same request once more, on the new link; the old transaction is over first, as it shares the
// new one's name (a CANCEL keeps its INVITE's branch).
function sendAgain(uac) {
  const core = uac.core;
  timedOut(uac);
  try {
    core.request(uac.message, {});
  } catch (error) {
    console.warn(`[phone] ${uac.message.method} not sent again:`, error);
  }
}

// Whether the request has had no final answer yet (an INVITE's transaction stays on a while after
// its 2xx, to take that answer's copies).
function unanswered(uac) {
  const state = uac.transaction?.state;
  const { Calling, Trying, Proceeding } = Core.TransactionState;
  return state === undefined || state === Calling || state === Trying || state === Proceeding;
}

// The phone's re-INVITE is given up at once; the call model sends the offer again.
function reinviteOver(uac, calls) {
  const call = calls.onLink.find((c) => c.session?.dialog === uac.dialog);
  if (call) calls.reinviteGone(call);
  else timedOut(uac);
}

// A call the phone is placing can no longer be answered: the far end's answer would go to the
// link that is gone. It ends on both sides at once: the far end stops ringing.
function endRinging(uac, calls) {
  const call = calls.onLink.find(
    (c) => (c.status === 'calling' || c.status === 'early') && c.session instanceof Inviter && c.session.outgoingInviteRequest === uac,
  );
  if (call) calls.endLost(call);
}

export class LinkRequests {
  // model: the call model (`calls`, `side`, `ended`, `kickHolds`).
  constructor(model) {
    this.model = model;
    // The requests of either side that were under way when a later link came up.
    this.earlier = new WeakSet();
    this.settled = new WeakSet();
    // What waits for the next sign-in.
    this.waiting = new Set();
  }

  // Resolves once the phone is signed in on a link (at once when it is now), or `call` is over.
  whenSignedIn(call, link) {
    if (link.registered && link.ua?.isConnected()) return Promise.resolve();
    return new Promise((resolve) => {
      const session = call.session;
      const onEnd = (state) => {
        if (state === SessionState.Terminated) done();
      };
      const done = () => {
        this.waiting.delete(done);
        session?.stateChange?.removeListener(onEnd);
        resolve();
      };
      this.waiting.add(done);
      session?.stateChange?.addListener(onEnd);
    });
  }

  // The transport has connected: whatever is under way now went on an earlier link.
  connected(ua) {
    const core = ua?.userAgentCore;
    if (!core) return;
    for (const uac of core.userAgentClients?.values() ?? []) this.earlier.add(uac);
    for (const uas of core.userAgentServers?.values() ?? []) this.earlier.add(uas);
  }

  // Signed in on the new link: each request of an earlier link is settled, once.
  signedIn(ua) {
    const core = ua?.userAgentCore;
    if (!core) return;
    const calls = {
      onLink: this.model.calls,
      endLost: (call) => this.endLost(call),
      reinviteGone: (call) => this.reinviteGone(call),
    };
    for (const uac of [...(core.userAgentClients?.values() ?? [])]) {
      if (!this.earlier.has(uac) || this.settled.has(uac) || !unanswered(uac)) continue;
      this.settled.add(uac);
      const outcome = outcomes[uac.message?.method];
      try {
        outcome?.(uac, calls);
      } catch (error) {
        console.warn(`[phone] ${uac.message?.method} of the lost link:`, error);
      }
    }
    // A re-INVITE of the far end's that the phone answered there: its ACK went to that link.
    for (const call of this.model.calls) {
      const dialog = call.session?.dialog;
      const uas = dialog?.reinviteUserAgentServer;
      if (!uas || !this.earlier.has(uas)) continue;
      dialog.reinviteUserAgentServer = undefined;
      this.model.side(call).farAnswered?.();
    }
    for (const done of [...this.waiting]) done();
  }

  endLost(call) {
    const session = call.session;
    call.endReason = 'failed';
    call.endDetail = linkLostText;
    this.model.side(call).hungUp = true;
    Promise.resolve()
      .then(() => session.cancel())
      .then(() => limitCancel(session))
      .catch((error) => console.warn('[phone] cancelling a call of the lost link:', error));
    this.model.ended(call);
  }

  reinviteGone(call) {
    const giveUp = this.model.side(call).giveUpOwn;
    if (giveUp) giveUp(true);
  }
}

// The far end of an answered call shows that it has the answer: by any request of its own in the
// call, or by taking the phone's re-INVITE. The ACK it sent may have gone to a link that is gone,
// and the library, waiting for it, would end the call 32 s after the answer.
export function ackShown(call, side) {
  const dialog = call.session?.dialog;
  if (dialog?.ackWait) dialog.ackWait = false;
  side.acked?.();
}

// Keeps the call's `unacked` promise from its INVITE until the far end's ACK, anything that shows
// the far end has the answer, or the call's end.
export function watchAck(call, side) {
  const session = call.session;
  if (typeof session.onAckRequest !== 'function') return;
  let done;
  side.unacked = new Promise((resolve) => (done = resolve));
  side.acked = () => {
    side.unacked = null;
    done();
  };
  const onAck = session.onAckRequest.bind(session);
  session.onAckRequest = (request) => {
    side.acked();
    return onAck(request);
  };
  for (const name of ['onByeRequest', 'onInfoRequest', 'onInviteRequest', 'onMessageRequest', 'onNotifyRequest', 'onReferRequest']) {
    if (typeof session[name] !== 'function') continue;
    const inner = session[name].bind(session);
    session[name] = (request) => {
      if (session.state === SessionState.Established) ackShown(call, side);
      return inner(request);
    };
  }
  session.stateChange.addListener((state) => {
    if (state === SessionState.Terminated) side.acked();
  });
}

// A re-INVITE given up because the link it went on is gone, or not sent for want of a link: over
// now, and sent again once the phone is signed in on a link.
export class LinkGoneError extends Error {}
