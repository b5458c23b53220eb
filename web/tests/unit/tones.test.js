import { describe, expect, test, vi } from 'vitest';
import {
  RING_SECONDS,
  RING_SOUND_SECONDS,
  RINGBACK_SECONDS,
  RINGBACK_SOUND_SECONDS,
  TonePlayer,
  ringSignal,
  ringbackSignal,
  toneWavBytes,
  updateTones,
} from '../../src/tones.js';

const ring = new DataView(toneWavBytes(RING_SECONDS, ringSignal, RING_SOUND_SECONDS));
const ringback = new DataView(toneWavBytes(RINGBACK_SECONDS, ringbackSignal, RINGBACK_SOUND_SECONDS));
const sample = (view, k) => view.getInt16(44 + 2 * k, true);

// Root mean square over a window; 25 ms and more is long enough that the 440/480 Hz beat
// (which makes single samples zero) cannot hide a tone.
function rms(view, from, to) {
  let sum = 0;
  for (let k = from; k < to; k++) sum += sample(view, k) ** 2;
  return Math.sqrt(sum / (to - from));
}
const MS = 16;

// Samples where the file differs from the reference: every sample from the signal, clamped,
// scaled and truncated one by one (NaN as 0).
function differingSamples(view, seconds, signal) {
  const differing = [];
  for (let k = 0; k < Math.floor(seconds * 16000); k++) {
    const expected = Math.trunc(Math.max(-1, Math.min(1, signal(k / 16000))) * 24575) || 0;
    if (sample(view, k) !== expected) differing.push(k);
  }
  return differing;
}
const unruly = (t) => [2, -2, 0.5, -0.5, NaN, -1e-9][Math.round(t * 16000) % 6];

describe('tone files', () => {
  test.each([
    ['ring', ring, RING_SECONDS, ringSignal],
    ['ringback', ringback, RINGBACK_SECONDS, ringbackSignal],
    ['clamped and truncated', new DataView(toneWavBytes(0.003, unruly)), 0.003, unruly],
  ])('%s: every sample as the signal gives it', (_name, view, seconds, signal) => {
    expect(differingSamples(view, seconds, signal)).toEqual([]);
  });

  test('header and size', () => {
    const text = (view, o, n) => String.fromCharCode(...Array.from({ length: n }, (_, i) => view.getUint8(o + i)));
    for (const [view, n] of [
      [ring, 48000],
      [ringback, 96000],
    ]) {
      expect(view.byteLength).toBe(44 + 2 * n);
      expect(text(view, 0, 4)).toBe('RIFF');
      expect(view.getUint32(4, true)).toBe(36 + 2 * n);
      expect(text(view, 8, 8)).toBe('WAVEfmt ');
      expect(view.getUint16(22, true)).toBe(1);
      expect(view.getUint32(24, true)).toBe(16000);
      expect(view.getUint16(34, true)).toBe(16);
      expect(view.getUint32(40, true)).toBe(2 * n);
    }
    expect(ring.byteLength).toBe(96044);
    expect(ringback.byteLength).toBe(192044);
  });

  test.each([
    // [name, file, from sample, to sample, sounds]
    ['ring first burst', ring, 0, 6400, true],
    ['ring gap', ring, 6400, 9600, false],
    ['ring second burst', ring, 9600, 16000, true],
    ['ring silence', ring, 16000, 48000, false],
    ['ringback tone', ringback, 0, 32000, true],
    ['ringback silence', ringback, 32000, 96000, false],
  ])('%s', (_name, view, from, to, sounds) => {
    for (let start = from; start + 25 * MS <= to; start += 25 * MS) {
      const level = rms(view, start, start + 25 * MS);
      if (sounds) expect(level).toBeGreaterThan(1000);
      else expect(level).toBe(0);
    }
  });

  test('peak levels stay under the scaled limits', () => {
    let ringPeak = 0;
    for (let k = 0; k < 48000; k++) ringPeak = Math.max(ringPeak, Math.abs(sample(ring, k)));
    let backPeak = 0;
    for (let k = 0; k < 96000; k++) backPeak = Math.max(backPeak, Math.abs(sample(ringback, k)));
    expect(ringPeak).toBeLessThanOrEqual(19660);
    expect(ringPeak).toBeGreaterThan(19000);
    expect(backPeak).toBeLessThanOrEqual(8601);
  });
});

describe('which tone sounds', () => {
  const players = () => ({
    ringTone: { play: vi.fn(), stop: vi.fn() },
    ringbackTone: { play: vi.fn(), stop: vi.fn() },
  });
  const settings = { ringerId: 'ringer-1', speakerId: '' };

  test.each([
    [[], null, null],
    [[{ status: 'ringing-in' }], 'ringer-1', null],
    [[{ status: 'active' }, { status: 'ringing-in' }], 'ringer-1', null],
    [[{ status: 'calling' }], null, ''],
    [[{ status: 'early' }], null, null],
    [[{ status: 'active' }], null, null],
  ])('%j', (calls, ringOn, ringbackOn) => {
    const p = players();
    updateTones(calls, settings, p);
    if (ringOn === null) expect(p.ringTone.stop).toHaveBeenCalled();
    else expect(p.ringTone.play).toHaveBeenCalledWith(ringOn);
    if (ringbackOn === null) expect(p.ringbackTone.stop).toHaveBeenCalled();
    else expect(p.ringbackTone.play).toHaveBeenCalledWith(ringbackOn);
  });
});

describe('the tone player', () => {
  // An audio element whose choice of output device takes until the test lets it finish.
  function slowAudio() {
    const pending = [];
    const audio = {
      playing: false,
      setSinkId: vi.fn(() => new Promise((resolve) => pending.push(resolve))),
      play: vi.fn(async () => {
        audio.playing = true;
      }),
      pause: vi.fn(() => {
        audio.playing = false;
      }),
    };
    return { audio, finishSinks: () => pending.splice(0).forEach((resolve) => resolve()) };
  }

  test.each([
    ['a stop while the output device is chosen wins', ['play', 'stop'], false],
    ['a play after that stop plays', ['play', 'stop', 'play'], true],
    ['a play alone plays', ['play'], true],
  ])('%s', async (_label, steps, playing) => {
    const { audio, finishSinks } = slowAudio();
    const player = new TonePlayer('blob:tone', audio);
    const plays = [];
    for (const step of steps) {
      if (step === 'play') plays.push(player.play('spk'));
      else player.stop();
    }
    finishSinks();
    await Promise.all(plays);
    expect(audio.playing).toBe(playing);
  });

  test('a tone given as a maker is made at its first play, once, and a stop before it makes nothing', async () => {
    const made = [];
    const elements = [];
    class FakeAudio {
      constructor() {
        elements.push(this);
      }
      play = vi.fn(async () => {});
      pause = vi.fn();
    }
    vi.stubGlobal('Audio', FakeAudio);
    try {
      const player = new TonePlayer(() => {
        made.push('tone');
        return 'blob:made';
      });
      player.stop();
      expect(made).toEqual([]);
      expect(elements).toEqual([]);
      await player.play('spk');
      await player.play('spk');
      player.stop();
      expect(made).toEqual(['tone']);
      expect(elements).toHaveLength(1);
      expect(elements[0]).toMatchObject({ src: 'blob:made', preload: 'none', loop: true });
      expect(elements[0].play).toHaveBeenCalledTimes(2);
      expect(elements[0].pause).toHaveBeenCalledTimes(1);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
