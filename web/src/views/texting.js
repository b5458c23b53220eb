// The Messages tab: an inbox of text conversations, one open thread at a time and a composer.
// Every request goes through the native texting gateway; the view polls the inbox, the open
// thread and the texting status on timers of its own.
import './texting.css';
import { formatSmsTime, formatUsNumber, toE164 } from '../formats.js';
import { nativeCommands } from '../native.js';
import { errorText, escapeHtml } from '../ui.js';
import { installRowKeys, redrawRows } from './list_rows.js';

export const INBOX_POLL_MS = 15_000;
export const THREAD_POLL_MS = 5_000;
export const INFO_POLL_MS = 600_000;
const SCROLL_THRESHOLD_PX = 40;
const BADGE_CAP = 99;

const STATUS_PATH = '/v1/desktop/sms';
const INBOX_PATH = '/v1/desktop/conversations?limit=100';
const threadPath = (id) => `/v1/desktop/conversations/${id}/messages?limit=100`;
const readPath = (id) => `/v1/desktop/conversations/${id}/read`;
const SEND_PATH = '/v1/desktop/messages';

const BAD_NUMBER_TEXT = 'Enter a phone number, for example (212) 555-0142.';
const INBOX_ROW = 'li[data-id]';
const conversationKey = (row) => row.dataset.id;

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function unreadOf(conversation) {
  const n = Number(conversation?.unreadCount);
  return Number.isFinite(n) ? n : 0;
}

function statusLabel(message) {
  if (message.direction !== 'outbound') return '';
  switch (message.status) {
    case 'failed':
    case 'undelivered': {
      const detail = message.error?.detail;
      return detail ? `Not delivered: ${detail}` : 'Not delivered';
    }
    case 'scheduled':
      return 'Scheduled';
    case 'delivered':
      return 'Delivered';
    case 'sent':
      return 'Sent';
    default:
      return 'Sending';
  }
}

function messageHtml(message) {
  const failed = message.status === 'failed' || message.status === 'undelivered';
  const classes = ['sms-msg', message.direction === 'outbound' ? 'out' : 'in'];
  if (failed) classes.push('failed');
  const media = Array.isArray(message.media) ? message.media.length : 0;
  const mediaHtml =
    media > 0 ? `<div class="sms-media">${media} attachment${media > 1 ? 's' : ''}</div>` : '';
  const label = statusLabel(message);
  const meta = formatSmsTime(message.createdAt) + (label ? ` · ${label}` : '');
  return (
    `<div class="${classes.join(' ')}">` +
    // Each text takes its own direction, so a right-to-left text keeps its digits and marks in place.
    `<div class="sms-bubble" dir="auto">${escapeHtml(message.body)}${mediaHtml}</div>` +
    `<div class="sms-meta">${escapeHtml(meta)}</div>` +
    '</div>'
  );
}

