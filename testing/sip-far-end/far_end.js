// The far end of test calls: a sip.js phone in a browser whose microphone is a known tone
// (the browser's fake capture file). It registers an extension, answers by itself when asked,
// and measures what it hears so tests can tell the other side's tone from silence. It also
// plays the notifier of event subscriptions: it accepts every SUBSCRIBE (or refuses it with a
// set code) and sends NOTIFYs with the body the test set for that event package.
import { Invitation, Inviter, Registerer, SessionState, UserAgent } from 'sip.js';

const state = {
  registered: false,
  regError: null,
  calls: 0,
  established: 0,
  ended: 0,
  infos: [],
  refers: [],
  referAnswers: 0,
  lastEndCode: null,
  withheld: 0,
  // The CSeq header of every CANCEL that reached this far end.
  cancels: [],
  refusedReinvites: 0,
  delayedReinvites: 0,
  subscribes: [],
  notifies: [],
};

// Event package -> { contentType, content } of the NOTIFYs sent for it.
const notifyBodies = {};
// Subscriptions this far end accepted, as notifier dialogs.
const notifierDialogs = [];

let ua = null;
let registerer = null;
let session = null;
let options = {};
let analyser = null;
let audioContext = null;
// The levels near one frequency noted by `watchLevel`, and its timer.
let levels = [];
let levelTimer = null;

// Removes telephone-event from an SDP so the other side must send DTMF as SIP INFO.
function stripTelephoneEvent(description) {
  const sdp = description.sdp;
  const pts = [...sdp.matchAll(/a=rtpmap:(\d+) telephone-event\/\d+/g)].map((m) => m[1]);
  if (!pts.length) return Promise.resolve(description);
  let out = sdp
    .split('\r\n')
    .filter((line) => !pts.some((pt) => line.startsWith(`a=rtpmap:${pt} `) || line.startsWith(`a=fmtp:${pt} `)))
    .map((line) => {
      if (!line.startsWith('m=audio ')) return line;
      const parts = line.split(' ');
      return [...parts.slice(0, 3), ...parts.slice(3).filter((p) => !pts.includes(p))].join(' ');
    })
    .join('\r\n');
  return Promise.resolve({ type: description.type, sdp: out });
}

function modifiers() {
  return options.dtmf === 'info' ? [stripTelephoneEvent] : [];
}

// Re-INVITEs answered with a provisional answer only ("withhold"), until `releaseWithheld`.
const withheld = [];

// A re-INVITE answered as the test set it: "302" redirects it, "no-sdp" accepts it without a
// session description, "withhold" answers only provisionally, "silent" not at all, a number
// (488, 491...) refuses it with that code; otherwise the library answers it as usual, after
// `reinviteDelayMs` when that is set. Like the library, it never ends a re-INVITE for a CANCEL.
function answerReinvites(s) {
  const usual = s.onInviteRequest.bind(s);
  s.onInviteRequest = (request) => {
    if (options.reinviteReply === '302') {
      // The library's in-dialog redirect only rolls the dialog back and throws "Unimplemented";
      // the plain server transaction's redirect then sends the answer.
      const contact = [UserAgent.makeURI(`sip:${options.extension}@${options.domain}`)];
      try {
        request.redirect(contact);
      } catch {
        Object.getPrototypeOf(Object.getPrototypeOf(request)).redirect.call(request, contact);
      }
    } else if (options.reinviteReply === 'no-sdp') {
      request.accept({ statusCode: 200, extraHeaders: [`Contact: ${ua.contact.toString()}`] });
    } else if (typeof options.reinviteReply === 'number') {
      state.refusedReinvites += 1;
      request.reject({ statusCode: options.reinviteReply });
    } else if (options.reinviteReply === 'withhold' || options.reinviteReply === 'silent') {
      state.withheld += 1;
      if (options.reinviteReply === 'withhold') request.progress();
      withheld.push({ request, usual });
    } else if (options.reinviteDelayMs) {
      setTimeout(() => {
        usual(request);
        state.delayedReinvites += 1;
      }, options.reinviteDelayMs);
    } else {
      usual(request);
    }
  };
}

function listen(s) {
  session = s;
  state.calls += 1;
  answerReinvites(s);
  s.delegate = {
    onInfo: (info) => {
      state.infos.push({
        contentType: info.request.getHeader('content-type'),
        body: info.request.body,
      });
      info.accept();
    },
    // A REFER is taken, or refused with the code `referReply` when the test set one; answered
    // `referDelayMs` later when that is set.
    onRefer: (referral) => {
      state.refers.push({ referTo: referral.request.getHeader('refer-to') });
      const reply = options.referReply;
      const answer = () =>
        Promise.resolve()
          .then(() => (reply ? referral.reject({ statusCode: reply }) : referral.accept()))
          .then(() => (state.referAnswers += 1))
          .catch(() => {});
      if (options.referDelayMs) setTimeout(answer, options.referDelayMs);
      else answer();
    },
  };
  s.stateChange.addListener((st) => {
    if (st === SessionState.Established) {
      state.established += 1;
      attachAnalyser(s);
    } else if (st === SessionState.Terminated) {
      state.ended += 1;
      if (session === s) session = null;
    }
  });
}

