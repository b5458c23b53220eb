// The conference mix in the page: each member is sent the user's microphone and every other
// member's voice, never its own; the user hears all members.

// Starts a promise-returning step whose failure is nobody's concern.
function quietly(fn) {
  Promise.resolve()
    .then(fn)
    .catch(() => {});
}

export class ConferenceMix {
  constructor(ctx, micGain, sinks, mic) {
    this.ctx = ctx;
    this.micGain = micGain;
    this.sinks = sinks;
    // The microphone capture that feeds the mix.
    this.mic = mic;
  }

  // Mixes the given members; null when fewer than two or no live microphone. audioSender(call)
  // gives a call's audio sender; hear(stream) plays what the user hears.
  static build(members, { audioSender, hear }) {
    const mic = members.map((c) => c.micTrack).find((t) => t && t.readyState === 'live');
    if (members.length < 2 || !mic) return null;

    const ctx = new AudioContext();
    const micGain = ctx.createGain();
    micGain.gain.value = members.some((c) => c.muted) ? 0 : 1;
    mic.enabled = true;
    ctx.createMediaStreamSource(new MediaStream([mic])).connect(micGain);

    const sinks = [];
    const sources = new Map();
    for (const call of members) {
      const stream = call.session?.sessionDescriptionHandler?.remoteMediaStream;
      if (!stream) continue;
      // Chromium feeds a remote WebRTC stream into Web Audio only while a media element plays it.
      const sink = new Audio();
      sink.muted = true;
      sink.srcObject = stream;
      quietly(() => sink.play());
      sinks.push(sink);
      sources.set(call.id, ctx.createMediaStreamSource(stream));
    }

    for (const call of members) {
      const destination = ctx.createMediaStreamDestination();
      micGain.connect(destination);
      for (const [id, source] of sources) if (id !== call.id) source.connect(destination);
      const sender = audioSender(call);
      if (sender) quietly(() => sender.replaceTrack(destination.stream.getAudioTracks()[0]));
    }

    const mine = ctx.createMediaStreamDestination();
    for (const source of sources.values()) source.connect(mine);
    hear(mine.stream);
    quietly(() => ctx.resume());
    return new ConferenceMix(ctx, micGain, sinks, mic);
  }

  setMuted(mute) {
    this.micGain.gain.value = mute ? 0 : 1;
  }

  close() {
    for (const sink of this.sinks) sink.srcObject = null;
    quietly(() => this.ctx.close());
  }
}