// host: {dial(number, name), notify(title, body), contactName(number)}. `env` replaces the page's
// document, window, native call and focus test (tests).
export function createTextingView(host, env = {}) {
  const doc = env.document ?? document;
  const win = env.window ?? window;
  const smsRequest = env.smsRequest ?? nativeCommands.smsRequest;
  const hasFocus = env.hasFocus ?? (() => doc.hasFocus());
  const $ = (id) => doc.getElementById(id);

  const state = {
    info: null,
    conversations: [],
    seenUnread: new Map(),
    firstLoad: true,
    thread: null, // {conversation} or {conversation: null} for a new text
    messages: [],
    sending: false,
    started: false,
  };
  const timers = { inbox: null, info: null, thread: null };
  // What the user has typed and not sent, by conversation id: a text belongs to the conversation
  // it was typed in, and is back when the user returns there.
  const drafts = new Map();

  const numbers = () => (Array.isArray(state.info?.numbers) ? state.info.numbers : []);
  const messagesVisible = () => !$('messages-view').hidden;
  // The error line, and whether a thread load put it there: a later load that succeeds clears
  // only such an error, never a failed send's.
  let loadError = false;
  // Whether the message log follows its end: the user's scrolling decides, not the log's size at
  // the next redraw, which an error line below it shrinks without any scrolling.
  let following = true;
  const nearEnd = (box) => box.scrollHeight - box.scrollTop - box.clientHeight < SCROLL_THRESHOLD_PX;
  const showError = (text, fromLoad = false) => {
    $('sms-error').textContent = text;
    loadError = fromLoad && text !== '';
    const box = $('sms-messages');
    if (following) box.scrollTop = box.scrollHeight;
  };

  // Always a text: a conversation may come without a contact name and without a number.
  function displayName(conversation) {
    const name = conversation?.contact?.name;
    if (typeof name === 'string' && name !== '') return name;
    return String(host.contactName(conversation?.remoteNumber) || formatUsNumber(conversation?.remoteNumber) || '');
  }

  // ---- inbox ----

  function matchesQuery(conversation, query, digits) {
    if (displayName(conversation).toLowerCase().includes(query)) return true;
    if (digits !== '' && String(conversation.remoteNumber ?? '').includes(digits)) return true;
    return String(conversation.lastMessagePreview ?? '').toLowerCase().includes(query);
  }

  function rowHtml(conversation) {
    const unread = unreadOf(conversation);
    let side = `<span class="num">${escapeHtml(formatSmsTime(conversation.lastMessageAt))}</span>`;
    if (unread > 0) side += `<span class="sms-unread">${escapeHtml(unread)}</span>`;
    else if (numbers().length > 1) {
      side += `<span class="num">${escapeHtml(formatUsNumber(conversation.localNumber))}</span>`;
    }
    // The id comes from the service: escaped like every other text so it stays inside its attribute.
    return (
      `<li data-id="${escapeHtml(conversation.id)}"${unread > 0 ? ' class="unread"' : ''} title="Open conversation">` +
      `<div class="meta"><div class="name" dir="auto">${escapeHtml(displayName(conversation))}</div>` +
      `<div class="num">${escapeHtml(conversation.lastMessagePreview ?? '')}</div></div>` +
      `<div class="sms-side">${side}</div>` +
      '</li>'
    );
  }

  function renderInbox() {
    const query = $('sms-search').value.trim().toLowerCase();
    const digits = query.replace(/[^0-9]/g, '');
    const shown =
      query === '' ? state.conversations : state.conversations.filter((c) => matchesQuery(c, query, digits));
    const list = $('sms-list');
    redrawRows(list, INBOX_ROW, conversationKey, () => {
      if (shown.length === 0) {
        const text = state.conversations.length > 0 ? 'No matches' : 'No texts yet. Choose New to send one.';
        list.innerHTML = `<li class="empty">${text}</li>`;
        return;
      }
      list.innerHTML = shown.map(rowHtml).join('');
    });
  }

  function renderBadge() {
    const total = state.conversations.reduce((sum, c) => sum + unreadOf(c), 0);
    const badge = $('sms-badge');
    badge.hidden = total === 0;
    badge.textContent = total === 0 ? '' : total > BADGE_CAP ? `${BADGE_CAP}+` : String(total);
  }

  async function refreshInbox() {
    if (state.info?.enabled !== true) return;
    let reply;
    try {
      reply = await smsRequest('GET', INBOX_PATH);
    } catch {
      return;
    }
    if (!isObject(reply) || !Array.isArray(reply.conversations)) return;
    const list = reply.conversations.filter(isObject);
    const focusedThread = hasFocus() && messagesVisible() ? state.thread?.conversation?.id : undefined;
    for (const conversation of list) {
      const seen = state.seenUnread.get(conversation.id) ?? 0;
      if (!state.firstLoad && unreadOf(conversation) > seen && conversation.id !== focusedThread) {
        host.notify(`Text from ${displayName(conversation)}`, conversation.lastMessagePreview || '');
      }
    }
    state.seenUnread = new Map(list.map((c) => [c.id, unreadOf(c)]));
    state.firstLoad = false;
    state.conversations = list;
    renderInbox();
    renderBadge();
    const open = state.thread?.conversation;
    if (open) {
      const current = list.find((c) => c.id === open.id);
      if (current) state.thread.conversation = current;
    }
  }

  // ---- texting status and tabs ----

  function switchTab(which) {
    const messages = which === 'messages';
    $('contacts-view').hidden = messages;
    $('btn-add-contact').hidden = messages;
    $('messages-view').hidden = !messages;
    $('btn-new-sms').hidden = !messages;
    $('tab-messages').setAttribute('aria-selected', String(messages));
    $('tab-contacts').setAttribute('aria-selected', String(!messages));
    if (messages) refreshInbox();
  }

  async function loadInfo() {
    let reply;
    try {
      reply = await smsRequest('GET', STATUS_PATH);
    } catch {
      return;
    }
    // An empty success reply leaves the view without info and the tab as it was.
    if (!isObject(reply)) {
      state.info = null;
      return;
    }
    state.info = reply;
    const enabled = reply.enabled === true;
    $('tab-messages').hidden = !enabled;
    if (!enabled && messagesVisible()) switchTab('contacts');
    if (enabled) refreshInbox();
  }

  // ---- the open thread ----

  // The text box, or Back when the text box cannot take the focus (an opted-out conversation).
  function focusComposer() {
    const body = $('sms-body');
    (body.disabled ? $('sms-back') : body).focus();
  }

  // A control disabled while it has the focus would drop it on the page, where digits become
  // tones of a call and Enter presses the main button: the focus goes to the composer instead.
  function setDisabled(control, disabled) {
    const hadFocus = doc.activeElement === control;
    control.disabled = disabled;
    if (disabled && hadFocus) focusComposer();
  }

  function keepDraft() {
    const id = state.thread?.conversation?.id;
    if (id === undefined) return;
    const text = $('sms-body').value;
    if (text === '') drafts.delete(id);
    else drafts.set(id, text);
  }

  function renderThread() {
    const conversation = state.thread?.conversation ?? null;
    $('sms-title').textContent = conversation ? displayName(conversation) : 'New message';
    $('sms-sub').textContent = conversation
      ? `${formatUsNumber(conversation.remoteNumber)} · from ${formatUsNumber(conversation.localNumber)}`
      : '';
    $('sms-call').hidden = !conversation;
    $('sms-to-row').hidden = Boolean(conversation);
    $('sms-from-row').hidden = Boolean(conversation) || numbers().length < 2;
    const optedOut = conversation?.optedOut === true;
    $('sms-opted-out').hidden = !optedOut;
    setDisabled($('sms-body'), optedOut);
    setDisabled($('sms-send'), optedOut || state.sending);

    const box = $('sms-messages');
    const nearBottom = following || nearEnd(box);
    if (state.messages.length === 0) {
      const text = conversation ? 'No messages yet.' : 'Type a number and a message.';
      box.innerHTML = `<p class="muted small sms-empty">${text}</p>`;
    } else {
      box.innerHTML = state.messages.filter(isObject).map(messageHtml).join('');
    }
    if (nearBottom || !conversation) {
      box.scrollTop = box.scrollHeight;
      following = true;
    }
  }

  function stopThreadPoll() {
    clearInterval(timers.thread);
    timers.thread = null;
  }

  async function loadThread(mark) {
    const conversation = state.thread?.conversation;
    if (!conversation) return;
    try {
      const reply = await smsRequest('GET', threadPath(conversation.id));
      if (state.thread?.conversation?.id !== conversation.id) return;
      state.messages = Array.isArray(reply?.messages) ? reply.messages : [];
      if (loadError) showError('');
      renderThread();
      if (mark && unreadOf(conversation) > 0 && hasFocus()) {
        await smsRequest('POST', readPath(conversation.id), null);
        conversation.unreadCount = 0;
        for (const c of state.conversations) if (c.id === conversation.id) c.unreadCount = 0;
        state.seenUnread.set(conversation.id, 0);
        renderInbox();
        renderBadge();
      }
    } catch (error) {
      showError(errorText(error), true);
    }
  }

  function fillFrom() {
    const select = $('sms-from');
    select.innerHTML = numbers()
      .map((n) => {
        const text = formatUsNumber(n?.number) + (n?.private === true ? ' (yours)' : '');
        return `<option value="${escapeHtml(n?.number)}">${escapeHtml(text)}</option>`;
      })
      .join('');
  }

  function openThread(conversation) {
    keepDraft();
    state.thread = { conversation };
    $('sms-body').value = conversation ? (drafts.get(conversation.id) ?? '') : '';
    following = true;
    state.messages = [];
    showError('');
    $('sms-inbox').hidden = true;
    $('sms-thread').hidden = false;
    renderThread();
    stopThreadPoll();
    if (conversation) {
      loadThread(true);
      timers.thread = setInterval(() => loadThread(true), THREAD_POLL_MS);
      focusComposer();
    } else {
      fillFrom();
      $('sms-to').value = '';
      $('sms-to').focus();
    }
  }

  function openById(id) {
    const conversation = state.conversations.find((c) => c.id === id);
    if (conversation) openThread(conversation);
  }

  // The focus, when it was in the thread, goes to the conversation's row in the inbox (else the
  // list's current row, else the search field) rather than to the page, where Enter would press
  // the main call button.
  function leaveThread() {
    const left = state.thread?.conversation?.id;
    const hadFocus = $('sms-thread').contains(doc.activeElement);
    keepDraft();
    state.thread = null;
    stopThreadPoll();
    $('sms-thread').hidden = true;
    $('sms-inbox').hidden = false;
    if (hadFocus) {
      const rows = [...$('sms-list').querySelectorAll(`:scope > ${INBOX_ROW}`)];
      const row = rows.find((r) => r.dataset.id === left) ?? rows.find((r) => r.tabIndex === 0);
      (row ?? $('sms-search')).focus();
    }
    refreshInbox();
  }

  // The sent text taken off the front of what the box holds now; what the user typed after it
  // while the text went out stays.
  const withoutSent = (now, sent) => (now.startsWith(sent) ? now.slice(sent.length) : now);

  // The end of a send acts only on the thread it was sent from, and only while that thread is
  // open: the user may have moved to another conversation and typed there meanwhile.
  async function send() {
    if (state.sending || !state.thread) return;
    const thread = state.thread;
    const typed = $('sms-body').value;
    const text = typed.trim();
    if (text === '') return;
    const conversation = thread.conversation;
    let to;
    if (conversation) {
      to = conversation.remoteNumber;
    } else {
      to = toE164($('sms-to').value);
      if (to === null) {
        showError(BAD_NUMBER_TEXT);
        $('sms-to').focus();
        return;
      }
    }
    let from;
    if (conversation) from = conversation.localNumber;
    else from = $('sms-from').value || numbers()[0]?.number;
    if (!from) return;

    const open = () =>
      conversation ? state.thread?.conversation?.id === conversation.id : state.thread === thread;
    state.sending = true;
    showError('');
    setDisabled($('sms-send'), true);
    try {
      const created = await smsRequest('POST', SEND_PATH, { from, to, body: text });
      if (conversation) {
        if (open()) {
          $('sms-body').value = withoutSent($('sms-body').value, typed);
          if (isObject(created)) state.messages = [...state.messages, created];
          renderThread();
          loadThread(false);
        } else {
          const draft = withoutSent(drafts.get(conversation.id) ?? '', typed);
          if (draft === '') drafts.delete(conversation.id);
          else drafts.set(conversation.id, draft);
        }
      } else if (open()) {
        $('sms-body').value = withoutSent($('sms-body').value, typed);
        await refreshInbox();
        const id = created?.conversationId;
        const found = state.conversations.find((c) => c.id === id);
        if (found && open()) {
          // What the user typed since the send belongs to the conversation it went to.
          if ($('sms-body').value !== '') drafts.set(found.id, $('sms-body').value);
          openThread(found);
        }
      } else {
        refreshInbox();
      }
    } catch (error) {
      if (open()) showError(errorText(error));
    } finally {
      state.sending = false;
      $('sms-send').disabled = state.thread?.conversation?.optedOut === true;
    }
  }

  function onFocus() {
    refreshInbox();
    if (state.thread?.conversation) loadThread(true);
  }

  function install() {
    $('tab-contacts').addEventListener('click', () => switchTab('contacts'));
    $('tab-messages').addEventListener('click', () => switchTab('messages'));
    $('btn-new-sms').addEventListener('click', () => openThread(null));
    $('sms-search').addEventListener('input', renderInbox);
    installRowKeys($('sms-list'), INBOX_ROW);
    $('sms-list').addEventListener('click', (event) => {
      const item = event.target.closest('li[data-id]');
      if (item) openById(item.dataset.id);
    });
    $('sms-back').addEventListener('click', leaveThread);
    $('sms-messages').addEventListener('scroll', (event) => {
      following = nearEnd(event.currentTarget);
    });
    $('sms-call').addEventListener('click', () => {
      const conversation = state.thread?.conversation;
      if (conversation) host.dial(conversation.remoteNumber, conversation.contact?.name || '');
    });
    $('sms-compose').addEventListener('submit', (event) => {
      event.preventDefault();
      send();
    });
    $('sms-body').addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && !event.shiftKey) {
        event.preventDefault();
        send();
      }
    });
  }

  install();

  return {
    start() {
      if (state.started) return;
      state.started = true;
      state.firstLoad = true;
      loadInfo();
      timers.inbox = setInterval(refreshInbox, INBOX_POLL_MS);
      timers.info = setInterval(loadInfo, INFO_POLL_MS);
      win.addEventListener('focus', onFocus);
    },
  };
}
