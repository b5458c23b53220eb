import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// What the call screen shows, as the recording control asks it.
const shown = { call: null, renders: 0 };

import { page } from '../../src/page_state.js';
import { createCallRecording, downsampleBlock, encodeWav, recordingFileName } from '../../src/recorder.js';

const ascii = (bytes, from, to) => String.fromCharCode(...bytes.slice(from, to));

describe('downsampleBlock', () => {
  it.each([
    [48000, 1365],
    [44100, 1486],
    [16000, 4096],
    [96000, 682],
  ])('a 4096-frame block at %i Hz gives %i samples', (rate, count) => {
    expect(downsampleBlock(new Float32Array(4096), rate).length).toBe(count);
  });

  it.each([
    [1.5, 32767],
    [1, 32767],
    [-1, -32767],
    [-3, -32767],
    [0.5, 16383],
    [-0.5, -16383],
    [0.00002, 0],
    [-0.00004, -1],
  ])('input %f is stored as %i', (value, sample) => {
    expect(downsampleBlock(new Float32Array(4096).fill(value), 48000)[0]).toBe(sample);
  });

  it('takes every frame at the whole part of i times the ratio', () => {
    const input = Float32Array.from({ length: 4096 }, (_, i) => i / 8192);
    const out = downsampleBlock(input, 44100);
    const ratio = 44100 / 16000;
    for (const i of [0, 1, 2, 3, 1000, 1485]) {
      expect(out[i]).toBe(Math.trunc((Math.floor(i * ratio) / 8192) * 32767));
    }
  });
});

describe('encodeWav', () => {
  it('an empty recording is a 44-byte file whose size fields are 36 and 0', () => {
    const bytes = encodeWav([]);
    expect(bytes.length).toBe(44);
    const view = new DataView(bytes.buffer);
    expect(view.getUint32(4, true)).toBe(36);
    expect(view.getUint32(40, true)).toBe(0);
  });

  it('writes the 16 kHz mono 16-bit header and the samples of all chunks in order', () => {
    const bytes = encodeWav([Int16Array.from([1, -2, 32767]), Int16Array.from([]), Int16Array.from([-32767, 256])]);
    const view = new DataView(bytes.buffer);
    expect(bytes.length).toBe(44 + 10);
    expect(ascii(bytes, 0, 4)).toBe('RIFF');
    expect(view.getUint32(4, true)).toBe(36 + 10);
    expect(ascii(bytes, 8, 16)).toBe('WAVEfmt ');
    expect(
      [
        view.getUint32(16, true),
        view.getUint16(20, true),
        view.getUint16(22, true),
        view.getUint32(24, true),
        view.getUint32(28, true),
        view.getUint16(32, true),
        view.getUint16(34, true),
      ],
    ).toEqual([16, 1, 1, 16000, 32000, 2, 16]);
    expect(ascii(bytes, 36, 40)).toBe('data');
    expect(view.getUint32(40, true)).toBe(10);
    expect([0, 1, 2, 3, 4].map((k) => view.getInt16(44 + 2 * k, true))).toEqual([1, -2, 32767, -32767, 256]);
    // little-endian on the wire
    expect([bytes[52], bytes[53]]).toEqual([0x00, 0x01]);
  });
});

describe('recordingFileName', () => {
  it.each([
    [new Date(2025, 2, 5, 14, 7, 9), '201', '2025-03-05 140709 201.wav'],
    [new Date(2024, 11, 31, 0, 0, 0), 'conference', '2024-12-31 000000 conference.wav'],
    [new Date(2026, 0, 1, 23, 59, 59), 'call', '2026-01-01 235959 call.wav'],
  ])('%s with %s', (date, label, name) => {
    expect(recordingFileName(date.getTime(), label)).toBe(name);
  });
});

