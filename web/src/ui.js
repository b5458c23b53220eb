// Page-wide helpers for showing texts: the toast, error texts and HTML escaping.
import './ui.css';

const TOAST_MS = 3500;
let toastTimer = null;

// Shows the text in the toast for 3.5 s; a newer toast replaces it and restarts the time.
export function showToast(text) {
  const el = document.getElementById('toast');
  if (!el) return;
  el.textContent = text;
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.hidden = true;
    toastTimer = null;
  }, TOAST_MS);
}

// Native commands fail with a plain text; engine operations with Error objects.
export function errorText(error) {
  if (error instanceof Error) return error.message;
  return String(error);
}

const HTML_ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// For every name, number or text from outside that goes into markup or an attribute value.
export function escapeHtml(text) {
  return String(text ?? '').replace(/[&<>"']/g, (c) => HTML_ENTITIES[c]);
}

// Runs a user's action; a failure shows its text in the toast.
export async function runGuarded(action) {
  try {
    await action();
  } catch (error) {
    showToast(errorText(error));
  }
}

// Whether the keyboard focus can go to `el`: in the document, enabled and shown.
export function canTakeFocus(el) {
  return (
    Boolean(el) && el.isConnected && !el.disabled && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden'
  );
}
