// What the phone does not take from a far end: sip.js accepts SIP MESSAGE that nobody sees. The
// guards here sit on sip.js's sessions and its core; sip.js itself is left as it is.
import { AllowedMethods } from 'sip.js/lib/core/user-agent-core/allowed-methods.js';

// Texts go through the phone service, not SIP. sip.js answers a MESSAGE 200 and drops it, so the
// sender believes it arrived; without MESSAGE among the methods it knows, it answers 405 with an
// Allow that leaves MESSAGE out, as every other Allow it sends then does.
export function refuseMessages() {
  const at = AllowedMethods.indexOf('MESSAGE');
  if (at >= 0) AllowedMethods.splice(at, 1);
}
