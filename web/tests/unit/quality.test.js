import { describe, expect, it, vi } from 'vitest';

vi.mock('../../src/views/call_screen.js', () => ({ currentCall: () => null }));

import { condenseStats } from '../../src/engine/call_stats.js';
import { detailMarkup, detailRows, gradeLabel, gradeOf, windowRates } from '../../src/views/quality.js';

// A window of two snapshots one second apart; `d` is what changed between them.
function rates(d = {}, end = {}) {
  const start = condenseStats([], 10_000);
  const stop = {
    ...condenseStats([], 11_000),
    received: 50,
    samples: 48_000,
    sent: 50,
    bytesIn: 4000,
    bytesOut: 4000,
    ...d,
    ...end,
  };
  return windowRates(start, stop);
}

describe('grading', () => {
  it.each([
    ['nothing wrong', {}, 'good', 'Excellent'],
    ['no packet at all, however good the rest', { received: 0, rttMs: 1 }, 'poor', 'No audio'],
    ['4 % incoming loss', { received: 48, lost: 2 }, 'fair', 'Fair'],
    ['exactly 5 % incoming loss', { received: 95, lost: 5 }, 'fair', 'Fair'],
    ['6 % incoming loss', { received: 47, lost: 3 }, 'poor', 'Poor'],
    ['exactly 1 % incoming loss', { received: 99, lost: 1 }, 'good', 'Excellent'],
    ['a round trip of 350 ms', { rttMs: 350 }, 'fair', 'Fair'],
    ['a round trip of 300 ms', { rttMs: 300 }, 'good', 'Excellent'],
    ['jitter of exactly 30 ms', { jitterMs: 30 }, 'good', 'Excellent'],
    ['jitter of 31 ms', { jitterMs: 31 }, 'fair', 'Fair'],
    ['jitter of 61 ms', { jitterMs: 61 }, 'poor', 'Poor'],
    ['11 % filled-in audio', { concealed: 5280 }, 'poor', 'Poor'],
    ['4 % filled-in audio', { concealed: 1920 }, 'fair', 'Fair'],
    ['3 % outgoing loss', { sent: 100, lostOut: 3 }, 'fair', 'Fair'],
    ['exactly 2 % outgoing loss', { sent: 100, lostOut: 2 }, 'good', 'Excellent'],
  ])('%s grades %s', (_name, change, grade, label) => {
    const r = rates(change);
    expect(gradeOf(r)).toBe(grade);
    expect(gradeLabel(grade, r.noAudio)).toBe(label);
  });

  it('takes lost packets as at least 0 and the interval as at least half a second', () => {
    const start = { ...condenseStats([], 1000), lost: 10, lostOut: 10 };
    const end = { ...condenseStats([], 1100), received: 25, lost: 4, sent: 25, lostOut: 2, bytesIn: 1000 };
    const r = windowRates(start, end);
    expect([r.lossIn, r.lossOut, r.packetsInPerSecond, r.kbpsIn]).toEqual([0, 0, 50, 16]);
  });
});

describe('popover rows', () => {
  const row = (rows, label) => rows.find((r) => r.label === label);
  const stats = (over = {}) => ({ ...condenseStats([], 0), ...over });

  it.each([
    ['Round trip', { rttMs: 199 }, '199 ms', ''],
    ['Round trip', { rttMs: 300 }, '300 ms', 'warn'],
    ['Round trip', { rttMs: 350 }, '350 ms', 'warn'],
    ['Round trip', { rttMs: 400 }, '400 ms', 'bad'],
    ['Jitter', { jitterMs: 29 }, '29 ms', ''],
    ['Jitter', { jitterMs: 30 }, '30 ms', 'warn'],
    ['Jitter', { jitterMs: 60 }, '60 ms', 'bad'],
  ])('%s of %o reads %s, marked %j', (label, s, value, mark) => {
    const r = rates({}, s);
    expect(row(detailRows(r, stats(s), null), label)).toEqual({ label, value, mark });
  });

  it.each([
    [50, ''],
    [45, ''],
    [43, ''],
    [42, 'warn'],
    [36, 'warn'],
    [35, 'bad'],
    [0, 'bad'],
  ])('%i packets per second in is marked %j', (pps, mark) => {
    const r = rates({ received: pps, sent: 50 });
    expect(row(detailRows(r, stats(), null), 'Packets/s in / out')).toEqual({
      label: 'Packets/s in / out',
      value: `${pps} / 50`,
      mark,
    });
  });

  it.each([
    ['Loss incoming', { received: 99, lost: 1 }, '1.0%', 'warn'],
    ['Loss incoming', { received: 95, lost: 5 }, '5.0%', 'bad'],
    ['Loss incoming', { received: 199, lost: 1 }, '0.5%', ''],
    ['Loss outgoing', { sent: 100, lostOut: 2 }, '2.0%', 'warn'],
    ['Loss outgoing', { sent: 1000, lostOut: 19 }, '1.9%', ''],
    ['Audio filled in', { concealed: 1440 }, '3.0%', 'warn'],
    ['Audio filled in', { concealed: 4800 }, '10.0%', 'bad'],
  ])('%s with %o reads %s, marked %j', (label, change, value, mark) => {
    expect(row(detailRows(rates(change), stats(), null), label)).toEqual({ label, value, mark });
  });

  it.each([
    [{ localType: '' }, 'Connecting'],
    [{ localType: 'relay', relayProtocol: 'tcp', localProtocol: 'udp' }, 'Relayed (TURN over TCP)'],
    [{ localType: 'relay', relayProtocol: '', localProtocol: 'udp' }, 'Relayed (TURN over UDP)'],
    [{ localType: 'host', localProtocol: 'udp' }, 'Direct (UDP)'],
    [{ localType: 'srflx', localProtocol: 'tcp' }, 'Direct (TCP)'],
  ])('route of %o reads %s', (s, value) => {
    expect(row(detailRows(rates(), stats(s), null), 'Route').value).toBe(value);
  });

  it.each([
    [null, 'Standard'],
    [{ mode: 'off' }, 'Standard'],
    [{ mode: 'direct' }, 'Secure 443'],
    [{ mode: 'tunnel' }, 'Tunnel'],
  ])('network mode of %o reads %s', (config, value) => {
    expect(row(detailRows(rates(), stats(), config), 'Network mode').value).toBe(value);
  });

  it('shows Unknown for a missing codec and media server, the bitrates in whole kbit/s, all eleven rows in order', () => {
    const rows = detailRows(rates({ bytesIn: 4100, bytesOut: 2000 }), stats(), null);
    expect(rows.map((r) => r.label)).toEqual([
      'Network mode',
      'Route',
      'Media server',
      'Codec',
      'Round trip',
      'Jitter',
      'Loss incoming',
      'Loss outgoing',
      'Audio filled in',
      'Bitrate in / out',
      'Packets/s in / out',
    ]);
    expect(row(rows, 'Codec').value).toBe('Unknown');
    expect(row(rows, 'Media server').value).toBe('Unknown');
    expect(row(rows, 'Bitrate in / out').value).toBe('33 / 16 kbps');
  });

  it('escapes what it puts into the markup', () => {
    const html = detailMarkup([{ label: 'Media server', value: '<b>"x"&\'y\'', mark: 'warn' }]);
    expect(html).toBe('<dt>Media server</dt><dd class="warn">&lt;b&gt;&quot;x&quot;&amp;&#39;y&#39;</dd>');
  });
});