function sendNotify(d) {
  d.cseq += 1;
  const body = notifyBodies[d.event];
  const message = ua.userAgentCore.makeOutgoingRequestMessage(
    'NOTIFY',
    d.target,
    d.localUri,
    d.remoteUri,
    { callId: d.callId, cseq: d.cseq, fromTag: d.localTag, toTag: d.remoteTag, routeSet: d.routeSet },
    [`Event: ${d.event}`, `Subscription-State: active;expires=${d.expires}`, `Contact: ${ua.contact.toString()}`],
    body ? { contentType: body.contentType, contentDisposition: 'render', content: body.content } : undefined,
  );
  return new Promise((resolve) => {
    ua.userAgentCore.request(message, {
      onAccept: () => resolve(200),
      onReject: (response) => resolve(response.message.statusCode),
    });
  }).then((code) => {
    state.notifies.push({ event: d.event, code });
    return code;
  });
}

function onSubscribeRequest(incoming) {
  const req = incoming.message;
  const event = (req.getHeader('event') ?? '').split(';')[0].trim();
  const expires = Number(req.getHeader('expires') ?? 3600);
  state.subscribes.push({
    event,
    expires,
    accept: req.getHeader('accept') ?? '',
    ruri: req.ruri.toString(),
    from: req.from.uri.toString(),
  });
  if (options.subscribeReply) {
    incoming.reject({ statusCode: options.subscribeReply });
    return;
  }
  incoming.accept({ statusCode: 200, extraHeaders: [`Expires: ${expires}`, `Contact: ${ua.contact.toString()}`] });
  if (expires === 0) return;
  const d = {
    event,
    expires,
    callId: req.callId,
    localTag: incoming.toTag,
    remoteTag: req.fromTag,
    localUri: req.to.uri,
    remoteUri: req.from.uri,
    target: req.parseHeader('contact').uri,
    routeSet: req.getHeaders('record-route'),
    cseq: 0,
  };
  notifierDialogs.push(d);
  sendNotify(d);
}

function attachAnalyser(s) {
  const stream = s.sessionDescriptionHandler?.remoteMediaStream;
  if (!stream) return;
  // Chromium only feeds a remote WebRTC stream into Web Audio while a media element plays it.
  const element = new Audio();
  element.muted = true;
  element.srcObject = stream;
  element.play().catch(() => {});
  audioContext = audioContext ?? new AudioContext();
  audioContext.resume().catch(() => {});
  const source = audioContext.createMediaStreamSource(stream);
  analyser = audioContext.createAnalyser();
  analyser.fftSize = 4096;
  analyser.smoothingTimeConstant = 0;
  source.connect(analyser);
  window.__farEndElement = element;
}

// The loudest frequency heard now and the level near a given frequency (dB).
function hearing(frequency) {
  if (!analyser) return null;
  const bins = new Float32Array(analyser.frequencyBinCount);
  analyser.getFloatFrequencyData(bins);
  const hz = audioContext.sampleRate / analyser.fftSize;
  let peak = 0;
  for (let i = 1; i < bins.length; i++) if (bins[i] > bins[peak]) peak = i;
  const time = new Float32Array(analyser.fftSize);
  analyser.getFloatTimeDomainData(time);
  let sum = 0;
  for (const v of time) sum += v * v;
  const rms = Math.sqrt(sum / time.length);
  let near = -Infinity;
  if (frequency) {
    const k = Math.round(frequency / hz);
    for (let i = Math.max(0, k - 2); i <= Math.min(bins.length - 1, k + 2); i++) near = Math.max(near, bins[i]);
  }
  return { peakHz: peak * hz, peakDb: bins[peak], rms, nearDb: near };
}

// Sends a request of this far end's own through `send(requestDelegate)`; resolves with the status
// code of its final answer, or with the library's error text when it is not sent.
function finalAnswerOf(send) {
  return new Promise((resolve) => {
    const answered = (response) => resolve(response.message.statusCode);
    send({ onAccept: answered, onReject: answered }).catch((error) => resolve(error.message));
  });
}

