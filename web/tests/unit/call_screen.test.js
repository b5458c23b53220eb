// @vitest-environment jsdom
// The call screen on the page's own markup with a stand-in engine: the held-call rows, the
// waiting banner and the end summaries.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { page } from '../../src/page_state.js';
import { callEndSummary, createCallScreen } from '../../src/views/call_screen.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const layout = readFileSync(path.resolve(here, '../../index.html'), 'utf8');
const bodyMarkup = /<body[^>]*>([\s\S]*)<\/body>/.exec(layout)[1].replace(/<script[\s\S]*?<\/script>/g, '');

const $ = (id) => document.getElementById(id);

function call(id, fields = {}) {
  return { id, direction: 'out', number: id, name: '', status: 'active', held: false, muted: false, conference: false, answeredAt: Date.now(), ...fields };
}

let engine;
let screen;
beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
  document.body.innerHTML = bodyMarkup;
  window.__CORVANTA_IPC__ = { invoke: async () => null, listen: async () => 1, unlisten: async () => {} };
  engine = {
    canMerge: () => false,
    setHold: vi.fn(async () => {}),
    hangup: vi.fn(async () => {}),
    merge: vi.fn(async () => {}),
    answer: vi.fn(async () => {}),
  };
  screen = createCallScreen({
    engine,
    recording: { active: () => false, sync: async () => {}, toggle: async () => {} },
    tones: null,
    renderRecent: () => {},
    closeRecent: () => {},
  });
  screen.install();
});
afterEach(() => {
  vi.useRealTimers();
  delete window.__CORVANTA_IPC__;
});

describe('held calls', () => {
  it('keep their rows and buttons while the times run, so a click between two seconds is not lost', async () => {
    const shown = call('201', { answeredAt: Date.now() - 5_000 });
    const held = call('202', { held: true, answeredAt: Date.now() - 65_000 });
    engine.canMerge = () => true;
    screen.onCallsChanged([shown, held]);
    const resume = $('held-calls').querySelector('button[data-act="resume"]');
    const merge = $('held-calls').querySelector('button[data-act="merge"]');
    expect($('held-calls').querySelector('.who').textContent).toBe('202 · On hold · 1:05');

    await vi.advanceTimersByTimeAsync(2_000);
    expect($('held-calls').querySelector('.who').textContent).toBe('202 · On hold · 1:07');
    expect(resume.isConnected).toBe(true);
    expect(merge.isConnected).toBe(true);

    // A press before a tick and a release after it still make a click on the same button.
    resume.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    await vi.advanceTimersByTimeAsync(1_000);
    resume.click();
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.setHold).toHaveBeenCalledWith('202', false);
  });

  it.each([
    ['End', 'end', 'hangup', ['202']],
    ['Merge calls', 'merge', 'merge', []],
  ])('%s acts on the row', async (_label, act, method, args) => {
    engine.canMerge = () => true;
    screen.onCallsChanged([call('201'), call('202', { held: true })]);
    $('held-calls').querySelector(`button[data-act="${act}"]`).click();
    await vi.advanceTimersByTimeAsync(0);
    expect(engine[method]).toHaveBeenCalledWith(...args);
  });
});

describe('waiting banner', () => {
  it.each([
    ['Answer', 'answer', 'answer'],
    ['Decline', 'decline', 'hangup'],
  ])('%s acts on the call ringing in meanwhile', async (_label, act, method) => {
    page.contacts = [{ id: 'c1', name: 'Dana Lee', number: '203', blf: false }];
    screen.onCallsChanged([call('201'), call('203', { direction: 'in', status: 'ringing-in' })]);
    expect($('waiting').hidden).toBe(false);
    expect($('waiting').querySelector('.who').textContent).toBe('Dana Lee');
    $('waiting').querySelector(`button[data-act="${act}"]`).click();
    await vi.advanceTimersByTimeAsync(0);
    expect(engine[method]).toHaveBeenCalledWith('203');
    page.contacts = [];
  });
});

describe('end summaries', () => {
  it.each([
    [{ direction: 'out', endReason: 'cancelled' }, 'Call to 202 cancelled'],
    [{ direction: 'out', endReason: 'rejected' }, '202 is busy'],
    [{ direction: 'in', endReason: 'rejected' }, 'Declined call from 202'],
    [{ direction: 'in', endReason: 'missed' }, 'Missed call from 202'],
    [{ direction: 'out', endReason: 'failed', endDetail: 'Moved Temporarily, SIP 302' }, 'Call failed: Moved Temporarily, SIP 302'],
    [{ direction: 'out', endReason: 'failed', endDetail: null }, 'Call to 202 failed'],
    [{ direction: 'out', endReason: 'answered', answeredAt: 1_000_000 - 65_000 }, 'Call with 202 ended (1:05)'],
  ])('%o reads %j', (fields, text) => {
    expect(callEndSummary(call('202', fields), 1_000_000)).toBe(text);
  });
});

describe('recent calls that could not be read at start', () => {
  // store_set replies in turn ('fail' throws, anything else is the reply); unread: how start-up
  // left the stored list. The toast names the file the native store says it kept the list as.
  const kept = (file) => ({ kept_as: file });
  const said = (file) => `Recent calls could not be read; the old file was kept as ${file}.`;
  it.each([
    ['a write moves them aside: said once', true, [kept('calls.json.bad'), null], [said('calls.json.bad'), null]],
    ['an earlier copy is kept: the new name is said', true, [kept('calls.json.bad.2'), null], [said('calls.json.bad.2'), null]],
    ['a failed write keeps nothing aside: said after the next one', true, ['fail', kept('calls.json.bad.3')], [null, said('calls.json.bad.3')]],
    ['the store found nothing to move: nothing said', true, [null, null], [null, null]],
    ['a list read at start: nothing to say', false, [null], [null]],
  ])('%s', async (_label, unread, writes, toasts) => {
    page.recentCalls = [];
    page.recentCallsUnread = unread;
    const replies = [...writes];
    window.__CORVANTA_IPC__.invoke = async (name) => {
      if (name !== 'store_set') return null;
      const reply = replies.shift();
      if (reply === 'fail') throw 'No space left on device (os error 28)';
      return reply;
    };
    const seen = [];
    for (const [i] of writes.entries()) {
      $('toast').hidden = true;
      screen.onCallEnded(call(`30${i}`, { endReason: 'cancelled' }));
      await vi.advanceTimersByTimeAsync(0);
      seen.push($('toast').hidden ? null : $('toast').textContent);
    }
    expect(seen).toEqual(toasts);
    expect(page.recentCallsUnread).toBe(false);
    expect(page.recentCalls.map((r) => r.id)).toEqual(writes.map((_, i) => `30${i}`).reverse());
  });
});