// The page's recording control against a stand-in engine, recorder and native side.
describe('recording control', () => {
  let made;
  let saved;
  let toasts;
  let saveReply;
  const mic = { id: 'mic' };
  const remote = { id: 'remote' };

  const engine = (calls) => ({ list: calls, recordingTracks: () => [mic, remote] });
  let makeRecorder;
  let recording;
  // The recording control of a page whose engine has these calls.
  const use = (eng) => {
    recording = createCallRecording({
      engine: eng,
      currentCall: () => shown.call,
      renderCallView: () => {
        shown.renders += 1;
      },
      makeRecorder: (tracks) => makeRecorder(tracks),
    });
  };

  beforeEach(() => {
    made = [];
    saved = [];
    toasts = [];
    saveReply = (name) => Promise.resolve(`/rec/${name}`);
    shown.call = null;
    makeRecorder = (tracks) => {
      const r = {
        tracks: [tracks],
        startedAt: new Date(2025, 2, 5, 14, 7, 9).getTime(),
        stopped: false,
        setTracks(t) {
          this.tracks.push(t);
        },
        async stop() {
          this.stopped = true;
          return encodeWav([]);
        },
      };
      made.push(r);
      return r;
    };
    globalThis.document = {
      getElementById: (id) => (id === 'toast' ? { set textContent(t) { toasts.push(t); }, hidden: true } : null),
    };
    globalThis.window = {
      __CORVANTA_IPC__: {
        invoke(name, bytes, headers) {
          const fileName = decodeURIComponent(headers['x-file-name']);
          saved.push({ name, fileName, dir: decodeURIComponent(headers['x-dir']), size: bytes.length });
          return saveReply(fileName);
        },
      },
    };
    page.settings = { ...page.settings, autoRecord: false, recordDir: '' };
  });
  afterEach(() => {
    delete globalThis.document;
    delete globalThis.window;
  });

  it.each([
    [{ number: '201', conference: false }, '201'],
    [{ number: '201', conference: true }, 'conference'],
    [null, 'call'],
  ])('a recording started while %o is shown is labelled %s', async (call, label) => {
    shown.call = call;
    use(engine([{ status: 'active', held: false }]));
    recording.start();
    expect(recording.state.label).toBe(label);
    expect(made[0].tracks[0]).toEqual([mic, remote]);
    await recording.stop();
    expect(saved[0].fileName).toBe(`2025-03-05 140709 ${label}.wav`);
  });

  it('saves into the chosen folder and tells where; a refusal is shown with its text', async () => {
    page.settings = { ...page.settings, recordDir: '/home/u/Calls' };
    use(engine([{ status: 'active', held: false }]));
    shown.call = { number: '202' };
    recording.start();
    await recording.stop();
    expect(saved).toEqual([
      { name: 'save_recording', fileName: '2025-03-05 140709 202.wav', dir: '/home/u/Calls', size: 44 },
    ]);
    expect(toasts.at(-1)).toBe('Recording saved: /rec/2025-03-05 140709 202.wav');

    saveReply = () => Promise.reject('Cannot create folder /x: Permission denied');
    recording.start();
    await recording.stop();
    expect(toasts.at(-1)).toBe('Recording not saved: Cannot create folder /x: Permission denied');
    expect(recording.state.recorder).toBe(null);
  });

  it('keeps the label of the recording it finishes when another one starts meanwhile', async () => {
    use(engine([{ status: 'active', held: false }]));
    shown.call = { number: '201' };
    recording.start();
    let release;
    saveReply = (name) => new Promise((resolve) => (release = () => resolve(name)));
    const finishing = recording.stop();
    shown.call = { number: '203' };
    recording.start();
    await vi.waitFor(() => expect(release).toBeTypeOf('function'));
    release();
    await finishing;
    expect(saved[0].fileName).toBe('2025-03-05 140709 201.wav');
    expect(recording.state.label).toBe('203');
  });

  it.each([
    // [autoRecord, calls, running before, what happens]
    [false, [{ status: 'active', held: false }], false, 'nothing'],
    [true, [{ status: 'active', held: false }], false, 'starts'],
    [true, [{ status: 'active', held: true }], false, 'nothing'],
    [true, [{ status: 'ringing-in', held: false }], false, 'nothing'],
    [true, [{ status: 'active', held: true }, { status: 'active', held: false }], false, 'starts'],
    [false, [{ status: 'active', held: true }], true, 'retargets'],
    [true, [{ status: 'active', held: false }], true, 'retargets'],
    [false, [{ status: 'ringing-in', held: false }], true, 'saves'],
    [true, [], true, 'saves'],
  ])('autoRecord %s with %o, running %s: %s', async (autoRecord, calls, running, outcome) => {
    page.settings = { ...page.settings, autoRecord };
    use(engine(calls));
    if (running) recording.start();
    const before = made.length;
    await recording.sync();
    const got =
      made.length > before
        ? 'starts'
        : running && made[0].stopped
          ? 'saves'
          : running && made[0].tracks.length > 1
            ? 'retargets'
            : 'nothing';
    expect(got).toBe(outcome);
    if (outcome === 'saves') expect(saved.length).toBe(1);
  });

  it('the record button stops a running recording and starts one otherwise', async () => {
    use(engine([{ status: 'active', held: false }]));
    await recording.toggle();
    expect(recording.state.recorder).toBe(made[0]);
    await recording.toggle();
    expect(made[0].stopped).toBe(true);
    expect(recording.state.recorder).toBe(null);
  });
});
