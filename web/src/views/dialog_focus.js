// A dialog that closes gives the focus back to the control that opened it. The engine does so by
// itself only while that very element is still there and can take the focus; the lists are
// redrawn whole (line-state reports, polls), so the opener is found again by what it is, else its
// list's row, else the phone pane's fallback control. Left on the page, the focus would make the
// next Enter press the main button.
import { canTakeFocus } from '../ui.js';

// Dialog -> where its opener was: the element, and how to find its redrawn form.
const openers = new WeakMap();

// How to find `el` again after its list is redrawn: by its id, or by its tag and data attributes
// inside the nearest element with an id; and the list row it sits in.
function locatorOf(el) {
  const doc = el?.ownerDocument;
  if (!el || el === doc.body || el === doc.documentElement) return null;
  const scope = el.parentElement?.closest('[id]');
  const data = [...el.attributes]
    .filter((a) => a.name.startsWith('data-'))
    .map((a) => `[${a.name}="${CSS.escape(a.value)}"]`)
    .join('');
  const row = el.closest('li');
  const list = row?.parentElement;
  const rowData = row ? [...row.attributes].find((a) => a.name === 'data-id' || a.name === 'data-number') : null;
  return {
    el,
    selector: el.id ? `#${CSS.escape(el.id)}` : scope && data ? `#${CSS.escape(scope.id)} ${el.tagName.toLowerCase()}${data}` : null,
    list: list?.id ? list : null,
    row: rowData ? `:scope > li[${rowData.name}="${CSS.escape(rowData.value)}"]` : null,
  };
}

// Opens `dialog` as a modal dialog and notes the control that has the focus as its opener.
export function showModalFrom(dialog) {
  if (dialog.open) return;
  openers.set(dialog, locatorOf(dialog.ownerDocument.activeElement));
  dialog.showModal();
}

function giveFocusBack(dialog, fallback) {
  const doc = dialog.ownerDocument;
  const opener = openers.get(dialog);
  openers.delete(dialog);
  if (dialog.open) return;
  const active = doc.activeElement;
  // Another dialog still open keeps the focus it has; so does a control the engine gave it back to.
  if (doc.querySelector('dialog[open]')) return;
  if (active && active !== doc.body && active !== doc.documentElement && canTakeFocus(active)) return;
  const list = opener?.list;
  const candidates = [
    opener?.el,
    opener?.selector ? doc.querySelector(opener.selector) : null,
    list && opener.row ? list.querySelector(opener.row) : null,
    list?.querySelector(':scope > li[tabindex="0"]'),
  ];
  const target = candidates.find(canTakeFocus);
  if (target) target.focus();
  else fallback();
}

// fallback() puts the focus on the phone pane's fallback control.
export function installDialogFocus({ fallback }, doc = document) {
  for (const dialog of doc.querySelectorAll('dialog')) {
    dialog.addEventListener('close', () => giveFocusBack(dialog, fallback));
  }
}
