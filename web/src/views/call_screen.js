// The call screen: which call is shown, its controls, the other calls as rows, the banner for a
// call ringing in meanwhile, the main button, recent-call entries and end summaries.
import './call_screen.css';
import './dialogs.css';
import { formatDuration } from '../formats.js';
import { nativeCommands } from '../native.js';
import { page } from '../page_state.js';
import { callDisplayName, contactNameFor, renderStatus, summary } from '../status.js';
import { updateTones } from '../tones.js';
import { canTakeFocus, escapeHtml, runGuarded, showToast, errorText } from '../ui.js';

const RECENT_MAX = 300;
const SUMMARY_MS = 5000;
const SUMMARY_RENDER_MS = 5100;
// The native store names the file it moved the unreadable list to ("calls.json.bad", or
// "calls.json.bad.2" and so on when an earlier copy is kept).
export const recentKeptText = (file) => `Recent calls could not be read; the old file was kept as ${file}.`;

const $ = (id) => document.getElementById(id);

export function callStateText(call, now = Date.now()) {
  switch (call.status) {
    case 'ringing-in':
      return 'Incoming call';
    case 'calling':
      return 'Calling';
    case 'early':
      return 'Ringing';
    case 'active': {
      const seconds = call.answeredAt ? Math.floor((now - call.answeredAt) / 1000) : 0;
      return `${call.held ? 'On hold · ' : ''}${formatDuration(Math.max(0, seconds))}`;
    }
    default:
      return 'Ended';
  }
}

export function initialsOf(text) {
  const words = String(text ?? '')
    .replace(/[^\p{L}\p{N} ]/gu, '')
    .trim()
    .split(/\s+/)
    .filter(Boolean);
  if (words.length === 0) return '#';
  const pick = (w, n) => Array.from(w).slice(0, n).join('');
  if (words.length === 1) return pick(words[0], 2).toUpperCase();
  return (pick(words[0], 1) + pick(words[words.length - 1], 1)).toUpperCase();
}

export function callEndSummary(call, now = Date.now()) {
  const who = callDisplayName(call);
  switch (call.endReason) {
    case 'answered': {
      const seconds = call.answeredAt ? Math.floor((now - call.answeredAt) / 1000) : 0;
      return `Call with ${who} ended (${formatDuration(Math.max(0, seconds))})`;
    }
    case 'cancelled':
      return `Call to ${who} cancelled`;
    case 'rejected':
      return call.direction === 'out' ? `${who} is busy` : `Declined call from ${who}`;
    case 'missed':
      return `Missed call from ${who}`;
    default:
      return call.endDetail ? `Call failed: ${call.endDetail}` : `Call to ${who} failed`;
  }
}

export function recentCallOf(call, now = Date.now()) {
  return {
    id: call.id,
    direction: call.direction,
    number: call.number,
    name: call.name || contactNameFor(call.number) || '',
    at: call.startedAt,
    duration: call.answeredAt ? Math.round((now - call.answeredAt) / 1000) : 0,
    result: call.endReason ?? 'failed',
  };
}

