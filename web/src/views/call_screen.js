// The call screen: which call is shown, its controls, the other calls as rows, the banner for a
// call ringing in meanwhile, the main button, recent-call entries and end summaries.
import './call_screen.css';
import './dialogs.css';
import { formatDuration } from '../formats.js';
import { nativeCommands } from '../native.js';
import { page } from '../page_state.js';
import { callDisplayName, contactNameFor, renderStatus, summary } from '../status.js';
import { updateTones } from '../tones.js';
import { showModalFrom } from './dialog_focus.js';
import { canTakeFocus, escapeHtml, runGuarded, showToast, errorText } from '../ui.js';

const RECENT_MAX = 300;
const SUMMARY_MS = 5000;
const SUMMARY_RENDER_MS = 5100;
// Row and banner buttons that end, decline or merge calls: the focus is never moved onto one.
const ENDING_ACTS = new Set(['end', 'decline', 'merge']);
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
    // The calls that the user's action under way puts on hold: only their Resume may take the
    // focus when the control it was on goes away. A Resume the user did not just ask for takes
    // the shown call off the line and puts back a call held earlier, by another action or while
    // the user typed.
    holding: new Set(),
    holdingAction: null,
    // The calls on hold at the last report of the call list, and the one that report put on hold.
    heldIds: [],
    justHeldId: null,
    // The control the focus was last moved to by the screen, while it still has the focus.
    placed: null,
    // The call last shown in the waiting banner.
    waitingId: null,
    // What the main button, Decline and Merge calls acted on when last drawn.
    drawn: { shownId: null, shownHeld: false, ringingId: null, mergeIds: '' },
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
    // The user now acts on the new call: what the engine holds for it is not theirs to resume.
    screen.holding = new Set();
    screen.holdingAction = null;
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
  // leave the focus on the page, where the next Enter presses the main button. A control that
  // ends, declines or merges also notes what it stands for: the focus may stay on it only while
  // it still acts on the same call.
  function focusSpot() {
    const el = document.activeElement;
    const pane = document.querySelector('.phone-pane');
    if (!el || !pane?.contains(el)) return null;
    const box = el.closest('#waiting, #held-calls');
    if (!box || !el.dataset.act) return { el, stands: standsFor(el) };
    const row = el.closest('.held-row');
    return {
      el,
      box,
      act: el.dataset.act,
      id: el.dataset.id,
      stands: standsFor(el),
      row: row ? [...box.children].indexOf(row) : 0,
    };
  }

  // What a control that ends, declines, merges or resumes acts on as last drawn (the shown call's
  // hold control resumes it while it is held), or null for any other control.
  function standsFor(el) {
    const drawn = screen.drawn;
    if (el.id === 'btn-call') return el.classList.contains('end') ? `end:${drawn.shownId}` : null;
    if (el.id === 'btn-decline') return `decline:${drawn.ringingId}`;
    const act = el.dataset?.act;
    if (act === 'merge') return `merge:${drawn.mergeIds}`;
    if (act === 'hold' && el.closest('#call-controls')) return drawn.shownHeld ? `resume:${drawn.shownId}` : null;
    return ENDING_ACTS.has(act) || act === 'resume' ? `${act}:${el.dataset.id}` : null;
  }

  // Whether the focus may be moved to `el` by the screen: not onto a control that ends, declines
  // or merges, and onto a Resume only of a call the user's action under way puts on hold.
  function mayMoveTo(el) {
    const stands = standsFor(el);
    return stands === null || (stands.startsWith('resume:') && screen.holding.has(stands.slice('resume:'.length)));
  }

  // A control the focus can stay on: it does not act on another call than the one it was on, or
  // it now resumes a call the user's action is holding (Hold pressed on the shown call).
  const staysUsable = (el, stands) => canTakeFocus(el) && ((standsFor(el) ?? stands) === stands || mayMoveTo(el));

  // The control that took the place of one that went away, never one that ends, declines or
  // merges a call, nor the Resume of a call the user's action under way does not hold: the same
  // button redrawn for the same call; the same kind of button in the nearest row (Resume, Answer);
  // the Resume of the call just put on hold; the shown call's Hold, else its Keypad; with no call
  // shown the number field; the main button while it does not end a call; last, the Recent calls
  // button, which does nothing during a call. So the next Enter swaps back the calls the user just
  // swapped, or shows something, instead of ending a call or putting back one held before.
  function focusReplacement(spot = {}) {
    const candidates = [];
    const rowOf = (button) => [...button.closest('#waiting, #held-calls').children].indexOf(button.closest('.held-row') ?? button);
    const nearest = (buttons) =>
      spot.box ? buttons.sort((a, b) => Math.abs(rowOf(a) - spot.row) - Math.abs(rowOf(b) - spot.row)) : buttons;
    if (spot.box) {
      const same = [...spot.box.querySelectorAll('button[data-act]')].filter((b) => b.dataset.act === spot.act);
      const again = same.find((b) => b.dataset.id === spot.id && staysUsable(b, spot.stands));
      if (again) return again;
      if (!ENDING_ACTS.has(spot.act)) candidates.push(...nearest(same));
    }
    candidates.push(...nearest([...$('held-calls').querySelectorAll('button[data-act="resume"]')]));
    const control = (act) => $('call-controls').querySelector(`button.ctl[data-act="${act}"]`);
    candidates.push(control('hold'), control('keypad'), $('number'));
    const main = $('btn-call');
    if (!main.classList.contains('end')) candidates.push(main);
    candidates.push($('btn-recent'));
    return candidates.find((el) => canTakeFocus(el) && mayMoveTo(el)) ?? null;
  }

  // Moves the focus off a control that went away or now acts on another call; answers the control
  // it moved the focus to, or null when it left the focus alone.
  function keepFocus(spot) {
    if (!spot || staysUsable(spot.el, spot.stands)) return null;
    const target = focusReplacement(spot);
    target?.focus();
    return target;
  }

  // Puts the focus on the phone pane's fallback control: for a dialog or popover that closes with
  // nothing left to give the focus back to.
  function focusSafeControl() {
    screen.placed = focusReplacement();
    screen.placed?.focus();
  }

  // A control the focus was moved to (not one the user chose) gives way to the Resume of a call
  // put on hold later in the same action: the engine may answer a call before the hold of the
  // call it replaces shows.
  function renderCallView() {
    const spot = focusSpot();
    const placed = Boolean(spot) && spot.el === screen.placed;
    drawCallView();
    let moved = keepFocus(spot);
    if (placed && screen.justHeldId && screen.holding.has(screen.justHeldId)) {
      const resume = $('held-calls').querySelector(`button[data-act="resume"][data-id="${CSS.escape(screen.justHeldId)}"]`);
      if (canTakeFocus(resume)) {
        resume.focus();
        moved = resume;
      }
    }
    screen.placed = moved ?? (placed && document.activeElement === spot.el ? spot.el : null);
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
    // A call that comes in while the pane is scrolled down to the held rows is shown, not only
    // told by the pill: the banner heads the scrolling body.
    const body = banner.closest('.phone-body');
    if (waiting && waiting.id !== screen.waitingId && body) body.scrollTop = 0;
    screen.waitingId = waiting?.id ?? null;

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
    screen.drawn = {
      shownId: shown?.id ?? null,
      shownHeld: Boolean(shown?.held),
      ringingId: page.callList.find((c) => c.status === 'ringing-in')?.id ?? null,
      mergeIds: page.callList
        .filter((c) => c.status === 'active')
        .map((c) => c.id)
        .join(),
    };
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
    // The engine's call records change in place: which were held is noted at each report.
    const held = calls.filter((c) => c.status === 'active' && c.held).map((c) => c.id);
    const justHeld = held.filter((id) => !screen.heldIds.includes(id));
    screen.heldIds = held;
    screen.justHeldId = justHeld.length > 0 ? justHeld[justHeld.length - 1] : null;
    page.callList = calls;
    if (screen.addingCall && calls.some((c) => !(c.status === 'active' && c.held))) screen.addingCall = false;
    renderCallView();
    screen.justHeldId = null;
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
        showModalFrom($('transfer-dialog'));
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

  // Runs an action of the user's that puts the calls `ids` on hold (none for most): it replaces
  // whatever an earlier action was holding, and while it runs the Resume of those calls may take
  // the focus.
  async function holdingWhile(ids, action) {
    const mark = {};
    screen.holdingAction = mark;
    screen.holding = new Set(ids);
    try {
      return await action();
    } finally {
      if (screen.holdingAction === mark) {
        screen.holdingAction = null;
        screen.holding = new Set();
      }
    }
  }

  // The calls talked to other than `id`: those that answering or resuming `id` puts on hold.
  const talkedToBesides = (id) => page.callList.filter((c) => c.id !== id && c.status === 'active' && !c.held).map((c) => c.id);

  // The calls an action puts on hold, as the screen stands when the user starts it.
  function holdsOf(act, id) {
    const shown = currentCall();
    switch (act) {
      case 'main':
        return shown?.status === 'ringing-in' ? talkedToBesides(shown.id) : [];
      case 'hold':
      case 'add':
        return shown && shown.status === 'active' && !shown.held && !shown.conference ? [shown.id] : [];
      case 'answer':
      case 'resume':
        return talkedToBesides(id);
      default:
        return [];
    }
  }

  function installCallScreen() {
    $('btn-call').addEventListener('click', () => runGuarded(() => holdingWhile(holdsOf('main'), mainButton)));
    $('btn-decline').addEventListener('click', () =>
      runGuarded(() =>
        holdingWhile([], async () => {
          const ringing = page.callList.find((c) => c.status === 'ringing-in');
          if (ringing) await engine.hangup(ringing.id);
        }),
      ),
    );
    $('call-controls').addEventListener('click', (event) => {
      const button = event.target.closest('button.ctl');
      const act = button?.dataset.act;
      if (button) runGuarded(() => holdingWhile(holdsOf(act), () => control(act)));
    });
    for (const id of ['waiting', 'held-calls']) {
      $(id).addEventListener('click', (event) => {
        const button = event.target.closest('button[data-id]');
        const { act, id: callId } = button?.dataset ?? {};
        if (button) runGuarded(() => holdingWhile(holdsOf(act, callId), () => rowAction(act, callId)));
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
    focusSafeControl,
    dialNumber,
    onCallsChanged,
    onIncoming,
    onCallEnded,
    notifyUnfocused,
    install: installCallScreen,
  };
}
