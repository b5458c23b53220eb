// Tab and Shift+Tab go round the page's own controls, or those of the open dialog: past the last
// one the engine would put the focus on the page itself (or, behind a dialog, on the page behind
// it), where nothing is seen focused and Enter presses the main button.

import { canTakeFocus } from '../ui.js';

const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex]';

function tabStops(scope) {
  return [...scope.querySelectorAll(FOCUSABLE)].filter((el) => el.tabIndex >= 0 && canTakeFocus(el));
}

// The dialog the user is in: the one with the focus, else the last open one (the confirmation
// box, which opens over the others, comes after them in the document).
function currentDialog(doc) {
  const inside = doc.activeElement?.closest?.('dialog[open]');
  if (inside) return inside;
  const open = doc.querySelectorAll('dialog[open]');
  return open.length > 0 ? open[open.length - 1] : null;
}

const follows = (el, ref) => Boolean(ref.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING);

export function installTabCycle(doc = document) {
  doc.addEventListener('keydown', (event) => {
    if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return;
    const dialog = currentDialog(doc);
    const stops = tabStops(dialog ?? doc.body);
    if (stops.length === 0) return;
    const first = stops[0];
    const last = stops[stops.length - 1];
    const active = doc.activeElement;
    if (dialog) {
      const outside = !dialog.contains(active);
      if (event.shiftKey && (outside || active === first)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (outside || active === last)) {
        event.preventDefault();
        first.focus();
      }
      return;
    }
    // From the page itself the engine's own order holds. From a control with no stop left after
    // it (or before it) the focus goes round; that control may be out of the order itself (a list
    // row the arrows moved to, a keypad key).
    if (!active || active === doc.body || active === doc.documentElement) return;
    if (event.shiftKey && !stops.some((el) => follows(active, el))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && !stops.some((el) => follows(el, active))) {
      event.preventDefault();
      first.focus();
    }
  });
}
