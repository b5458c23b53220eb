// The call-quality indicator next to the call state and its connection-details popover: once a
// second the shown call's WebRTC statistics are sampled, rates over the last few seconds graded.
import './quality.css';
import { page } from '../page_state.js';
import { canTakeFocus, escapeHtml } from '../ui.js';

const TICK_MS = 1000;
const WINDOW_SIZE = 4;
const EXPECTED_PACKETS_PER_SECOND = 50;
const POPOVER_GAP_PX = 6;

// Rates between the oldest and the newest snapshot of the window.
export function windowRates(start, end) {
  const interval = Math.max(0.5, (end.at - start.at) / 1000);
  const packetsIn = end.received - start.received;
  const lostIn = Math.max(0, end.lost - start.lost);
  const packetsOut = end.sent - start.sent;
  return {
    noAudio: packetsIn === 0,
    lossIn: (lostIn / Math.max(1, packetsIn + lostIn)) * 100,
    lossOut: (Math.max(0, end.lostOut - start.lostOut) / Math.max(1, packetsOut)) * 100,
    filled: ((end.concealed - start.concealed) / Math.max(1, end.samples - start.samples)) * 100,
    kbpsIn: ((end.bytesIn - start.bytesIn) * 8) / interval / 1000,
    kbpsOut: ((end.bytesOut - start.bytesOut) * 8) / interval / 1000,
    packetsInPerSecond: packetsIn / interval,
    packetsOutPerSecond: packetsOut / interval,
    jitterMs: end.jitterMs,
    rttMs: end.rttMs,
  };
}

export function gradeOf(r) {
  if (r.noAudio || r.filled > 10 || r.lossIn > 5 || r.jitterMs > 60) return 'poor';
  if (r.filled > 3 || r.lossIn > 1 || r.lossOut > 2 || r.jitterMs > 30 || r.rttMs > 300) return 'fair';
  return 'good';
}

export function gradeLabel(grade, noAudio) {
  if (grade === 'good') return 'Excellent';
  if (grade === 'fair') return 'Fair';
  return noAudio ? 'No audio' : 'Poor';
}

function mark(value, warn, bad) {
  if (value >= bad) return 'bad';
  if (value >= warn) return 'warn';
  return '';
}

function modeText(config) {
  if (config?.mode === 'direct') return 'Secure 443';
  if (config?.mode === 'tunnel') return 'Tunnel';
  return 'Standard';
}

function routeText(stats) {
  if (!stats.localType) return 'Connecting';
  if (stats.localType === 'relay') {
    return `Relayed (TURN over ${(stats.relayProtocol || stats.localProtocol).toUpperCase()})`;
  }
  return `Direct (${stats.localProtocol.toUpperCase()})`;
}

const percent = (v) => `${v.toFixed(1)}%`;

// The popover's rows: label, value and the mark ("warn", "bad" or empty).
export function detailRows(rates, stats, config) {
  const shortfall = Math.max(0, EXPECTED_PACKETS_PER_SECOND - rates.packetsInPerSecond);
  return [
    ['Network mode', modeText(config), ''],
    ['Route', routeText(stats), ''],
    ['Media server', stats.remoteAddress || 'Unknown', ''],
    ['Codec', stats.codec || 'Unknown', ''],
    ['Round trip', `${stats.rttMs} ms`, mark(stats.rttMs, 200, 400)],
    ['Jitter', `${stats.jitterMs} ms`, mark(stats.jitterMs, 30, 60)],
    ['Loss incoming', percent(rates.lossIn), mark(rates.lossIn, 1, 5)],
    ['Loss outgoing', percent(rates.lossOut), mark(rates.lossOut, 2, 5)],
    ['Audio filled in', percent(rates.filled), mark(rates.filled, 3, 10)],
    ['Bitrate in / out', `${Math.round(rates.kbpsIn)} / ${Math.round(rates.kbpsOut)} kbps`, ''],
    [
      'Packets/s in / out',
      `${Math.round(rates.packetsInPerSecond)} / ${Math.round(rates.packetsOutPerSecond)}`,
      mark(shortfall, 8, 15),
    ],
  ].map(([label, value, level]) => ({ label, value, mark: level }));
}

