// Reading the page's recordings: the 44-byte WAV header and the 16-bit samples, and the strength
// of one frequency in them.

export function parseWav(buffer) {
  const view = new DataView(buffer.buffer, buffer.byteOffset, buffer.byteLength);
  const header = {
    riff: buffer.toString('ascii', 0, 4),
    wave: buffer.toString('ascii', 8, 16),
    riffSize: view.getUint32(4, true),
    format: view.getUint16(20, true),
    channels: view.getUint16(22, true),
    rate: view.getUint32(24, true),
    byteRate: view.getUint32(28, true),
    blockAlign: view.getUint16(32, true),
    bits: view.getUint16(34, true),
    data: buffer.toString('ascii', 36, 40),
    dataSize: view.getUint32(40, true),
  };
  const samples = new Int16Array(Math.floor(header.dataSize / 2));
  for (let i = 0; i < samples.length; i++) samples[i] = view.getInt16(44 + 2 * i, true);
  return { header, samples };
}

// Amplitude (full scale 32767) of the component at `hz`.
export function amplitudeAt(samples, hz, rate = 16000) {
  let re = 0;
  let im = 0;
  for (let n = 0; n < samples.length; n++) {
    const w = (2 * Math.PI * hz * n) / rate;
    re += samples[n] * Math.cos(w);
    im -= samples[n] * Math.sin(w);
  }
  return (2 * Math.hypot(re, im)) / samples.length;
}
