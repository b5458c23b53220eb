// The one WAV writer of the page: a 44-byte RIFF/WAVE header (PCM, mono, 16 bit) and the samples
// of all chunks in order, little-endian.
export const WAV_HEADER_BYTES = 44;
const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

export function wavBytes(chunks, rate) {
  const n = chunks.reduce((sum, c) => sum + c.length, 0);
  const buffer = new ArrayBuffer(WAV_HEADER_BYTES + 2 * n);
  const view = new DataView(buffer);
  const text = (offset, s) => {
    for (let i = 0; i < s.length; i++) view.setUint8(offset + i, s.charCodeAt(i));
  };
  text(0, 'RIFF');
  view.setUint32(4, 36 + 2 * n, true);
  text(8, 'WAVEfmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, 2 * n, true);
  let offset = WAV_HEADER_BYTES;
  for (const chunk of chunks) {
    if (LITTLE_ENDIAN && chunk instanceof Int16Array) {
      // The samples' own bytes are already in file order: one copy instead of a call per sample
      // (which the tones, made while the page starts, would pay before any of it is compiled).
      new Int16Array(buffer, offset, chunk.length).set(chunk);
      offset += 2 * chunk.length;
      continue;
    }
    for (let i = 0; i < chunk.length; i++, offset += 2) view.setInt16(offset, chunk[i], true);
  }
  return new Uint8Array(buffer);
}