// engine: the phone engine; recording: the page's call recording (active, toggle, sync); tones:
// the ring and ringback players; renderRecent() and closeRecent() come from the recent-calls view.
export function createCallScreen({ engine, recording, tones, renderRecent, closeRecent }) {
  const screen = {
    addingCall: false,
    keypadShown: false,
    dtmfEcho: new Map(),
    transferCallId: null,
  };
  let rowCount = 0;
  let summaryTimer = null;

  function currentCall(calls = page.callList) {
    if (screen.addingCall) return null;
    return (
      calls.find((c) => c.status === 'active' && !c.held) ??
      calls.find((c) => c.status === 'calling' || c.status === 'early') ??
      calls.find((c) => c.status === 'ringing-in') ??
      calls.find((c) => c.status === 'active') ??
      null
    );
  }

  function addRecentCall(call) {
    page.recentCalls = [recentCallOf(call), ...page.recentCalls].slice(0, RECENT_MAX);
    nativeCommands.storeSet('calls', page.recentCalls).then(
      (reply) => {
        // The first write after start-up could not read the list moves it aside; say where it
        // went, once (nothing when the store found nothing to move).
        if (!page.recentCallsUnread) return;
        page.recentCallsUnread = false;
        if (typeof reply?.kept_as === 'string') showToast(recentKeptText(reply.kept_as));
      },
      () => {},
    );
    renderRecent();
  }

  async function dialNumber(number, name = '') {
    const target = String(number ?? '').trim();
    if (!target) return;
    try {
      await engine.dial(target, name ?? '');
      const field = $('number');
      if (field) field.value = '';
    } catch (error) {
      showToast(errorText(error));
    }
  }

  function waitingCall(shown) {
    if (!shown || shown.status === 'ringing-in') return null;
    return page.callList.find((c) => c.status === 'ringing-in') ?? null;
  }

  function renderShownCall(call) {
    $('call-who').textContent = call.conference ? 'Conference' : callDisplayName(call);
    const members = page.callList.filter((c) => c.conference);
    const shownName = callDisplayName(call);
    $('call-avatar').textContent = call.conference ? String(members.length + 1) : initialsOf(shownName);
    $('call-sub').textContent = call.conference
      ? members.map(callDisplayName).join(', ')
      : shownName !== call.number
        ? call.number
        : '';
    const state = $('call-state');
    state.textContent = callStateText(call);
    state.classList.toggle('live', call.status === 'active' && !call.held);
    $('call-dtmf').textContent = screen.dtmfEcho.get(call.id) ?? '';

    const active = call.status === 'active';
    const recordingOn = recording.active();
    for (const button of $('call-controls').querySelectorAll('button.ctl')) {
      const act = button.dataset.act;
      let disabled = !active;
      if (call.conference && (act === 'hold' || act === 'transfer')) disabled = true;
      button.disabled = disabled;
      const on =
        active &&
        ((act === 'mute' && call.muted) || (act === 'hold' && call.held) || (act === 'keypad' && screen.keypadShown));
      button.classList.toggle('on', Boolean(on));
      const label = button.querySelector('span');
      if (act === 'mute' && label) label.textContent = call.muted ? 'Unmute' : 'Mute';
      if (act === 'hold' && label) label.textContent = call.held ? 'Resume' : 'Hold';
      if (act === 'record') {
        button.classList.toggle('rec', recordingOn);
        if (label) label.textContent = recordingOn ? 'Stop rec.' : 'Record';
      }
    }
    $('call-controls').hidden = call.status === 'ringing-in';
  }

  // A row's name and, apart, its state: the name gives way when the row is narrow, the state and
  // its running time stay whole.
  const rowState = (c) => ` · ${c.conference ? 'In conference' : callStateText(c)}`;

  function renderRows(shown, waiting) {
    const rows = page.callList
      .filter((c) => (c.conference || c !== shown) && c !== waiting && c.status !== 'ringing-in')
      .map((c) => {
        const resume =
          c.status === 'active' && c.held
            ? `<button class="btn small" type="button" data-act="resume" data-id="${escapeHtml(c.id)}">Resume</button>`
            : '';
        return (
          `<div class="held-row"><span class="who" data-row-of="${escapeHtml(c.id)}">` +
          `<span class="row-name">${escapeHtml(callDisplayName(c))}</span>` +
          `<span class="row-state">${escapeHtml(rowState(c))}</span></span>` +
          `${resume}<button class="btn small stop" type="button" data-act="end" data-id="${escapeHtml(c.id)}">End</button></div>`
        );
      });
    if (engine.canMerge()) {
      rows.push(
        '<div class="held-row"><span class="who"><span class="row-name">Talk to everyone at once</span></span>' +
          '<button class="btn small merge" type="button" data-act="merge" data-id="-">Merge calls</button></div>',
      );
    }
    $('held-calls').innerHTML = rows.join('');
    return rows.length;
  }

  // Where the keyboard focus is in the phone pane before a redraw: the banner and the rows are
  // rewritten whole and the number row, the call view and the banner hide, each of which would
  // leave the focus on the page, where the next Enter presses the main button.
  function focusSpot() {
    const el = document.activeElement;
    const pane = document.querySelector('.phone-pane');
    if (!el || !pane?.contains(el)) return null;
    const box = el.closest('#waiting, #held-calls');
    if (!box || !el.dataset.act) return { el };
    const row = el.closest('.held-row');
    return { el, box, act: el.dataset.act, id: el.dataset.id, row: row ? [...box.children].indexOf(row) : 0 };
  }

  // The control that took the place of one that went away: the same button redrawn; the same
  // kind of button in the nearest row; a held call's Resume; the shown call's Hold; last, the main
  // button. So after Resume or Answer the next Enter swaps the calls back instead of ending one.
  function focusReplacement(spot) {
    const candidates = [];
    const rowOf = (button) => [...spot.box.children].indexOf(button.closest('.held-row') ?? button);
    if (spot.box) {
      const same = [...spot.box.querySelectorAll('button[data-act]')].filter((b) => b.dataset.act === spot.act);
      candidates.push(same.find((b) => b.dataset.id === spot.id));
      candidates.push(...same.sort((a, b) => Math.abs(rowOf(a) - spot.row) - Math.abs(rowOf(b) - spot.row)));
      const resumes = [...$('held-calls').querySelectorAll('button[data-act="resume"]')];
      candidates.push(...resumes);
    }
    candidates.push($('call-controls').querySelector('button.ctl[data-act="hold"]'), $('btn-call'));
    return candidates.find(canTakeFocus) ?? null;
  }

  function keepFocus(spot) {
    if (!spot || canTakeFocus(spot.el)) return;
    focusReplacement(spot)?.focus();
  }

  function renderCallView() {
    const spot = focusSpot();
    drawCallView();
    keepFocus(spot);
  }

  function drawCallView() {
    const shown = currentCall();
    if (!shown) screen.keypadShown = false;
    const pane = document.querySelector('.phone-pane');
    pane?.classList.toggle('in-call', Boolean(shown));
    pane?.classList.toggle('show-keypad', Boolean(shown) && screen.keypadShown);
    $('call-view').hidden = !shown;
    if (shown) closeRecent();

    const waiting = waitingCall(shown);
    const banner = $('waiting');
    banner.hidden = !waiting;
    banner.innerHTML = waiting
      ? `<div class="caller"><small>Incoming call</small><span class="who">${escapeHtml(callDisplayName(waiting))}</span></div>` +
        `<button class="btn small go" type="button" data-act="answer" data-id="${escapeHtml(waiting.id)}">Answer</button>` +
        `<button class="btn small stop" type="button" data-act="decline" data-id="${escapeHtml(waiting.id)}">Decline</button>`
      : '';

    if (shown) renderShownCall(shown);
    rowCount = renderRows(shown, waiting);
    $('rec-indicator').hidden = !recording.active();

    const main = $('btn-call');
    const ringing = shown?.status === 'ringing-in';
    main.classList.toggle('answer', Boolean(ringing));
    main.classList.toggle('end', Boolean(shown) && !ringing);
    const label = ringing ? 'Answer' : shown ? 'End call' : 'Call';
    main.title = label;
    main.setAttribute('aria-label', label);
    $('btn-decline').hidden = !ringing;
    $('btn-back').style.visibility = shown ? 'hidden' : '';
  }

  // Updates the running times in place: a row rewritten every second would lose a click whose
  // press and release straddle the rewrite.
  function tick() {
    const shown = currentCall();
    if (shown) $('call-state').textContent = callStateText(shown);
    if (rowCount === 0) return;
    for (const label of $('held-calls').querySelectorAll('[data-row-of] .row-state')) {
      const c = page.callList.find((x) => x.id === label.parentElement.dataset.rowOf);
      const text = c ? rowState(c) : label.textContent;
      if (label.textContent !== text) label.textContent = text;
    }
  }

  function onCallsChanged(calls) {
    page.callList = calls;
    if (screen.addingCall && calls.some((c) => !(c.status === 'active' && c.held))) screen.addingCall = false;
    renderCallView();
    renderStatus();
    updateTones(calls, page.settings, tones);
    recording.sync().catch((error) => console.warn('recording follow-up failed:', error));
  }

  async function notifyUnfocused(title, body) {
    try {
      if (document.hasFocus()) return;
      let granted;
      if (Notification.permission !== 'default') granted = Notification.permission === 'granted';
      else granted = Boolean(await nativeCommands.notificationPermitted());
      if (!granted) granted = (await Notification.requestPermission()) === 'granted';
      if (granted) new Notification(title, { body });
    } catch {
      // no notification then
    }
  }

  function onIncoming(call) {
    if (page.settings.bringToFront) nativeCommands.showWindow().catch(() => {});
    notifyUnfocused('Incoming call', call.name ? `${call.name} (${call.number})` : call.number);
  }

  function onCallEnded(call) {
    screen.dtmfEcho.delete(call.id);
    addRecentCall(call);
    summary.current = { text: callEndSummary(call), until: Date.now() + SUMMARY_MS };
    clearTimeout(summaryTimer);
    summaryTimer = setTimeout(renderStatus, SUMMARY_RENDER_MS);
    renderStatus();
    if (call.endReason === 'failed' && call.endDetail) showToast(call.endDetail);
  }

  async function mainButton() {
    const shown = currentCall();
      if (!shown) {
      const field = $('number');
      if (!field.value.trim()) {
        const last = page.recentCalls.find((r) => r.number);
        if (last) field.value = last.number;
        return;
      }
      await dialNumber(field.value);
      return;
    }
    if (shown.status === 'ringing-in') return engine.answer(shown.id);
    if (shown.conference) {
      for (const member of page.callList.filter((c) => c.conference)) await engine.hangup(member.id);
      return;
    }
    return engine.hangup(shown.id);
  }

  async function control(act) {
    const shown = currentCall();
    if (!shown || shown.status !== 'active') return;
      switch (act) {
      case 'mute':
        return engine.setMute(shown.id, !shown.muted);
      case 'hold':
        return engine.setHold(shown.id, !shown.held);
      case 'transfer':
        screen.transferCallId = shown.id;
        $('t-number').value = '';
        $('transfer-dialog').showModal();
        return;
      case 'keypad':
        screen.keypadShown = !screen.keypadShown;
        renderCallView();
        return;
      case 'add':
        if (!shown.conference && !shown.held) await engine.setHold(shown.id, true);
        screen.addingCall = true;
        $('number').value = '';
        renderCallView();
        $('number').focus();
        return;
      case 'record':
        return recording.toggle();
      default:
    }
  }

  async function rowAction(act, id) {
      switch (act) {
      case 'answer':
        return engine.answer(id);
      case 'decline':
      case 'end':
        return engine.hangup(id);
      case 'resume':
        screen.addingCall = false;
        return engine.setHold(id, false);
      case 'merge':
        screen.addingCall = false;
        return engine.merge();
      default:
    }
  }

  function installCallScreen() {
    $('btn-call').addEventListener('click', () => runGuarded(mainButton));
    $('btn-decline').addEventListener('click', () =>
      runGuarded(async () => {
        const ringing = page.callList.find((c) => c.status === 'ringing-in');
        if (ringing) await engine.hangup(ringing.id);
      }),
    );
    $('call-controls').addEventListener('click', (event) => {
      const button = event.target.closest('button.ctl');
      if (button) runGuarded(() => control(button.dataset.act));
    });
    for (const id of ['waiting', 'held-calls']) {
      $(id).addEventListener('click', (event) => {
        const button = event.target.closest('button[data-id]');
        if (button) runGuarded(() => rowAction(button.dataset.act, button.dataset.id));
      });
    }
    $('t-cancel').addEventListener('click', () => $('transfer-dialog').close());
    $('transfer-form').addEventListener('submit', () => {
      const target = $('t-number').value;
      const id = screen.transferCallId;
      runGuarded(async () => {
        // A call that ended before the PBX took the transfer has nothing more to tell.
        if (await engine.transfer(id, target)) showToast('Call transferred');
      });
    });
    setInterval(tick, 1000);
  }

  return {
    screen,
    currentCall,
    renderCallView,
    dialNumber,
    onCallsChanged,
    onIncoming,
    onCallEnded,
    notifyUnfocused,
    install: installCallScreen,
  };
}