window.farEnd = {
  state,
  configure(opts) {
    options = { ...options, ...opts };
  },
  async start(opts) {
    options = opts;
    const uri = UserAgent.makeURI(`sip:${opts.extension}@${opts.domain}`);
    ua = new UserAgent({
      uri,
      authorizationUsername: opts.extension,
      authorizationPassword: opts.password,
      transportOptions: { server: opts.wsUrl },
      contactParams: { transport: 'ws' },
      hackIpInContact: true,
      logLevel: 'error',
      sessionDescriptionHandlerFactoryOptions: {
        // Without ICE servers gathering ends as soon as the host addresses are known; the limit
        // only matters on a starved machine, where a short one would offer no address at all.
        iceGatheringTimeout: 10_000,
        peerConnectionConfiguration: { iceServers: [] },
      },
      delegate: {
        onSubscribeRequest,
        onInvite: (invitation) => {
          listen(invitation);
          if (options.autoAnswer) {
            setTimeout(() => {
              invitation
                .accept({
                  sessionDescriptionHandlerOptions: { constraints: { audio: true, video: false } },
                  sessionDescriptionHandlerModifiers: modifiers(),
                })
                .catch(() => {});
            }, options.answerDelayMs ?? 300);
          } else if (options.rejectWith) {
            invitation
              .reject({ statusCode: options.rejectWith.code, extraHeaders: options.rejectWith.headers ?? [] })
              .catch(() => {});
          }
        },
      },
    });
    const receive = ua.userAgentCore.receiveIncomingRequestFromTransport.bind(ua.userAgentCore);
    ua.userAgentCore.receiveIncomingRequestFromTransport = (message) => {
      if (message.method === 'CANCEL') state.cancels.push(message.getHeader('cseq'));
      return receive(message);
    };
    await ua.start();
    registerer = new Registerer(ua, { expires: 300 });
    await new Promise((resolve) => {
      registerer.register({
        requestDelegate: {
          onAccept: () => {
            state.registered = true;
            resolve();
          },
          onReject: (r) => {
            state.regError = r.message.statusCode;
            resolve();
          },
        },
      });
    });
    return state.registered;
  },
  // With `video` the call offers the fake camera beside the microphone.
  async call(target, { video = false } = {}) {
    const inviter = new Inviter(ua, UserAgent.makeURI(target), {
      sessionDescriptionHandlerOptions: { constraints: { audio: true, video } },
      sessionDescriptionHandlerModifiers: modifiers(),
    });
    listen(inviter);
    state.lastEndCode = null;
    await inviter.invite({
      requestDelegate: {
        onReject: (response) => {
          state.lastEndCode = response.message.statusCode;
        },
      },
    });
  },
  answer() {
    if (session instanceof Invitation && session.state === SessionState.Initial) {
      return session.accept({
        sessionDescriptionHandlerOptions: { constraints: { audio: true, video: false } },
        sessionDescriptionHandlerModifiers: modifiers(),
      });
    }
    return Promise.resolve();
  },
  async hangup() {
    const s = session;
    if (!s) return;
    if (s.state === SessionState.Established) await s.bye();
    else if (s instanceof Inviter) await s.cancel();
    else if (s instanceof Invitation) await s.reject();
  },
  hearing,
  // From now on notes, every 25 ms while a call is up, the level (dB) near `frequency` of what it
  // hears: a test then sees every moment, not only those it happened to ask about.
  watchLevel(frequency) {
    clearInterval(levelTimer);
    levels = [];
    levelTimer = setInterval(() => {
      if (session?.state !== SessionState.Established) return;
      const h = hearing(frequency);
      // A number also for silence, once read out of the page.
      if (h) levels.push(Math.max(-999, h.nearDb));
    }, 25);
  },
  levels() {
    return levels;
  },
  // Holds (or resumes) the call with a re-INVITE of this far end's own; resolves with the status
  // code of its final answer.
  hold(on) {
    const s = session;
    if (!s || s.state !== SessionState.Established) return Promise.resolve('no call');
    return finalAnswerOf((requestDelegate) =>
      s.invite({ sessionDescriptionHandlerOptions: { hold: Boolean(on) }, requestDelegate }),
    );
  },
  // Sends a REFER to `target` in the current call; resolves with the final answer's code.
  refer(target) {
    const s = session;
    if (!s) return Promise.resolve(null);
    return finalAnswerOf((requestDelegate) => s.refer(UserAgent.makeURI(target), { requestDelegate }));
  },
  // Ends every withheld re-INVITE: with a final refusal of that code, or, given "accept", with
  // the answer the library makes.
  releaseWithheld(code = 487) {
    for (const { request, usual } of withheld.splice(0)) {
      try {
        if (code === 'accept') usual(request);
        else request.reject({ statusCode: code });
      } catch {
        // already ended
      }
    }
  },
  // Sets the body of later NOTIFYs for a package; with `send`, notifies every subscriber of it now.
  async setNotifyBody(event, contentType, content, send = false) {
    notifyBodies[event] = { contentType, content };
    if (!send) return [];
    return Promise.all(notifierDialogs.filter((d) => d.event === event).map(sendNotify));
  },
  sessionState() {
    return session ? session.state : null;
  },
  // The session description the other side answered or offered last.
  remoteSdp() {
    return session?.sessionDescriptionHandler?.peerConnection?.currentRemoteDescription?.sdp ?? null;
  },
  async stop() {
    try {
      await ua?.stop();
    } catch {
      // closing anyway
    }
  },
};
