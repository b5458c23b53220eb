// The status bar's update button: hidden until the native side reports a newer version, then it
// offers that version, shows the download's progress and starts the installation (after which
// the native side restarts the program).
import { nativeCommands } from '../native.js';
import { errorText, showToast } from '../ui.js';

const CONFIRM_TEXT = 'The app restarts to update, which ends your call. Update now?';

// Received of total as a whole percentage, at most 100; null when the total says nothing.
export function progressPercent(received, total) {
  if (!Number.isFinite(received) || !Number.isFinite(total) || total <= 0) return null;
  return Math.min(100, Math.round((received / total) * 100));
}

export function updateTooltip(notes) {
  return typeof notes === 'string' && notes !== '' ? `What is new: ${notes}` : 'A new version is ready to install';
}

// calls() gives the calls in progress, which an update would end.
export function createUpdateButton(button, { calls, confirm = (text) => window.confirm(text) }) {
  let report = null;
  let downloading = false;

  const offer = () => {
    button.textContent = `Update to ${report.version}`;
  };

  const onAvailable = (info) => {
    if (!info || typeof info.version !== 'string' || info.version === '') return;
    report = { version: info.version, notes: info.notes ?? null };
    button.title = updateTooltip(report.notes);
    // A report during a download keeps the download's label; the failure path shows it.
    if (!downloading) offer();
    button.hidden = false;
  };

  const onProgress = (received, total) => {
    // Events of a call that has already failed must not relabel an enabled button.
    if (!downloading) return;
    const percent = progressPercent(received, total);
    if (percent !== null) button.textContent = `Downloading ${percent}%`;
  };

  const onClick = async () => {
    if (report === null || button.disabled) return;
    if (calls().length > 0 && !confirm(CONFIRM_TEXT)) return;
    downloading = true;
    // Disabled, the button drops the focus on the page; it takes it back when it offers again,
    // unless the user has put the focus somewhere else meanwhile.
    const hadFocus = button.ownerDocument.activeElement === button;
    button.disabled = true;
    button.textContent = 'Downloading';
    try {
      await nativeCommands.installUpdate();
    } catch (error) {
      downloading = false;
      showToast(errorText(error));
      button.disabled = false;
      offer();
      const now = button.ownerDocument.activeElement;
      if (hadFocus && (now === null || now === button.ownerDocument.body || now === button)) button.focus();
    }
  };

  return { onAvailable, onProgress, onClick };
}

// Run once by start-up: subscribes to the update events and wires the button.
export async function wireUpdates(engine, doc = document) {
  const button = doc.getElementById('update-btn');
  const control = createUpdateButton(button, { calls: () => engine.list });
  button.addEventListener('click', () => {
    control.onClick();
  });
  await nativeCommands.onUpdateAvailable(control.onAvailable);
  await nativeCommands.onUpdateProgress(control.onProgress);
}
