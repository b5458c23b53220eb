// Requests inside a call: what sip.js answers 200 without taking it (an INFO body nobody reads, a
// NOTIFY of an event nobody subscribed to), and the numbering of the phone's own requests in a
// call after one of them was retried with credentials.
import { Core } from 'sip.js';

// The INFO bodies the phone takes: keypad digits. They need nothing but the answer.
export const INFO_BODIES = ['application/dtmf-relay', 'application/dtmf'];

const mediaType = (value) => String(value ?? '').split(';')[0].trim().toLowerCase();

// sip.js throws when the transaction can no longer be answered (the call ended meanwhile).
const answer = (act) => {
  Promise.resolve()
    .then(act)
    .catch(() => {});
};

// The calls in which the phone sent a REFER: their NOTIFYs of the transfer's progress are taken.
const referring = new WeakSet();

export function noteRefer(session) {
  referring.add(session);
}

// RFC 6086 wants 415 for an INFO body that nobody handles, with Accept naming those taken; RFC 6665
// wants 489 for a NOTIFY of an event that was not subscribed to. An INFO without a body is taken
// (some PBXs use it to see that the call is still there).
export function answerDialogRequests(session) {
  session.delegate = {
    ...session.delegate,
    onInfo: (info) => {
      const message = info.request;
      const taken = !message.body || INFO_BODIES.includes(mediaType(message.getHeader('content-type')));
      answer(() =>
        taken ? info.accept() : info.reject({ statusCode: 415, extraHeaders: [`Accept: ${INFO_BODIES.join(', ')}`] }),
      );
    },
    onNotify: (notification) => {
      const event = mediaType(notification.request.getHeader('event'));
      const taken = event === 'refer' && referring.has(session);
      answer(() => (taken ? notification.accept() : notification.reject({ statusCode: 489, reasonPhrase: 'Bad Event' })));
    },
  };
}

let numbering = false;

// A request in a call that was challenged (401/407) goes again with the next number, but sip.js
// moves the call's own count on only for a re-INVITE: the request after a retried REFER, BYE or
// INFO would carry the retry's number again, which a strict PBX refuses with 500. The count of the
// request's call is moved on with every retry, as it is for a re-INVITE.
export function numberRetriesInDialog() {
  if (numbering) return;
  numbering = true;
  const proto = Core.UserAgentClient.prototype;
  const guard = proto.authenticationGuard;
  proto.authenticationGuard = function (message, dialog) {
    const request = this.message;
    const own = dialog ?? (request?.toTag ? this.core?.dialogs?.get(request.callId + request.fromTag + request.toTag) : undefined);
    return guard.call(this, message, own);
  };
}
