// Tab and Shift+Tab inside an open dialog go round its own controls: past the last one the engine
// would first put the focus on the page behind the dialog, where Enter presses the main button.

import { canTakeFocus } from '../ui.js';

const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex]';

function tabStops(dialog) {
  return [...dialog.querySelectorAll(FOCUSABLE)].filter((el) => el.tabIndex >= 0 && canTakeFocus(el));
}

// The dialog the user is in: the one with the focus, else the last open one (the confirmation
// box, which opens over the others, comes after them in the document).
function currentDialog(doc) {
  const inside = doc.activeElement?.closest?.('dialog[open]');
  if (inside) return inside;
  const open = doc.querySelectorAll('dialog[open]');
  return open.length > 0 ? open[open.length - 1] : null;
}

export function installDialogTabs(doc = document) {
  doc.addEventListener('keydown', (event) => {
    if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return;
    const dialog = currentDialog(doc);
    if (!dialog) return;
    const stops = tabStops(dialog);
    if (stops.length === 0) return;
    const first = stops[0];
    const last = stops[stops.length - 1];
    const active = doc.activeElement;
    const outside = !dialog.contains(active);
    if (event.shiftKey && (outside || active === first)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (outside || active === last)) {
      event.preventDefault();
      first.focus();
    }
  });
}
