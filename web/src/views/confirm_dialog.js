// The page's own confirmation box. The webview's built-in one would show the page's address as
// its title.
import './dialogs.css';
import { showModalFrom } from './dialog_focus.js';

const $ = (id) => document.getElementById(id);

// The answer function of the question on screen, or null.
let pending = null;

function answer(value) {
  const finish = pending;
  pending = null;
  if (!finish) return;
  const dialog = $('confirm-dialog');
  if (dialog.open) dialog.close();
  finish(value);
}

// Opens the box above whatever is open, with the focus on Cancel. Answers true for OK; Cancel,
// Escape or any other way of closing answer false. Each question is answered once.
export function confirmDialog(title, text, okLabel = 'OK') {
  // A question still open when a new one comes counts as declined.
  answer(false);
  $('cf-title').textContent = String(title ?? '');
  $('cf-text').textContent = String(text ?? '');
  $('cf-ok').textContent = String(okLabel ?? 'OK');
  return new Promise((resolve) => {
    pending = resolve;
    showModalFrom($('confirm-dialog'));
    $('cf-cancel').focus();
  });
}

export function installConfirmDialog() {
  $('cf-ok').addEventListener('click', () => answer(true));
  $('cf-cancel').addEventListener('click', () => answer(false));
  // The close event comes a task later; by then a new question may have reopened the box.
  const dialog = $('confirm-dialog');
  dialog.addEventListener('close', () => {
    if (!dialog.open) answer(false);
  });
}