describe('statistics snapshot', () => {
  const report = [
    { id: 'c0', type: 'codec', mimeType: 'audio/telephone-event', clockRate: 8000 },
    { id: 'c1', type: 'codec', mimeType: 'audio/opus', clockRate: 48000 },
    {
      id: 'in',
      type: 'inbound-rtp',
      kind: 'audio',
      packetsReceived: 500,
      packetsLost: 3,
      concealedSamples: 960,
      totalSamplesReceived: 480000,
      bytesReceived: 40000,
      jitter: 0.0126,
      codecId: 'c1',
    },
    { id: 'v', type: 'inbound-rtp', kind: 'video', packetsReceived: 9 },
    { id: 'out', type: 'outbound-rtp', kind: 'audio', packetsSent: 498, bytesSent: 39000 },
    { id: 'rin', type: 'remote-inbound-rtp', kind: 'audio', packetsLost: 4 },
    { id: 'p0', type: 'candidate-pair', nominated: false, state: 'succeeded', currentRoundTripTime: 9, localCandidateId: 'l0' },
    {
      id: 'p1',
      type: 'candidate-pair',
      nominated: true,
      state: 'succeeded',
      currentRoundTripTime: 0.0424,
      localCandidateId: 'l1',
      remoteCandidateId: 'r1',
    },
    { id: 'l0', type: 'local-candidate', candidateType: 'host', protocol: 'udp' },
    { id: 'l1', type: 'local-candidate', candidateType: 'relay', protocol: 'udp', relayProtocol: 'tcp' },
    { id: 'r1', type: 'remote-candidate', ip: '203.0.113.9', port: 3478 },
  ];

  it('condenses the audio entries and the selected pair', () => {
    expect(condenseStats(report, 123)).toEqual({
      received: 500,
      lost: 3,
      concealed: 960,
      samples: 480000,
      bytesIn: 40000,
      jitterMs: 13,
      sent: 498,
      bytesOut: 39000,
      lostOut: 4,
      rttMs: 42,
      codec: 'opus 48 kHz',
      localType: 'relay',
      localProtocol: 'udp',
      relayProtocol: 'tcp',
      remoteAddress: '203.0.113.9:3478',
      at: 123,
    });
  });

  it.each([
    [{ id: 'c1', type: 'codec', mimeType: 'audio/PCMU', clockRate: 0 }, 'PCMU'],
    [{ id: 'c1', type: 'codec', mimeType: 'audio/G722', clockRate: 8000 }, 'G722 8 kHz'],
  ])('codec %o reads %s', (codec, text) => {
    const entries = [{ type: 'inbound-rtp', kind: 'audio', codecId: 'c1' }, codec];
    expect(condenseStats(entries, 0).codec).toBe(text);
  });

  it('leaves everything at 0 or empty without a selected pair or audio entries', () => {
    const s = condenseStats([{ type: 'candidate-pair', nominated: true, state: 'in-progress', currentRoundTripTime: 1 }], 5);
    expect(s.rttMs).toBe(0);
    expect(s.localType).toBe('');
    expect(s.remoteAddress).toBe('');
    expect(s.received).toBe(0);
  });

  it('a remote candidate with address and port 0 shows the address alone', () => {
    const entries = [
      { type: 'candidate-pair', nominated: true, state: 'succeeded', remoteCandidateId: 'r' },
      { id: 'r', address: '192.0.2.1', port: 0 },
    ];
    expect(condenseStats(entries, 0).remoteAddress).toBe('192.0.2.1');
  });
});
