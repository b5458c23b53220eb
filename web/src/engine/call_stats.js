// Call statistics: one condensed snapshot of a call's WebRTC statistics report.

// One snapshot of a call's WebRTC statistics report (its entries in report order).
export function condenseStats(entries, at) {
  const stats = {
    received: 0,
    lost: 0,
    concealed: 0,
    samples: 0,
    bytesIn: 0,
    jitterMs: 0,
    sent: 0,
    bytesOut: 0,
    lostOut: 0,
    rttMs: 0,
    codec: '',
    localType: '',
    localProtocol: '',
    relayProtocol: '',
    remoteAddress: '',
    at,
  };
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const text = (v) => (typeof v === 'string' ? v : '');
  let codecId = '';
  let pair = null;
  for (const e of entries) {
    if (e.type === 'inbound-rtp' && e.kind === 'audio') {
      stats.received = num(e.packetsReceived);
      stats.lost = num(e.packetsLost);
      stats.concealed = num(e.concealedSamples);
      stats.samples = num(e.totalSamplesReceived);
      stats.bytesIn = num(e.bytesReceived);
      stats.jitterMs = Math.round(num(e.jitter) * 1000);
      codecId = text(e.codecId);
    } else if (e.type === 'outbound-rtp' && e.kind === 'audio') {
      stats.sent = num(e.packetsSent);
      stats.bytesOut = num(e.bytesSent);
    } else if (e.type === 'remote-inbound-rtp' && e.kind === 'audio') {
      stats.lostOut = num(e.packetsLost);
    } else if (e.type === 'candidate-pair' && e.nominated && e.state === 'succeeded') {
      pair = e;
      if (typeof e.currentRoundTripTime === 'number') stats.rttMs = Math.round(e.currentRoundTripTime * 1000);
    }
  }
  for (const e of entries) {
    if (codecId && e.id === codecId) {
      const rate = num(e.clockRate);
      stats.codec = `${text(e.mimeType).replace(/^audio\//, '')} ${rate ? `${rate / 1000} kHz` : ''}`.trim();
    }
    if (pair && e.id === pair.localCandidateId) {
      stats.localType = text(e.candidateType);
      stats.localProtocol = text(e.protocol);
      stats.relayProtocol = text(e.relayProtocol);
    }
    if (pair && e.id === pair.remoteCandidateId) {
      const port = num(e.port);
      stats.remoteAddress = `${text(e.address) || text(e.ip)}${port ? `:${port}` : ''}`;
    }
  }
  return stats;
}

// The snapshot of a session's peer connection now, or null when it has none.
export async function sessionStats(session, now = Date.now) {
  const pc = session?.sessionDescriptionHandler?.peerConnection;
  if (!pc) return null;
  const report = await pc.getStats();
  const entries = [];
  report.forEach((entry) => entries.push(entry));
  return condenseStats(entries, now());
}
