// Keyboard reach of the rows of a list that a click acts on (contacts, recent calls, texts): the
// list is one stop of Tab, at its current row; the arrow keys, Home and End move between its rows
// and Enter does what a click on the row does. A row's own buttons follow it in the Tab order
// only while it is the current row, so a long list does not take two stops of Tab per row.

// The row the user moved to in each list (arrow keys, Home, End or the pointer); until then the
// list's stop of Tab is its first row, however the list grows.
const chosenRows = new WeakMap();

function rowsOf(list, selector) {
  return [...list.querySelectorAll(`:scope > ${selector}`)];
}

// Makes `row` the list's one stop of Tab (with its buttons); every other row is reached by the
// arrow keys or the pointer.
function makeCurrent(list, selector, row) {
  for (const r of rowsOf(list, selector)) {
    // The attribute, not the property: a row without one reads -1 yet cannot take the focus.
    const index = r === row ? '0' : '-1';
    if (r.getAttribute('tabindex') !== index) r.setAttribute('tabindex', index);
    for (const button of r.querySelectorAll('button')) button.setAttribute('tabindex', index);
  }
}

// Redraws the list with `draw` and keeps its current row (found again by `keyOf`, else the first
// row) and the keyboard focus where they were: the lists are redrawn whole on every line-state
// report and poll, which would otherwise throw the focus out of the list. A list left without rows
// gives the focus it had to `whenEmpty` (a control beside the list), not to the page.
export function redrawRows(list, selector, keyOf, draw, whenEmpty = null) {
  const doc = list.ownerDocument;
  const active = doc.activeElement;
  const focused = active && active !== list && list.contains(active) ? active : null;
  // The row with the focus stays where the user is; else the row the user chose, while it exists.
  const chosen = chosenRows.get(list);
  const chosenKey = chosen && list.contains(chosen) ? keyOf(chosen) : undefined;
  const focusedRow = focused?.closest(selector);
  const key = focusedRow ? keyOf(focusedRow) : chosenKey;
  const onButton = Boolean(focused && focused.tagName === 'BUTTON');
  draw();
  const rows = rowsOf(list, selector);
  const find = (k) => (k !== undefined ? rows.find((r) => keyOf(r) === k) : undefined);
  if (chosen) {
    const again = find(chosenKey);
    if (again) chosenRows.set(list, again);
    else chosenRows.delete(list);
  }
  const kept = find(key);
  const row = kept || rows[0];
  if (!row) {
    if (focused && !list.contains(active)) whenEmpty?.focus({ preventScroll: true });
    return;
  }
  makeCurrent(list, selector, row);
  if (focused && !list.contains(active)) {
    const target = (onButton && row.querySelector('button')) || row;
    target.focus({ preventScroll: true });
  }
}

// Arrow keys, Home, End and Enter on the rows of `list` matching `selector`.
export function installRowKeys(list, selector) {
  list.addEventListener('focusin', (event) => {
    const row = event.target.closest(selector);
    if (row && row.parentElement === list) makeCurrent(list, selector, row);
  });
  list.addEventListener('pointerdown', (event) => {
    const row = event.target.closest(selector);
    if (row && row.parentElement === list) chosenRows.set(list, row);
  });
  list.addEventListener('keydown', (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const row = event.target.closest(selector);
    if (!row || row.parentElement !== list) return;
    const rows = rowsOf(list, selector);
    const at = rows.indexOf(row);
    let next;
    switch (event.key) {
      case 'ArrowDown':
        next = rows[at + 1];
        break;
      case 'ArrowUp':
        next = rows[at - 1];
        break;
      case 'Home':
        next = rows[0];
        break;
      case 'End':
        next = rows[rows.length - 1];
        break;
      case 'Enter':
        // A button in the row keeps its own Enter.
        if (event.target !== row) return;
        event.preventDefault();
        row.click();
        return;
      default:
        return;
    }
    event.preventDefault();
    if (next) {
      chosenRows.set(list, next);
      next.focus();
    }
  });
}