export function detailMarkup(rows) {
  return rows
    .map(
      (r) =>
        `<dt>${escapeHtml(r.label)}</dt><dd class="${escapeHtml(r.mark)}">${escapeHtml(r.value)}</dd>`,
    )
    .join('');
}

// The sample window of the graded call and the popover's state.
export const monitor = { callId: null, samples: [], open: false };

const $ = (id) => document.getElementById(id);

// The phone pane's fallback control, for the focus left in a popover that hides with its call.
let focusFallback = () => {};

// Whether the keyboard focus is in the popover or on the button that opens it.
function focusInPopover() {
  const el = document.activeElement;
  return Boolean(el && ($('conn-pop')?.contains(el) || el === $('call-quality')));
}

// The focus inside the popover goes back to its button, or, when that is gone too, to the phone
// pane's fallback control rather than to the page, where Enter presses the main button.
export function closePopover() {
  monitor.open = false;
  const pop = $('conn-pop');
  if (!pop) return;
  const inside = pop.contains(document.activeElement);
  pop.hidden = true;
  if (!inside) return;
  const button = $('call-quality');
  if (canTakeFocus(button)) button.focus();
  else focusFallback();
}

// Below the indicator, and no lower than the call's buttons: the popover floats over the call
// screen, and End must stay within reach while it is open. Rows that do not fit scroll inside it.
function placePopover() {
  const pop = $('conn-pop');
  const indicator = $('call-quality');
  const pane = pop.offsetParent ?? pop.parentElement;
  const paneTop = pane.getBoundingClientRect().top;
  const top = Math.round(indicator.getBoundingClientRect().bottom - paneTop + POPOVER_GAP_PX);
  const buttonsTop = $('pad-actions').getBoundingClientRect().top - paneTop;
  pop.style.top = `${top}px`;
  pop.style.maxHeight = `${Math.max(0, Math.floor(buttonsTop - top))}px`;
}

function openPopover() {
  placePopover();
  $('conn-pop').hidden = false;
  monitor.open = true;
}

function forget() {
  const focused = focusInPopover();
  $('call-quality').hidden = true;
  if (monitor.open) closePopover();
  if (focused && !canTakeFocus(document.activeElement)) focusFallback();
  monitor.callId = null;
  monitor.samples = [];
}

// engine: the phone engine (its statistics); currentCall() gives the call the screen shows.
// focusSafeControl() puts the focus on the phone pane's fallback control.
export function installQualityMonitor({ engine, currentCall, focusSafeControl = () => {} }) {
  focusFallback = focusSafeControl;
  async function qualityTick() {
    const call = currentCall();
    if (!call || call.status !== 'active' || call.held || call.conference) {
      forget();
      return;
    }
    let stats = null;
    try {
      stats = await engine.stats(call.id);
    } catch {
      stats = null;
    }
    if (!stats) return;
    if (monitor.callId !== call.id) monitor.samples = [];
    monitor.callId = call.id;
    monitor.samples.push(stats);
    if (monitor.samples.length > WINDOW_SIZE) monitor.samples.shift();
    if (monitor.samples.length < 2) return;

    const rates = windowRates(monitor.samples[0], monitor.samples[monitor.samples.length - 1]);
    const grade = gradeOf(rates);
    const label = gradeLabel(grade, rates.noAudio);
    const indicator = $('call-quality');
    indicator.className = `quality ${grade}`;
    indicator.title = `Connection: ${label}. Click for details.`;
    indicator.setAttribute('aria-label', `Connection: ${label}. Click for details.`);
    indicator.hidden = false;
    if (monitor.open) {
      $('conn-info').innerHTML = detailMarkup(detailRows(rates, stats, page.networkConfig));
    }
  }

  $('call-quality').addEventListener('click', (event) => {
    event.stopPropagation();
    if (monitor.open) closePopover();
    else openPopover();
  });
  $('conn-close').addEventListener('click', closePopover);
  document.addEventListener('click', (event) => {
    if (monitor.open && !$('conn-pop').contains(event.target)) closePopover();
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && monitor.open) closePopover();
  });
  window.addEventListener('resize', () => {
    if (monitor.open) placePopover();
  });
  setInterval(() => {
    qualityTick().catch(() => {});
  }, TICK_MS);
}
