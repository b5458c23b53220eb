// The line-state (BLF) subscriptions of watched numbers and the voicemail subscription of the
// user's own extension, on the link's current user agent.
import { Subscriber, SubscriptionState } from 'sip.js';
import { DialogSet, makeTarget, parseMessageSummary } from './sip_texts.js';

const DIALOG_EXPIRES = 600;
const MWI_EXPIRES = 3600;
export const blfRetryDelay = 30_000;
export const mwiRetryDelay = 30_000;

// A subscriber that is no longer wanted; it reports nothing more, and its end is nobody's concern.
function disposeQuietly(sub) {
  Promise.resolve()
    .then(() => sub.dispose())
    .catch(() => {});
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
          const body = notification.request.body;
          if (!body || this.subs.get(number) !== sub) return;
          const state = dialogs.update(body);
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

  subscribeMwi(extension) {
    const ua = this.link.ua;
    if (!ua || !extension) return;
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
    // A refused refresh ends the subscription, and the mailbox's later NOTIFYs would only get 481:
    // subscribe again a little later, unless a connect has done so meanwhile.
    sub.stateChange.addListener((state) => {
      if (state !== SubscriptionState.Terminated) return;
      if (this.mwi !== sub || this.link.stopping) return;
      this.mwi = null;
      setTimeout(() => {
        if (this.link.ua === ua && !this.mwi && !this.link.stopping && ua.isConnected()) {
          this.subscribeMwi(extension);
        }
      }, mwiRetryDelay);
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
    const mwi = this.mwi;
    this.mwi = null;
    if (mwi) await mwi.dispose();
  }
}
