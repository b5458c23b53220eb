// The line-state (BLF) subscriptions of watched numbers and the voicemail subscription of the
// user's own extension, on the link's current user agent.
import { Core, Subscriber, SubscriptionState } from 'sip.js';
import { DialogSet, makeTarget, parseMessageSummary } from './sip_texts.js';

const DIALOG_EXPIRES = 600;
const MWI_EXPIRES = 3600;
export const blfRetryDelay = 30_000;
export const mwiRetryDelay = 30_000;
export const mwiRetryLimit = 30 * 60_000;

// A subscriber that is no longer wanted; it reports nothing more, and its end is nobody's concern.
function disposeQuietly(sub) {
  Promise.resolve()
    .then(() => sub.dispose())
    .catch(() => {});
}

// Tells when the library's own refresh of a subscription is answered. The library hears only the
// acceptance; a refusal it leaves to Timer N (32 s without a NOTIFY) unless the code is one that
// ends a subscription at once. A refused refresh ends it here at once, as those codes do.
function watchRefreshes(sub, { accepted, refused }) {
  const onRefresh = sub.onRefresh?.bind(sub);
  if (!onRefresh) return;
  sub.onRefresh = (request) => {
    onRefresh(request);
    const delegate = request.delegate ?? {};
    const fail = () => {
      const dialog = request.dialog;
      if (dialog && dialog.subscriptionState !== Core.SubscriptionState.Terminated) dialog.terminate();
      refused();
    };
    request.delegate = {
      ...delegate,
      onAccept: (response) => {
        delegate.onAccept?.(response);
        accepted();
      },
      onRedirect: fail,
      onReject: fail,
    };
  };
}

// The SUBSCRIBE dialog a NOTIFY belongs to.
function subscriptionOf(request) {
  return `${request.callId ?? ''};${request.fromTag ?? ''};${request.toTag ?? ''}`;
}

export class Subscriptions {
  // link: the engine's connection (its user agent, domain and stopping flag are read at each
  // step). onBlf(number, state) and onVoicemail(new, old) report what the notifications say.
  constructor(link, { onBlf, onVoicemail }) {
    this.link = link;
    this.onBlf = onBlf;
    this.onVoicemail = onVoicemail;
    this.subs = new Map();
    this.mwi = null;
    // The re-subscribe after a refused voicemail refresh, and how many refusals came in a row.
    this.mwiRetryTimer = null;
    this.mwiRetries = 0;
    // The numbers the page wants watched; they outlive a stop, so a rebuilt user agent watches
    // them again once it connects.
    this.wanted = new Set();
  }

  watch(numbers) {
    const wanted = new Set((numbers ?? []).map((n) => String(n ?? '')).filter((n) => n !== ''));
    this.wanted = wanted;
    for (const [number, sub] of [...this.subs]) {
      if (wanted.has(number)) continue;
      this.subs.delete(number);
      disposeQuietly(sub);
    }
    for (const number of wanted) {
      if (!this.subs.has(number)) this.subscribe(number);
    }
  }

  resubscribeAll() {
    const numbers = [...new Set([...this.subs.keys(), ...this.wanted])];
    for (const sub of this.subs.values()) if (sub) disposeQuietly(sub);
    this.subs.clear();
    for (const number of numbers) this.subscribe(number);
  }

  subscribe(number) {
    const ua = this.link.ua;
    if (!ua) return;
    // Without a connection the number is only remembered; the next connect subscribes it.
    if (!ua.isConnected()) {
      this.subs.set(number, null);
      return;
    }
    const target = makeTarget(number, this.link.domain);
    if (!target) return;
    const dialogs = new DialogSet();
    const sub = new Subscriber(ua, target, 'dialog', {
      expires: DIALOG_EXPIRES,
      extraHeaders: ['Accept: application/dialog-info+xml'],
      delegate: {
        onNotify: (notification) => {
          notification.accept();
          const request = notification.request;
          const body = request.body;
          if (!body || this.subs.get(number) !== sub) return;
          const state = dialogs.update(body, undefined, subscriptionOf(request));
          if (state) this.onBlf?.(number, state);
        },
      },
    });
    sub.stateChange.addListener((state) => {
      if (state !== SubscriptionState.Terminated) return;
      if (this.subs.get(number) !== sub || this.link.stopping) return;
      this.onBlf?.(number, 'unknown');
      this.subs.delete(number);
      setTimeout(() => {
        if (this.link.ua === ua && !this.subs.has(number) && !this.link.stopping && ua.isConnected()) {
          this.subscribe(number);
        }
      }, blfRetryDelay);
    });
    this.subs.set(number, sub);
    Promise.resolve()
      .then(() => sub.subscribe())
      .catch(() => {
        if (this.subs.get(number) === sub) this.onBlf?.(number, 'unknown');
      });
  }

  // `retry` marks a subscription made again after a refused refresh; any other call (a connect)
  // starts the back-off of those retries over.
  subscribeMwi(extension, retry = false) {
    const ua = this.link.ua;
    if (!ua || !extension) return;
    clearTimeout(this.mwiRetryTimer);
    this.mwiRetryTimer = null;
    if (!retry) this.mwiRetries = 0;
    if (this.mwi) disposeQuietly(this.mwi);
    this.mwi = null;
    const target = makeTarget(extension, this.link.domain);
    if (!target) return;
    const sub = new Subscriber(ua, target, 'message-summary', {
      expires: MWI_EXPIRES,
      delegate: {
        onNotify: (notification) => {
          notification.accept();
          if (this.mwi !== sub) return;
          const { newMessages, oldMessages } = parseMessageSummary(notification.request.body ?? '');
          this.onVoicemail?.(newMessages, oldMessages);
        },
      },
    });
    // A terminated subscription is left until the next connect, except when the mailbox refuses
    // the refresh of one it had accepted: its later NOTIFYs would only get 481, so it is made
    // again, later after each refusal in a row.
    watchRefreshes(sub, {
      accepted: () => {
        if (this.mwi === sub) this.mwiRetries = 0;
      },
      refused: () => {
        if (this.mwi !== sub || this.link.stopping) return;
        const delay = Math.min(mwiRetryDelay * 2 ** this.mwiRetries, mwiRetryLimit);
        this.mwiRetries += 1;
        this.mwiRetryTimer = setTimeout(() => {
          this.mwiRetryTimer = null;
          if (this.link.ua === ua && this.mwi === sub && !this.link.stopping && ua.isConnected()) {
            this.subscribeMwi(extension, true);
          }
        }, delay);
      },
    });
    this.mwi = sub;
    Promise.resolve()
      .then(() => sub.subscribe())
      .catch(() => {});
  }

  // The stop of the engine ends every subscription without reporting them: the line states
  // first, then the voicemail subscription (two steps, each bounded by the caller).
  async disposeLineStates() {
    for (const sub of [...this.subs.values()]) {
      try {
        await sub?.dispose();
      } catch {
        // nothing to keep
      }
    }
    this.subs.clear();
  }

  async disposeMwi() {
    clearTimeout(this.mwiRetryTimer);
    this.mwiRetryTimer = null;
    const mwi = this.mwi;
    this.mwi = null;
    if (mwi) await mwi.dispose();
  }
}
