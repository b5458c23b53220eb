// The phone engine against a stand-in for sip.js (addresses are still parsed by the real
// library), with fake timers for its schedules.
import { JSDOM } from 'jsdom';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

// nextStart: what the next user agent's start does: 'connect', 'fail' or 'hang'. media: how the
// next INVITEs set up their media, as sip.js does: null for at once, else { captureMs, iceMs,
// fails } (the microphone opens after captureMs, or fails with the text `fails`; the INVITE goes
// out iceMs later).
const made = vi.hoisted(() => ({ uas: [], registerers: [], inviters: [], subscribers: [], nextStart: 'hang', media: null }));

vi.mock('sip.js', async (importOriginal) => {
  const real = await importOriginal();

  class Emitter {
    constructor() {
      this.listeners = [];
    }
    addListener(fn) {
      this.listeners.push(fn);
    }
    removeListener(fn) {
      this.listeners = this.listeners.filter((l) => l !== fn);
    }
    emit(value) {
      for (const fn of [...this.listeners]) fn(value);
    }
  }

  class FakeUserAgent {
    static makeURI = real.UserAgent.makeURI;
    constructor(options) {
      this.options = options;
      this.connected = false;
      this.startResult = null;
      this.reconnects = [];
      this.stopped = false;
      this.transport = {
        disconnect: vi.fn(async () => this.drop()),
      };
      // The core the library's requests go through: a REGISTER's delegate as the engine hands
      // it on (the registerer's own handling inside), and each OPTIONS with its delegate, which
      // a healthy PBX answers at once unless a test takes that part.
      this.probes = [];
      this.answersProbes = true;
      this.userAgentCore = {
        configuration: { aor: options.uri },
        // The requests under way, either side's, by name, as the library keeps them.
        userAgentClients: new Map(),
        userAgentServers: new Map(),
        register: (request, delegate) => delegate,
        makeOutgoingRequestMessage: (method, target) => ({ method, target: String(target) }),
        request: (message, delegate) => {
          this.probes.push({ message, delegate });
          if (this.answersProbes) delegate.onAccept({ message: { statusCode: 200, getHeader: () => 'SIP/2.0/WS x' } });
          // As the library: a question left unanswered ends as a 408 of its own after 32 s.
          else setTimeout(() => delegate.onReject({ message: { statusCode: 408, getHeader: () => undefined } }), 32_000);
        },
      };
      const mode = made.nextStart;
      this.start = vi.fn(() => {
        if (mode === 'connect') {
          this.connect();
          return Promise.resolve();
        }
        if (mode === 'fail') return Promise.reject(new Error('refused'));
        return new Promise(() => {});
      });
      this.reconnect = vi.fn(() => {
        this.reconnects.push(Date.now());
        return this.reconnectResult ? this.reconnectResult() : Promise.reject(new Error('refused'));
      });
      this.stop = vi.fn(() => this.stopResult ?? Promise.resolve());
      made.uas.push(this);
    }
    isConnected() {
      return this.connected;
    }
    connect() {
      this.connected = true;
      this.options.delegate.onConnect();
    }
    drop(error) {
      if (!this.connected) return;
      this.connected = false;
      this.options.delegate.onDisconnect(error);
    }
  }

  class FakeRegisterer {
    constructor(ua, options) {
      this.ua = ua;
      this.options = options;
      this.stateChange = new Emitter();
      this.requests = [];
      this.unregister = vi.fn(async () => {});
      this.dispose = vi.fn(async () => {});
      this.state = real.RegistererState.Initial;
      // As the library: from a REGISTER until its final answer has been handed on, and no
      // other REGISTER meanwhile.
      this.waiting = false;
      made.registerers.push(this);
    }
    // As the library: the request goes through the user agent's core, and an answer changes the
    // registerer's state before the request's delegate hears of it. requests: what the core was
    // handed, so a test plays an answer from the wire with requests[i].onAccept() and the like.
    register(options = {}) {
      if (this.throwOnRegister) return Promise.reject(this.throwOnRegister);
      if (this.waiting) return Promise.reject(new real.RequestPendingError('REGISTER request already in progress, waiting for final response'));
      this.waiting = true;
      const delegate = options.requestDelegate ?? {};
      const answered = (state, fn) => (response) => {
        this.setState(state);
        fn?.(response);
        this.waiting = false;
      };
      const sent = this.ua.userAgentCore.register(
        {},
        {
          onAccept: answered(real.RegistererState.Registered, delegate.onAccept),
          onRedirect: answered(real.RegistererState.Unregistered, delegate.onRedirect),
          onReject: answered(real.RegistererState.Unregistered, delegate.onReject),
        },
      );
      this.requests.push(sent);
      // A PBX that a test lets answer every REGISTER by itself.
      if (this.ua.answersRegisters) {
        Promise.resolve().then(() => sent.onAccept({ message: { statusCode: 200, getHeader: () => 'SIP/2.0/WS x' } }));
      }
      return Promise.resolve();
    }
    setState(state) {
      if (this.state === state) return;
      this.state = state;
      this.stateChange.emit(state);
    }
    // The library's own refresh, sent when most of the granted time has passed.
    refresh() {
      return this.register();
    }
    // The granted time passed without an accepted refresh.
    expire() {
      this.setState(real.RegistererState.Unregistered);
    }
  }

  class FakeSession {
    constructor() {
      this.state = real.SessionState.Initial;
      this.stateChange = new Emitter();
      this.sessionDescriptionHandlerOptionsReInvite = { keep: 1 };
      // The call's own microphone capture, as the library put it into the audio sender. Not
      // live unless a test makes it so, as a conference mix is built only from a live one.
      this.track = {
        kind: 'audio',
        enabled: true,
        readyState: 'new',
        stop() {
          this.readyState = 'ended';
        },
      };
      const sender = { track: this.track, replaceTrack: vi.fn(async (track) => (sender.track = track)) };
      this.sender = sender;
      // The offer state of the peer connection as the web session description handler moves it:
      // a sent offer waits in "have-local-offer"; an answer to it makes it "stable", while a
      // description that comes without an offer of ours waiting is taken as the far end's offer.
      const pc = {
        signalingState: 'stable',
        getSenders: () => [sender],
        setLocalDescription: vi.fn(async (description) => {
          if (description.type === 'rollback') pc.signalingState = 'stable';
        }),
      };
      this.sessionDescriptionHandler = {
        peerConnection: pc,
        remoteMediaStream: { id: 'remote', getAudioTracks: () => [] },
        sendDtmf: vi.fn(() => true),
      };
      this.reinvites = [];
      // As sip.js: one re-INVITE at a time. `delegate` is the engine's own request delegate (a
      // test calls it as the library would after an answer); `answer(code, body)` plays an answer
      // from the wire through the library's handling, which the engine may have adjusted.
      this.pendingReinvite = false;
      this.invite = vi.fn((options) => {
        if (this.pendingReinvite) {
          return Promise.reject(new real.RequestPendingError('Reinvite in progress. Please wait until complete, then try again.'));
        }
        this.pendingReinvite = true;
        pc.signalingState = 'have-local-offer';
        const outer = options.requestDelegate;
        const settled = (fn) => (response) => {
          this.pendingReinvite = false;
          fn?.(response);
        };
        // The request the library hands back: answers from the wire reach `receiveResponse`,
        // which gives them to `delegate`; `onRequestTimeout` ends it as a 408 would.
        const request = {
          message: { cseq: 7 + this.reinvites.length },
          dialog: { createOutgoingRequestMessage: (method, opts) => ({ method, cseq: opts.cseq }) },
          transaction: { ackResponse: vi.fn() },
          cancel: vi.fn(),
          delegate: {
            onAccept: (response) => {
              this.pendingReinvite = false;
              // No way to go on without an answer to the offer: the library ends the session.
              if (!response.message.body) {
                this.setState(real.SessionState.Terminated);
                return;
              }
              pc.signalingState = pc.signalingState === 'have-local-offer' ? 'stable' : 'have-remote-offer';
              outer.onAccept?.(response);
            },
            onRedirect: () => {},
            onReject: settled(outer.onReject),
          },
          receiveResponse: (message) => {
            const response = { message };
            const code = message.statusCode;
            if (code < 200) return;
            if (code < 300) request.delegate.onAccept(response);
            else if (code < 400) request.delegate.onRedirect(response);
            else request.delegate.onReject(response);
          },
          onRequestTimeout: () => request.receiveResponse({ statusCode: 408 }),
        };
        const entry = {
          options: { ...this.sessionDescriptionHandlerOptionsReInvite },
          request,
          delegate: { onAccept: settled(outer.onAccept), onReject: settled(outer.onReject) },
          answer: (code, body = '') => request.receiveResponse({ statusCode: code, body }),
        };
        this.reinvites.push(entry);
        // A test's far end that answers by itself.
        this.onReinvite?.(entry);
        return Promise.resolve(request);
      });
      this.bye = vi.fn(async () => this.setState(real.SessionState.Terminated));
      this.info = vi.fn(async () => {});
      this.refer = vi.fn(async () => {});
    }
    setState(state) {
      this.state = state;
      // As the library closes a session's media: it stops what the sender sends, no more.
      if (state === real.SessionState.Terminated) this.sender.track?.stop?.();
      this.stateChange.emit(state);
    }
  }

  class FakeInviter extends FakeSession {
    constructor(ua, target, options) {
      super();
      this.target = target;
      this.options = options;
      // As sip.js: before the INVITE has gone out, the session simply ends.
      this.cancel = vi.fn(async () => {
        if (this.state === real.SessionState.Initial) this.setState(real.SessionState.Terminated);
      });
      this.captures = [];
      const reinvite = this.invite;
      this.invite = (opts) => {
        if (this.state !== real.SessionState.Initial) return reinvite(opts);
        // The session's own delegate, which the library keeps apart from the INVITE's.
        this.sessionDelegate = this.delegate;
        this.delegate = opts.requestDelegate;
        const media = made.media;
        if (!media) {
          this.setState(real.SessionState.Establishing);
          return Promise.resolve();
        }
        // The session description handler is made, opens the microphone through its factory,
        // and the INVITE goes out once the offer is ready; an end meanwhile closes the handler,
        // and a capture that comes later fails the INVITE with the library's words.
        const handler = this.sessionDescriptionHandler;
        handler.mediaStreamFactory = () =>
          new Promise((resolve, reject) =>
            setTimeout(() => {
              if (media.fails) {
                reject(new Error(media.fails));
                return;
              }
              const track = { kind: 'audio', enabled: true, readyState: 'live', stop() { this.readyState = 'ended'; } };
              this.captures.push(track);
              resolve({ getTracks: () => [track] });
            }, media.captureMs),
          );
        this.sessionDelegate?.onSessionDescriptionHandler?.(handler, false);
        const ended = () => this.state === real.SessionState.Terminated;
        return handler
          .mediaStreamFactory({ audio: true }, handler, {})
          .then((stream) => {
            if (ended()) throw new Error('Peer connection undefined.');
            [this.sender.track] = stream.getTracks();
            return new Promise((resolve) => setTimeout(resolve, media.iceMs));
          })
          .then(() => {
            if (ended()) throw new Error('Peer connection closed.');
            this.setState(real.SessionState.Establishing);
          })
          .catch((error) => {
            if (!ended()) this.setState(real.SessionState.Terminated);
            throw error;
          });
      };
      made.inviters.push(this);
    }
    // As sip.js does: the session ends first, then the request delegate hears the answer.
    rejectWith(code, phrase = '', headers = {}) {
      this.setState(real.SessionState.Terminated);
      this.delegate.onReject({ message: { statusCode: code, reasonPhrase: phrase, getHeader: (n) => headers[n] } });
    }
    redirectWith(code, phrase = '') {
      this.setState(real.SessionState.Terminated);
      this.delegate.onRedirect?.({ message: { statusCode: code, reasonPhrase: phrase, getHeader: () => undefined } });
    }
  }

  class FakeInvitation extends FakeSession {
    constructor(user, displayName) {
      super();
      this.remoteIdentity = { uri: { user }, displayName };
      this.reject = vi.fn(async () => this.setState(real.SessionState.Terminated));
      this.accept = vi.fn(async () => this.setState(real.SessionState.Established));
      // The far end's ACK of the answer, as the library hands it to the session.
      this.onAckRequest = vi.fn(async () => {});
    }
  }

  // Records what the engine subscribes to; a test plays the notifier's part.
  class FakeSubscriber {
    constructor(ua, target, event, options) {
      this.ua = ua;
      this.target = target;
      this.event = event;
      this.options = options;
      this.stateChange = new Emitter();
      this.subscribed = 0;
      this.disposed = false;
      made.subscribers.push(this);
    }
    subscribe() {
      this.subscribed += 1;
      return this.subscribeResult ?? Promise.resolve();
    }
    dispose() {
      this.disposed = true;
      return Promise.resolve();
    }
    // `dialog`: the NOTIFY's Call-ID and tags, which change when the library subscribes again.
    notify(body, dialog = {}) {
      const accepted = vi.fn();
      this.options.delegate.onNotify({ request: { body, ...dialog }, accept: accepted });
      return accepted;
    }
    terminate() {
      this.stateChange.emit(real.SubscriptionState.Terminated);
    }
    // As the library: its own refresh request tells it only of an acceptance.
    onRefresh(request) {
      request.delegate = { onAccept: () => {} };
    }
    // The library refreshes the subscription and the notifier answers `code`. Codes such as 481
    // and 489 end the subscription dialog before the answer reaches the request's delegate.
    refresh(code) {
      const dialog = {
        subscriptionState: 'Active',
        terminate: vi.fn(() => {
          dialog.subscriptionState = 'Terminated';
          this.terminate();
        }),
      };
      const request = { dialog };
      this.onRefresh(request);
      if ([404, 481, 489].includes(code)) dialog.terminate();
      const response = { message: { statusCode: code } };
      if (code < 300) request.delegate.onAccept?.(response);
      else if (code < 400) request.delegate.onRedirect?.(response);
      else request.delegate.onReject?.(response);
      return dialog;
    }
  }

  return {
    ...real,
    Subscriber: FakeSubscriber,
    UserAgent: FakeUserAgent,
    Registerer: FakeRegisterer,
    Inviter: FakeInviter,
    Invitation: FakeInvitation,
  };
});

const sip = await import('sip.js');
const { PhoneEngine } = await import('../../src/engine/phone_engine.js');
const { reconnectDelays, withTimeout } = await import('../../src/engine/connection.js');
const { describeSipFailure, makeTarget, unquoteDisplayName } = await import('../../src/engine/sip_texts.js');

const NET = { mode: 'direct', sip_domain: 'pbx.example', wss_url: 'ws://127.0.0.1:5066/ws', ice_servers: [], relay_only: false };
const ACCOUNT = { extension: '201', authUser: '', displayName: 'Zov Vod', password: 'pw' };

let events;
let engine;
const regs = () => events.onRegState.mock.calls.map(([s, d]) => (d ? `${s}: ${d}` : s));
// An answer from the wire (it carries a Via), or one the library made up itself.
const answer = (code, fromServer) => ({
  message: { statusCode: code, getHeader: (n) => (fromServer && n === 'via' ? 'SIP/2.0/WS x' : undefined) },
});

beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
  made.uas.length = 0;
  made.registerers.length = 0;
  made.inviters.length = 0;
  made.subscribers.length = 0;
  made.nextStart = 'hang';
  made.media = null;
  events = {
    onRegState: vi.fn(),
    onCallsChanged: vi.fn(),
    onIncoming: vi.fn(),
    onCallEnded: vi.fn(),
    onVoicemail: vi.fn(),
    onBlf: vi.fn(),
    onHoldRefused: vi.fn(),
  };
  engine = new PhoneEngine(events, { micId: '', speakerId: '' }, { version: '0.4.0' });
  vi.spyOn(console, 'info').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

// Starts the engine whose first connection succeeds at once.
async function startConnected(net = NET, account = ACCOUNT) {
  made.nextStart = 'connect';
  await engine.start(account, net);
  return made.uas.at(-1);
}

async function startRegistered() {
  const ua = await startConnected();
  made.registerers.at(-1).requests.at(-1).onAccept();
  return ua;
}

// The health check after a time-out: the link in use is dropped, and opened again a second later.
async function expectLinkDroppedAndReopened(ua) {
  expect(ua.transport.disconnect).toHaveBeenCalled();
  expect(regs().at(-1)).toBe('connecting: Connection lost, reconnecting');
  ua.reconnectResult = () => Promise.resolve();
  await vi.advanceTimersByTimeAsync(1000);
  expect(ua.reconnects).toHaveLength(1);
}

describe('user agent options', () => {
  test.each([
    ['direct', 'ws://127.0.0.1:5066/ws', 'ws'],
    ['tunnel', 'ws://127.0.0.1:5066/ws', 'wss'],
    ['direct', 'wss://pbx.example/ws', 'wss'],
    ['off', 'wss://pbx.example/ws', 'wss'],
  ])('mode %s with %s gives Contact transport %s', async (mode, url, transport) => {
    await startConnected({ ...NET, mode, wss_url: url });
    expect(made.uas[0].options.contactParams).toEqual({ transport });
  });

  test.each([
    [true, 'relay', 3000],
    [false, 'all', 1000],
  ])('relay_only %s: policy %s, gathering %i ms', async (relayOnly, policy, gathering) => {
    const ice = [{ urls: ['turn:127.0.0.1:3478?transport=tcp'], username: 'u', credential: 'c' }];
    await startConnected({ ...NET, relay_only: relayOnly, ice_servers: ice });
    const sdh = made.uas[0].options.sessionDescriptionHandlerFactoryOptions;
    expect(sdh.iceGatheringTimeout).toBe(gathering);
    expect(sdh.peerConnectionConfiguration).toEqual({ iceServers: ice, iceTransportPolicy: policy });
  });

  test('identity, credentials and the User-Agent string', async () => {
    await startConnected(NET, { extension: '201', authUser: 'auth201', displayName: '', password: '' });
    const o = made.uas[0].options;
    expect(String(o.uri)).toBe('sip:201@pbx.example');
    expect(o.displayName).toBe('201');
    expect(o.authorizationUsername).toBe('auth201');
    expect(o.authorizationPassword).toBe('');
    expect(o.transportOptions).toEqual({ server: NET.wss_url, keepAliveInterval: 25 });
    expect(o.contactName).toBe('201');
    expect(o.hackIpInContact).toBe('192.168.255.254');
    expect(o.userAgentString).toMatch(/^Corvanta Desktop App \((Linux|Windows|macOS)\) 0\.4\.0$/);
    expect(made.registerers[0].options).toEqual({ expires: 300 });
  });

  test('an extension that forms no SIP address fails before anything is made', async () => {
    await expect(engine.start({ ...ACCOUNT, extension: '2 01' }, NET)).rejects.toThrow('Invalid extension or SIP domain.');
    expect(made.uas).toHaveLength(0);
  });
});

describe('registration', () => {
  test('a fresh start reports offline, connecting, then registered', async () => {
    await startRegistered();
    expect(regs()).toEqual(['offline', 'connecting', 'registered']);
  });

  test.each([
    [401, ['failed: Registration rejected', 'failed: Wrong extension or password']],
    [403, ['failed: Registration rejected', 'failed: Wrong extension or password']],
    [407, ['failed: Registration rejected', 'failed: Registration failed (407)']],
    [500, ['failed: Registration rejected', 'failed: Registration failed (500)']],
  ])('REGISTER answered %i', async (code, expected) => {
    await startConnected();
    const reg = made.registerers[0];
    reg.requests[0].onReject({ message: { statusCode: code, getHeader: (n) => (n === 'via' ? 'SIP/2.0/WS x' : undefined) } });
    expect(regs().slice(-2)).toEqual(expected);
    expect(engine.link.registered).toBe(false);
  });

  test.each([
    ['a terminated registerer', new Error('Registerer terminated. Unable to register.'), 'failed: Error: Registerer terminated. Unable to register.'],
    // The REGISTER under way reports its own outcome; the library's words are not for the user.
    ['another REGISTER waiting', new sip.RequestPendingError('REGISTER request already in progress, waiting for final response'), 'connecting'],
  ])('a REGISTER the library refuses to send: %s', async (_name, err, last) => {
    await startConnected();
    made.registerers[0].requests[0].onAccept();
    made.registerers[0].throwOnRegister = err;
    events.onRegState.mockClear();
    events.onRegState('connecting');
    await engine.link.register();
    expect(regs().at(-1)).toBe(last);
  });

  // A link that opens and drops before its REGISTER is answered (a relay that answers the page
  // before it reaches the gateway) leaves that REGISTER waiting for 32 s.
  test('a REGISTER left waiting on an earlier link neither holds up nor drops the next link', async () => {
    const ua = await startConnected();
    const first = made.registerers[0];
    expect(first.waiting).toBe(true);
    ua.drop(new Error('closed'));
    ua.connect();

    // Registered on the new link at once, by a registerer of its own.
    expect(made.registerers).toHaveLength(2);
    expect(first.dispose).toHaveBeenCalled();
    made.registerers[1].requests[0].onAccept();
    expect(regs().at(-1)).toBe('registered');

    // The old REGISTER's time-out, made by the library, concerns nobody.
    first.requests[0].onReject({ message: { statusCode: 408, getHeader: () => undefined } });
    expect(regs().at(-1)).toBe('registered');
    expect(regs().join()).not.toMatch(/in progress|Registration failed/);
    expect(ua.transport.disconnect).not.toHaveBeenCalled();
    expect(engine.link.registered).toBe(true);
  });

  test('a REGISTER still waiting on the current link is not sent again', async () => {
    await startConnected();
    await engine.link.register();
    expect(made.registerers).toHaveLength(1);
    expect(made.registerers[0].requests).toHaveLength(1);
    expect(regs()).toEqual(['offline', 'connecting']);
  });

  test("a refresh of the library's own still waiting does not hold up a REGISTER of the engine's", async () => {
    await startRegistered();
    const first = made.registerers[0];
    first.refresh();
    await engine.link.register();
    expect(first.dispose).toHaveBeenCalled();
    expect(made.registerers).toHaveLength(2);
    expect(made.registerers[1].requests).toHaveLength(1);
    // The refresh's late answer concerns nobody.
    first.requests.at(-1).onReject(answer(408, false));
    expect(made.uas[0].transport.disconnect).not.toHaveBeenCalled();
  });

  // The outcome of a REGISTER, the engine's own or a refresh the library sent by itself, as the
  // status pill and the toasts show it: only a refusal by the PBX reads as a refusal; no answer
  // at all (a send failure or time-out the library made up, or a registration that ran out) is a
  // lost link, dropped and opened again, and the next accepted REGISTER shows Ready at once.
  describe('what the pill and the toasts show after a REGISTER', () => {
    const LOST = 'Connecting: Connection lost, reconnecting';
    let status;
    let toasts;
    let observer;
    const pill = () => document.querySelector('#reg-pill span').textContent;

    beforeEach(async () => {
      globalThis.document = new JSDOM('<div id="reg-pill"><span></span></div><div id="toast" hidden></div>').window.document;
      status = await import('../../src/status.js');
      events.onRegState.mockImplementation((state, detail) => status.setRegState(state, detail));
      toasts = [];
      const toast = document.getElementById('toast');
      // Each toast puts its text into the element; two in a row are told apart by their records.
      observer = new toast.ownerDocument.defaultView.MutationObserver((records) => {
        for (const record of records) for (const node of record.addedNodes) toasts.push(node.textContent);
      });
      observer.observe(toast, { childList: true });
    });

    afterEach(() => {
      observer.disconnect();
      delete globalThis.document;
    });

    // sender: 'own' (the engine's REGISTER at connect) or 'refresh' (the library's, later).
    // outcome(registerer): plays the outcome of the registerer's last REGISTER.
    test.each([
      ['own', 'a send failure', (r) => r.requests.at(-1).onReject(answer(503, false)), LOST, []],
      ['own', 'a time-out', (r) => r.requests.at(-1).onReject(answer(408, false)), LOST, []],
      ['own', '403 from the PBX', (r) => r.requests.at(-1).onReject(answer(403, true)), 'Not signed in: Wrong extension or password', ['Registration rejected', 'Wrong extension or password']],
      ['own', '503 from the PBX', (r) => r.requests.at(-1).onReject(answer(503, true)), 'Not signed in: Registration failed (503)', ['Registration rejected', 'Registration failed (503)']],
      ['refresh', 'a send failure', (r) => r.requests.at(-1).onReject(answer(503, false)), LOST, []],
      ['refresh', 'a time-out', (r) => r.requests.at(-1).onReject(answer(408, false)), LOST, []],
      // The registration running out first changes nothing on a link that is up: the refresh's
      // own outcome decides.
      [
        'refresh',
        'expiry while it waits, then its time-out',
        (r) => {
          r.expire();
          expect(pill()).toBe('Ready');
          r.requests.at(-1).onReject(answer(408, false));
        },
        LOST,
        [],
      ],
      ['refresh', '403 from the PBX', (r) => r.requests.at(-1).onReject(answer(403, true)), 'Not signed in: Registration rejected', ['Registration rejected']],
      ['refresh', '503 from the PBX', (r) => r.requests.at(-1).onReject(answer(503, true)), 'Not signed in: Registration rejected', ['Registration rejected']],
    ])('%s REGISTER, %s', async (sender, _name, outcome, shown, toasted) => {
      const ua = await startConnected();
      const reg = made.registerers[0];
      if (sender === 'refresh') {
        reg.requests[0].onAccept(answer(200, true));
        expect(pill()).toBe('Ready');
        reg.refresh();
      }
      outcome(reg);
      await vi.advanceTimersByTimeAsync(0);
      expect(pill()).toBe(shown);
      expect(toasts).toEqual(toasted);
      expect(engine.link.registered).toBe(false);

      if (shown === LOST) {
        await expectLinkDroppedAndReopened(ua);
        ua.connect();
      } else {
        expect(ua.transport.disconnect).not.toHaveBeenCalled();
        // The watchdog asks again at its first check more than a minute after the last attempt.
        const sent = made.registerers.at(-1).requests.length;
        await vi.advanceTimersByTimeAsync(75_000);
        expect(made.registerers.at(-1).requests).toHaveLength(sent + 1);
      }
      made.registerers.at(-1).requests.at(-1).onAccept(answer(200, true));
      expect(pill()).toBe('Ready');
      expect(toasts).toEqual(toasted);
    });

    test('a refresh that falls due while the link is down reads as the lost link; the next link registers', async () => {
      made.nextStart = 'connect';
      await engine.start(ACCOUNT, NET);
      const reg = made.registerers[0];
      reg.requests[0].onAccept(answer(200, true));
      // The transport is down when the refresh falls due: the library makes up a 503.
      made.uas[0].connected = false;
      reg.refresh();
      reg.requests.at(-1).onReject(answer(503, false));
      expect(pill()).toBe(LOST);
      made.uas[0].connect();
      made.registerers.at(-1).requests.at(-1).onAccept(answer(200, true));
      expect(pill()).toBe('Ready');
      expect(toasts).toEqual([]);
    });
  });
});

// Waking from a sleep longer than the registration: the library's refresh and the end of the
// registration fall due at once, on a link that still works. It is renewed there: no drop, no
// other state shown, no REGISTER beyond the one needed.
describe('a registration that runs out on a link that is up', () => {
  test.each([
    ['its refresh waits on that link', (reg) => reg.refresh(), 1],
    ['no refresh was sent', () => {}, 1],
  ])('%s: renewed on the same link', async (_name, beforeExpiry, extra) => {
    const ua = await startRegistered();
    const reg = made.registerers[0];
    beforeExpiry(reg);
    reg.expire();
    await vi.advanceTimersByTimeAsync(0);
    const sent = made.registerers.flatMap((r) => r.requests);
    expect(sent).toHaveLength(1 + extra);
    sent.at(-1).onAccept(answer(200, true));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(ua.transport.disconnect).not.toHaveBeenCalled();
    expect(regs()).toEqual(['offline', 'connecting', 'registered']);
    expect(engine.link.registered).toBe(true);
  });

  test('a renewal left unanswered drops the link as any REGISTER does', async () => {
    const ua = await startRegistered();
    made.registerers[0].expire();
    await vi.advanceTimersByTimeAsync(0);
    made.registerers.at(-1).requests.at(-1).onReject(answer(408, false));
    await expectLinkDroppedAndReopened(ua);
  });
});

describe('recovery', () => {
  // The PBX is asked once per 30 s on a connected link; any answer within 20 s proves the link; once
  // the PBX has answered such a question, none drops it when the 20 s are up, a send failure at
  // once.
  test.each([
    ['200 at once', async (p) => p.delegate.onAccept(answer(200, true)), null],
    ['a refusal', async (p) => p.delegate.onReject(answer(404, true)), null],
    ['a redirection', async (p) => p.delegate.onRedirect(answer(302, true)), null],
    ['a provisional answer only', async (p) => p.delegate.onTrying(answer(100, true)), null],
    [
      'a 200 after 19 s',
      async (p) => {
        await vi.advanceTimersByTimeAsync(19_000);
        p.delegate.onAccept(answer(200, true));
      },
      null,
    ],
    ['a send failure', async (p) => p.delegate.onReject(answer(503, false)), 0],
    ['no answer', async () => {}, 20_000],
  ])('a question to the PBX answered with %s', async (_name, outcome, dropsAfter) => {
    const ua = await startRegistered();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(ua.probes).toHaveLength(1);
    ua.answersProbes = false;
    await vi.advanceTimersByTimeAsync(29_999);
    expect(ua.probes).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(ua.probes).toHaveLength(2);
    expect(ua.probes[1].message).toEqual({ method: 'OPTIONS', target: 'sip:pbx.example' });
    const asked = Date.now();
    await outcome(ua.probes[1]);
    if (dropsAfter === null) {
      await vi.advanceTimersByTimeAsync(asked + 20_000 - Date.now());
      expect(ua.transport.disconnect).not.toHaveBeenCalled();
      expect(regs().at(-1)).toBe('registered');
      // One question per interval, however it was answered.
      await vi.advanceTimersByTimeAsync(10_000);
      expect(ua.probes).toHaveLength(3);
      return;
    }
    if (dropsAfter) {
      await vi.advanceTimersByTimeAsync(dropsAfter - 1);
      expect(ua.transport.disconnect).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
    }
    await expectLinkDroppedAndReopened(ua);
  });

  test('a dropped link is asked nothing more; the next one is asked from its connect on', async () => {
    const ua = await startRegistered();
    ua.drop(new Error('closed'));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(ua.probes).toHaveLength(0);
    ua.connect();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(ua.probes).toHaveLength(1);
  });

  test('a question left unanswered on a link already replaced is not logged and drops nothing', async () => {
    const ua = await startRegistered();
    await vi.advanceTimersByTimeAsync(30_000);
    ua.answersProbes = false;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(ua.probes).toHaveLength(2);
    ua.drop(new Error('closed'));
    ua.connect();
    made.registerers.at(-1).requests.at(-1).onAccept(answer(200, true));
    ua.transport.disconnect.mockClear();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(console.info.mock.calls.map((c) => c[0]).join('\n')).not.toMatch(/unanswered/);
    expect(ua.transport.disconnect).not.toHaveBeenCalled();
    expect(regs().at(-1)).toBe('registered');
  });

  // A PBX that answers REGISTER but leaves every OPTIONS unanswered: its other answers prove the
  // link; once it has been quiet 50 s it is asked for a REGISTER, and only a REGISTER that gets no
  // answer either (the library's 408 after 32 s) drops the link.
  describe('a PBX that answers no OPTIONS', () => {
    const registers = () => made.registerers.flatMap((r) => r.requests).length;

    async function startQuietPbx() {
      const ua = await startConnected();
      ua.answersProbes = false;
      ua.answersRegisters = true;
      made.registerers[0].requests[0].onAccept(answer(200, true));
      return ua;
    }

    test('keeps its one link over three minutes, asked to register once a minute', async () => {
      const ua = await startQuietPbx();
      const counts = [];
      for (let i = 0; i < 6; i++) {
        await vi.advanceTimersByTimeAsync(30_000);
        counts.push(registers());
      }
      expect(ua.probes).toHaveLength(6);
      // REGISTERs at 50 s, 110 s and 170 s, each 50 s after the PBX was last heard.
      expect(counts).toEqual([1, 2, 2, 3, 3, 4]);
      expect(ua.transport.disconnect).not.toHaveBeenCalled();
      expect(regs()).toEqual(['offline', 'connecting', 'registered']);
      expect(console.info.mock.calls.map((c) => c[0]).filter((l) => /OPTIONS/.test(l))).toHaveLength(3);
    });

    test('a REGISTER answered while a question waits proves the link', async () => {
      const ua = await startQuietPbx();
      await vi.advanceTimersByTimeAsync(40_000);
      await engine.link.register();
      await vi.advanceTimersByTimeAsync(40_000);
      // Only the REGISTER above: the question of 60 s was followed by an answer of the PBX.
      expect(registers()).toBe(2);
      expect(ua.transport.disconnect).not.toHaveBeenCalled();
    });

    test('a path gone silent is noticed within two minutes of the last answer', async () => {
      const ua = await startQuietPbx();
      // Answered at 50 s, then nothing more comes.
      await vi.advanceTimersByTimeAsync(55_000);
      expect(registers()).toBe(2);
      ua.answersRegisters = false;
      await vi.advanceTimersByTimeAsync(55_000);
      expect(registers()).toBe(3);
      expect(ua.transport.disconnect).not.toHaveBeenCalled();
      // The library gives the REGISTER up after 32 s.
      await vi.advanceTimersByTimeAsync(32_000);
      made.registerers.at(-1).requests.at(-1).onReject(answer(408, false));
      expect(Date.now() - 1_000_000 - 50_000).toBeLessThanOrEqual(120_000);
      await expectLinkDroppedAndReopened(ua);
    });
  });

  test('reconnects back off 1, 2, 4, 8, 15, 30, 30 s and start over after a registration', async () => {
    made.nextStart = 'fail';
    await engine.start(ACCOUNT, NET);
    const ua = made.uas[0];
    expect(regs().at(-1)).toBe('connecting: Cannot reach the PBX, retrying');
    const t0 = Date.now();
    // Health checks also reconnect; keep them out of the count by stopping the watchdog.
    clearInterval(engine.link.watchdog);
    await vi.advanceTimersByTimeAsync(200_000);
    const gaps = ua.reconnects.map((t, i) => (t - (i ? ua.reconnects[i - 1] : t0)) / 1000);
    expect(gaps.slice(0, 8)).toEqual([1, 2, 4, 8, 15, 30, 30, 30]);
    expect(reconnectDelays).toEqual([1, 2, 4, 8, 15, 30]);

    // A link that opens and drops before it registers (a relay whose gateway refuses) keeps
    // the long delay.
    ua.connect();
    ua.drop(new Error('closed'));
    let before = ua.reconnects.length;
    await vi.advanceTimersByTimeAsync(29_999);
    expect(ua.reconnects.length).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(ua.reconnects.length).toBe(before + 1);

    ua.connect();
    made.registerers.at(-1).requests.at(-1).onAccept();
    expect(regs().at(-1)).toBe('registered');
    before = ua.reconnects.length;
    ua.drop(new Error('closed'));
    expect(regs().at(-1)).toBe('connecting: Connection lost, reconnecting');
    await vi.advanceTimersByTimeAsync(999);
    expect(ua.reconnects.length).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(ua.reconnects.length).toBe(before + 1);
  });

  test('the first connect times out after 15 s', async () => {
    const p = engine.start(ACCOUNT, NET);
    await vi.advanceTimersByTimeAsync(14_999);
    expect(regs().at(-1)).toBe('connecting');
    await vi.advanceTimersByTimeAsync(1);
    await p;
    expect(regs().at(-1)).toBe('connecting: Cannot reach the PBX, retrying');
  });

  test('health lines while down read no, 15s, 30s, 45s; the rebuild comes at the first check past 45 s', async () => {
    const ua = await startRegistered();
    ua.drop(new Error('closed'));
    const lines = () => console.info.mock.calls.map((c) => c[0]);
    engine.link.scheduleReconnect = () => {};
    for (let i = 0; i < 4; i++) await vi.advanceTimersByTimeAsync(15_000);
    expect(lines().filter((l) => l.startsWith('[phone] health'))).toEqual([
      '[phone] health connected=false registered=false down=no',
      '[phone] health connected=false registered=false down=15s',
      '[phone] health connected=false registered=false down=30s',
      '[phone] health connected=false registered=false down=45s',
    ]);
    expect(lines()).not.toContain('[phone] link down too long, rebuilding');
    await vi.advanceTimersByTimeAsync(15_000);
    expect(lines()).toContain('[phone] link down too long, rebuilding');
    expect(regs()).toContain('connecting: Reconnecting');
    await vi.advanceTimersByTimeAsync(0);
  expect(made.uas.length).toBe(2);
  });

  // The link was down a minute, came back between two checks and dropped again before the next.
  test('an outage soon after a long one is counted from its own start', async () => {
    const ua = await startRegistered();
    const lines = () => console.info.mock.calls.map((c) => c[0]);
    engine.link.scheduleReconnect = () => {};
    ua.drop(new Error('closed'));
    await vi.advanceTimersByTimeAsync(65_000);
    expect(lines().at(-1)).toBe('[phone] health connected=false registered=false down=45s');
    ua.connect();
    made.registerers.at(-1).requests.at(-1).onAccept(answer(200, true));
    await vi.advanceTimersByTimeAsync(5_000);
    ua.drop(new Error('closed'));
    await vi.advanceTimersByTimeAsync(5_000);
    expect(lines().at(-1)).toBe('[phone] health connected=false registered=false down=no');
    await vi.advanceTimersByTimeAsync(45_000);
    expect(lines().at(-1)).toBe('[phone] health connected=false registered=false down=45s');
    expect(lines()).not.toContain('[phone] link down too long, rebuilding');
    expect(made.uas).toHaveLength(1);
  });

  test.each([
    ['attempt 59 s old, connect earlier', 59_000, false, false],
    ['attempt 61 s old', 61_000, false, true],
    ['a connect after the attempt', 10_000, true, true],
  ])('health check while connected but not registered: %s', async (_n, age, connectAfter, sends) => {
    const ua = await startConnected();
    const reg = made.registerers[0];
    reg.requests[0].onReject({ message: { statusCode: 401, getHeader: () => 'v' } });
    const count = reg.requests.length;
    engine.link.lastRegisterAttempt = Date.now() - age;
    engine.link.lastConnectAt = connectAfter ? Date.now() : Date.now() - age - 1000;
    expect(ua.isConnected()).toBe(true);
    await engine.checkHealth();
    expect(reg.requests.length).toBe(sends ? count + 1 : count);
  });

  test('a health check on a stopped engine does nothing', async () => {
    await startRegistered();
    await engine.stop();
    const n = console.info.mock.calls.length;
    await engine.checkHealth();
    expect(console.info.mock.calls.length).toBe(n);
  });
});

describe('speaker', () => {
  // Choosing an output device opens the audio system in the engine's main process; an element
  // with nothing to play must not do that at start-up.
  test('is set on the call audio element only once it has a stream to play', async () => {
    const setSinkId = vi.fn(async () => {});
    engine.audio = { srcObject: null, setSinkId, play: async () => {} };
    engine.setMedia({ micId: '', speakerId: 'usb-headset' });
    await Promise.resolve();
    expect(setSinkId).not.toHaveBeenCalled();

    engine.audio.srcObject = { id: 'remote' };
    await engine.applySpeaker();
    expect(setSinkId).toHaveBeenCalledWith('usb-headset');
  });
});

describe('stop', () => {
  test('on an idle engine it reports offline at once', async () => {
    await engine.stop();
    expect(regs()).toEqual(['offline']);
  });

  test('each step is bounded to 3 s', async () => {
    const ua = await startRegistered();
    made.registerers[0].unregister.mockImplementation(() => new Promise(() => {}));
    ua.stopResult = new Promise(() => {});
    const p = engine.stop();
    await vi.advanceTimersByTimeAsync(5_999);
    expect(regs().at(-1)).toBe('registered');
    await vi.advanceTimersByTimeAsync(1);
    await p;
    expect(regs().at(-1)).toBe('offline');
    expect(engine.ua).toBe(null);
  });

  test('two overlapping starts leave one user agent; the older one is stopped', async () => {
    const first = engine.start(ACCOUNT, NET);
    const second = engine.start({ ...ACCOUNT, extension: '202' }, NET);
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(0);
  expect(made.uas.length).toBeGreaterThan(0);
    await vi.advanceTimersByTimeAsync(16_000);
    await Promise.all([first, second]);
    expect(made.uas).toHaveLength(1);
    expect(String(made.uas[0].options.uri)).toBe('sip:202@pbx.example');
  });
});

describe('withTimeout', () => {
  test('rejects with "timeout" when the time runs out first; passes the result otherwise', async () => {
    const slow = withTimeout(new Promise(() => {}), 100);
    await expect(withTimeout(Promise.resolve(7), 100)).resolves.toBe(7);
    vi.advanceTimersByTime(100);
    await expect(slow).rejects.toThrow('timeout');
  });
});

describe('targets', () => {
  test.each([
    ['(212) 555-0142', 'sip:2125550142@pbx.example'],
    [' 201 ', 'sip:201@pbx.example'],
    ['bob@other.example', 'sip:bob@other.example'],
    ['sip:bob@other.example', 'sip:bob@other.example'],
    ['sips:bob@other.example', 'sip:bob@other.example'],
    ['SIP:bob@other.example', 'sip:bob@other.example'],
    ['sip:john-doe@other.example', 'sip:john-doe@other.example'],
    ['', undefined],
    ['bad number@', undefined],
  ])('%j -> %s', (text, expected) => {
    const uri = makeTarget(text, 'pbx.example');
    expect(uri ? String(uri) : undefined).toBe(expected);
  });
});

describe('failure texts', () => {
  test.each([
    [486, 'Busy Here', 'USER_BUSY', 'Busy (user busy), SIP 486'],
    [404, 'Not Found', undefined, 'Number not found, SIP 404'],
    [480, '', 'NORMAL_CLEARING', 'Not available, SIP 480'],
    [500, 'Server Internal Error', undefined, 'Server Internal Error, SIP 500'],
    [599, '', '', 'Call failed, SIP 599'],
    [403, '', 'CALL_REJECTED', 'Calling this number is not allowed (call rejected), SIP 403'],
    [408, '', undefined, 'No answer from the PBX, SIP 408'],
    [487, '', undefined, 'Call cancelled, SIP 487'],
    [488, '', undefined, 'The PBX could not agree on audio settings, SIP 488'],
    [503, '', undefined, 'PBX service unavailable, SIP 503'],
    [603, '', undefined, 'Call declined, SIP 603'],
  ])('%i %j %j', (code, phrase, cause, text) => {
    expect(describeSipFailure(code, phrase, cause)).toBe(text);
  });
});

describe('calls', () => {
  const callState = () => engine.calls.map((c) => c.status);

  test('dialling without a user agent or with a bad number fails', async () => {
    await expect(engine.dial('201')).rejects.toThrow('Not connected.');
    await startRegistered();
    await expect(engine.dial('a b@')).rejects.toThrow('Invalid number.');
  });

  test.each([
    ['rejected 486 with a cause', (inv) => inv.rejectWith(486, 'Busy Here', { reason: 'Q.850;cause=17;text="USER_BUSY"' }), 'rejected', 'Busy (user busy), SIP 486'],
    ['rejected 603', (inv) => inv.rejectWith(603, 'Decline'), 'rejected', 'Call declined, SIP 603'],
    ['rejected 404', (inv) => inv.rejectWith(404, 'Not Found'), 'failed', 'Number not found, SIP 404'],
    ['redirected 302', (inv) => inv.redirectWith(302, 'Moved Temporarily'), 'failed', 'Moved Temporarily, SIP 302'],
    ['answered, then ended', (inv) => { inv.setState(sip.SessionState.Established); inv.setState(sip.SessionState.Terminated); }, 'answered', null],
    ['hung up while ringing, then 487', async (inv) => { await engine.hangup(engine.calls[0].id); inv.rejectWith(487, 'Request Terminated'); }, 'cancelled', 'Call cancelled, SIP 487'],
  ])('outgoing call %s', async (_n, act, endReason, endDetail) => {
    await startRegistered();
    await engine.dial('(212) 555-0142', 'Ann');
    expect(engine.calls[0]).toMatchObject({ direction: 'out', number: '2125550142', name: 'Ann', status: 'calling' });
    await act(made.inviters[0]);
    await vi.advanceTimersByTimeAsync(0);
    const ended = events.onCallEnded.mock.calls[0][0];
    expect(ended.endReason).toBe(endReason);
    expect(ended.endDetail).toBe(endDetail);
    expect(ended.status).toBe('ended');
    expect(engine.calls).toHaveLength(0);
    // The list was reported without the call before the end itself.
    expect(events.onCallsChanged.mock.calls.at(-1)[0]).toEqual([]);
  });

  // Each case: when End is clicked after Call (ms), the microphone opening 20 ms and the offer
  // 30 ms more after Call; whether dial fails, and with what. Every capture opened for the call is
  // stopped, also one that comes after the end; only a failure of the microphone is the user's news.
  test.each([
    ['End at once', 0, {}, 'ok'],
    ['End while the microphone opens', 10, {}, 'ok'],
    ['End while the offer is made', 30, {}, 'ok'],
    ['End after the INVITE went out', 60, {}, 'ok'],
    ['End at once on a microphone that fails', 0, { fails: 'Permission denied' }, 'ok'],
    ['no End, the microphone failing', null, { fails: 'Permission denied' }, 'Permission denied'],
  ])('%s: the call ends cancelled and nothing stays open', async (_n, endAfter, media, outcome) => {
    await startRegistered();
    made.media = { captureMs: 20, iceMs: 30, ...media };
    const dialled = engine.dial('202').then(
      () => 'ok',
      (error) => error.message,
    );
    await vi.advanceTimersByTimeAsync(0);
    const inv = made.inviters[0];
    if (endAfter !== null) {
      await vi.advanceTimersByTimeAsync(endAfter);
      await engine.hangup(engine.calls[0].id);
      if (inv.state !== sip.SessionState.Terminated) inv.rejectWith(487, 'Request Terminated');
    }
    await vi.advanceTimersByTimeAsync(100);
    expect(await dialled).toBe(outcome);
    expect(events.onCallEnded.mock.calls.map(([c]) => c.endReason)).toEqual(['cancelled']);
    expect(engine.calls).toEqual([]);
    expect(inv.captures.length).toBe(media.fails ? 0 : 1);
    expect(inv.captures.filter((t) => t.readyState === 'live')).toEqual([]);
  });

  // The far end rings and answers neither the INVITE nor the CANCEL: End takes the call off the
  // screen at once, cancelled; its late final answer (a 487, or a 200 that the library acknowledges
  // and ends with a BYE) reports nothing more.
  test.each([['487', (inv) => inv.rejectWith(487, 'Request Terminated')], ['200', (inv) => inv.setState(sip.SessionState.Terminated)]])(
    'End on a ringing call whose far end never answers the CANCEL ends it at once; a late %s reports nothing more',
    async (_n, late) => {
      await startRegistered();
      await engine.dial('202');
      const inv = made.inviters[0];
      inv.delegate.onProgress({ message: { statusCode: 180 } });
      const id = engine.calls[0].id;
      await engine.hangup(id);
      await vi.advanceTimersByTimeAsync(0);
      expect(inv.cancel).toHaveBeenCalled();
      expect(events.onCallEnded.mock.calls.map(([c]) => [c.id, c.endReason, c.status])).toEqual([[id, 'cancelled', 'ended']]);
      expect(engine.calls).toEqual([]);
      expect(events.onCallsChanged.mock.calls.at(-1)[0]).toEqual([]);
      const reports = events.onCallsChanged.mock.calls.length;
      await vi.advanceTimersByTimeAsync(5000);
      late(inv);
      await vi.advanceTimersByTimeAsync(40_000);
      expect(events.onCallEnded).toHaveBeenCalledTimes(1);
      expect(events.onCallsChanged.mock.calls.slice(reports).filter(([list]) => list.length > 0)).toEqual([]);
      expect(engine.calls).toEqual([]);
    },
  );

  // The health check of a REGISTER time-out: the link is dropped and opened again.
  test.each([
    ['made by the library on the link in use', false, false, true],
    ['from the PBX', true, false, false],
    ['made by the library for a call dialled on an earlier link', false, true, false],
  ])('an outgoing call ended by a 408 %s', async (_n, fromServer, earlierLink, dropsLink) => {
    const ua = await startRegistered();
    await engine.dial('202');
    if (earlierLink) {
      ua.drop(new Error('closed'));
      ua.connect();
      made.registerers.at(-1).requests.at(-1).onAccept();
    }
    made.inviters[0].rejectWith(408, 'Request Timeout', fromServer ? { via: 'SIP/2.0/WS x' } : {});
    await vi.advanceTimersByTimeAsync(0);
    expect(events.onCallEnded.mock.calls[0][0].endReason).toBe('failed');
    if (dropsLink) {
      await expectLinkDroppedAndReopened(ua);
    } else {
      expect(ua.transport.disconnect).not.toHaveBeenCalled();
      expect(regs().at(-1)).toBe('registered');
    }
  });

  test('early media: a provisional answer with a body makes the call "early"', async () => {
    await startRegistered();
    await engine.dial('202');
    made.inviters[0].delegate.onProgress({ message: { statusCode: 180 } });
    expect(callState()).toEqual(['calling']);
    made.inviters[0].delegate.onProgress({ message: { statusCode: 183, body: 'v=0' } });
    expect(callState()).toEqual(['early']);
    expect(engine.audio.srcObject).toEqual(made.inviters[0].sessionDescriptionHandler.remoteMediaStream);
  });

  test.each([
    ['declined by the user', async () => engine.hangup(engine.calls[0].id), 'rejected'],
    ['given up by the caller', async (inv) => inv.setState(sip.SessionState.Terminated), 'missed'],
  ])('incoming call %s', async (_n, act, endReason) => {
    await startRegistered();
    const inv = new sip.Invitation('202', 'Bob');
    made.uas[0].options.delegate.onInvite(inv);
    expect(events.onIncoming.mock.calls[0][0]).toMatchObject({ direction: 'in', number: '202', name: 'Bob', status: 'ringing-in' });
    await act(inv);
    if (endReason === 'rejected') expect(inv.reject).toHaveBeenCalledWith({ statusCode: 486 });
    expect(events.onCallEnded.mock.calls[0][0].endReason).toBe(endReason);
  });

  test('answering sends Remote-Party-ID with a cleaned display name', async () => {
    await startConnected(NET, { ...ACCOUNT, displayName: 'Zov "the" \\Vod' });
    const inv = new sip.Invitation('202', '');
    made.uas[0].options.delegate.onInvite(inv);
    await engine.answer();
    expect(inv.accept.mock.calls[0][0].extraHeaders).toEqual([
      'Remote-Party-ID: "Zov the Vod" <sip:201@pbx.example>;party=called;screen=yes;privacy=off',
    ]);
    expect(callState()).toEqual(['active']);
  });

  async function activeCall() {
    await startRegistered();
    await engine.dial('202');
    const inv = made.inviters[0];
    inv.setState(sip.SessionState.Established);
    return { call: engine.calls[0], inv };
  }

  // 202 held (its far end accepted) and 203 established and talked to.
  async function twoCalls() {
    const { call: first, inv: one } = await activeCall();
    const dialling = engine.dial('203');
    await vi.advanceTimersByTimeAsync(0);
    one.reinvites[0].answer(200, 'v=0');
    await dialling;
    const two = made.inviters[1];
    two.setState(sip.SessionState.Established);
    return { first, one, second: engine.calls[1], two };
  }

  test('hold switches the microphone off once accepted and on again at resume', async () => {
    const { call, inv } = await activeCall();
    const hold = engine.setHold(call.id, true);
    await vi.advanceTimersByTimeAsync(0);
    expect(inv.reinvites[0].options).toEqual({ keep: 1, hold: true });
    expect(inv.track.enabled).toBe(true);
    inv.reinvites[0].delegate.onAccept();
    await hold;
    expect(call.held).toBe(true);
    expect(inv.track.enabled).toBe(false);

    const resume = engine.setHold(call.id, false);
    await vi.advanceTimersByTimeAsync(0);
    inv.reinvites[1].delegate.onAccept();
    await resume;
    expect(call.held).toBe(false);
    expect(inv.track.enabled).toBe(true);
  });

  test('a refused hold leaves the call unheld, restores the re-INVITE options and rolls the offer back', async () => {
    const { call, inv } = await activeCall();
    const pc = inv.sessionDescriptionHandler.peerConnection;
    pc.signalingState = 'have-local-offer';
    pc.setLocalDescription = vi.fn(async () => {
      pc.signalingState = 'stable';
    });
    const hold = engine.setHold(call.id, true);
    await vi.advanceTimersByTimeAsync(0);
    inv.reinvites[0].delegate.onReject({ message: { statusCode: 488 } });
    await expect(hold).rejects.toThrow('The PBX refused to hold the call.');
    expect(pc.setLocalDescription).toHaveBeenCalledWith({ type: 'rollback' });
    expect(call.held).toBe(false);
    expect(inv.sessionDescriptionHandlerOptionsReInvite).toEqual({ keep: 1 });
    expect(inv.track.enabled).toBe(true);
  });

  // Each case: the answer to the re-INVITE, and whether the call survives it.
  test.each([
    ['hold', 'a 302', 302, true],
    ['hold', 'a 2xx without SDP', 200, false],
    ['resume', 'a 302', 302, true],
    ['resume', 'a 2xx without SDP', 200, false],
  ])('a %s answered with %s fails as refused and leaves no re-INVITE pending', async (what, _label, code, survives) => {
    const { call, inv } = await activeCall();
    if (what === 'resume') {
      const hold = engine.setHold(call.id, true);
      await vi.advanceTimersByTimeAsync(0);
      inv.reinvites[0].answer(200, 'v=0');
      await hold;
    }
    const before = inv.reinvites.length;
    const asked = engine.setHold(call.id, what === 'hold');
    const outcome = asked.then(
      () => 'done',
      (error) => error.message,
    );
    await vi.advanceTimersByTimeAsync(0);
    inv.reinvites[before].answer(code);
    await vi.advanceTimersByTimeAsync(0);
    expect(await outcome).toBe(`The PBX refused to ${what} the call.`);
    expect(call.held).toBe(what === 'resume');
    // The options of the hold state that holds.
    expect(inv.sessionDescriptionHandlerOptionsReInvite).toEqual(what === 'resume' ? { keep: 1, hold: true } : { keep: 1 });
    if (survives) {
      // The call can be held or resumed again.
      const again = engine.setHold(call.id, what === 'hold');
      await vi.advanceTimersByTimeAsync(0);
      inv.reinvites.at(-1).answer(200, 'v=0');
      await again;
      expect(call.held).toBe(what === 'hold');
    } else {
      expect(events.onCallEnded.mock.calls.map(([c]) => c.id)).toEqual([call.id]);
      expect(engine.calls).toEqual([]);
    }
  });

  // Each case: a second request that holds the call while its hold is still unanswered.
  test.each([
    ['a second hold', (call) => engine.setHold(call.id, true)],
    ['a dial', () => engine.dial('203')],
    [
      'an answer',
      async () => {
        made.uas[0].options.delegate.onInvite(new sip.Invitation('204', ''));
        await engine.answer();
        // Gone again, so that the resume below has no other call to hold.
        engine.calls[1].session.setState(sip.SessionState.Terminated);
      },
    ],
  ])('%s while a hold is unanswered waits for it, leaves its offer alone, and the call resumes', async (_n, second) => {
    const { call, inv } = await activeCall();
    const pc = inv.sessionDescriptionHandler.peerConnection;
    const hold = engine.setHold(call.id, true);
    await vi.advanceTimersByTimeAsync(0);
    const after = second(call);
    await vi.advanceTimersByTimeAsync(0);
    expect(inv.reinvites).toHaveLength(1);
    inv.reinvites[0].answer(200, 'v=0');
    await hold;
    await after;
    expect(call.held).toBe(true);
    expect(pc.signalingState).toBe('stable');

    const resume = engine.setHold(call.id, false);
    await vi.advanceTimersByTimeAsync(0);
    inv.reinvites.at(-1).answer(200, 'v=0');
    await resume;
    expect(inv.reinvites.map((r) => r.options.hold)).toEqual([true, false]);
    expect(pc.setLocalDescription).not.toHaveBeenCalled();
    expect(pc.signalingState).toBe('stable');
    expect([call.held, inv.track.enabled]).toEqual([false, true]);
  });

  test('a merge while a hold is unanswered waits for it and resumes both calls into the conference', async () => {
    const { first, one, second, two } = await twoCalls();
    const hold = engine.setHold(second.id, true);
    await vi.advanceTimersByTimeAsync(0);
    const merging = engine.merge();
    await vi.advanceTimersByTimeAsync(0);
    // One re-INVITE at a time: the first call's resume waits for the hold's answer.
    expect([one.reinvites.length, two.reinvites.length]).toEqual([1, 1]);
    two.reinvites[0].answer(200, 'v=0');
    await hold;
    await vi.advanceTimersByTimeAsync(0);
    one.reinvites.at(-1).answer(200, 'v=0');
    await vi.advanceTimersByTimeAsync(0);
    two.reinvites.at(-1).answer(200, 'v=0');
    await merging;
    expect(one.reinvites.map((r) => r.options.hold)).toEqual([true, false]);
    expect(two.reinvites.map((r) => r.options.hold)).toEqual([true, false]);
    expect([first, second].map((c) => [c.conference, c.held])).toEqual([[true, false], [true, false]]);
    expect([one, two].map((s) => s.sessionDescriptionHandler.peerConnection.signalingState)).toEqual(['stable', 'stable']);
  });

  // Two calls, 202 held and 203 talked to, whose far ends answer each re-INVITE after `delays`
  // (ms) with a 2xx. `far` tells, per session, whether its far end last accepted a hold; `checks`
  // counts the moments at which more than one far end heard the user.
  async function twoCallsAnswering(delays) {
    const { first: a, one, second: b, two } = await twoCalls();
    const far = new Map([
      [one, true],
      [two, false],
    ]);
    const breaches = [];
    for (const [inv, delay] of [
      [one, delays[0]],
      [two, delays[1]],
    ]) {
      inv.onReinvite = (entry) =>
        setTimeout(() => {
          entry.answer(200, 'v=0');
          far.set(inv, entry.options.hold);
          if ([...far.values()].filter((held) => !held).length > 1) breaches.push(Date.now());
        }, delay);
    }
    return { a, b, one, two, breaches };
  }

  // Each case: a click while the merge's resume of 202 is unanswered. A merge is whole: the click
  // fails and both calls end up resumed in the conference.
  test.each([
    ['Hold on the live call 203', (ids) => engine.setHold(ids.b, true)],
    ['Resume on the held call 202', (ids) => engine.setHold(ids.a, false)],
    ['a call dialled', () => engine.dial('204')],
  ])('%s 100 ms after Merge fails, and the merge brings both calls into the conference', async (_n, click) => {
    const { a, b, one, two } = await twoCallsAnswering([500, 500]);
    const done = (promise) =>
      promise.then(
        () => 'ok',
        (error) => error.message,
      );
    const merging = done(engine.merge());
    await vi.advanceTimersByTimeAsync(100);
    const clicked = done(click({ a: a.id, b: b.id }));
    await vi.advanceTimersByTimeAsync(2000);
    expect(await Promise.all([merging, clicked])).toEqual(['ok', 'End the conference before holding a call.']);
    expect(engine.calls.map((c) => [c.number, c.conference, c.held])).toEqual([
      ['202', true, false],
      ['203', true, false],
    ]);
    expect([one, two].map((inv) => inv.reinvites.map((r) => r.options.hold))).toEqual([[true, false], []]);
    // No member is held, and none can be held alone.
    for (const call of [a, b]) await expect(engine.setHold(call.id, true)).rejects.toThrow('End the conference before holding a call.');
  });

  // The far end of a third call, 204: how it answers the phone's re-INVITEs: with a 2xx after
  // `answer` ms, with the refusal code `answer` gives as text, never, or ("slow") with a 2xx after
  // 4 s whatever a CANCEL says, and a re-INVITE that comes meanwhile at once with 500 and a
  // Retry-After of 2 s.
  function answerThird(session, answer) {
    let busy = false;
    session.onReinvite = (entry) => {
      if (answer === 'never') return;
      if (answer === 'slow') {
        if (busy) {
          setTimeout(() => entry.request.receiveResponse({ statusCode: 500, getHeader: (n) => (n === 'retry-after' ? '2' : undefined) }), 10);
          return;
        }
        busy = true;
        setTimeout(() => {
          busy = false;
          entry.answer(200, 'v=0');
        }, 4000);
        return;
      }
      if (typeof answer === 'string') setTimeout(() => entry.answer(Number(answer)), 50);
      else setTimeout(() => entry.answer(200, 'v=0'), answer);
    };
  }

  // What the user hears and who hears the user against what the screen shows: the shown call is
  // the first active one not held (the screen's own rule); only it may send the microphone
  // and be played. Gives a text for each moment that breaks it.
  function liveBreaches() {
    const shownCall = engine.calls.find((c) => c.status === 'active' && !c.held) ?? null;
    const found = [];
    for (const call of engine.calls) {
      if (call.status === 'active' && call !== shownCall && call.session.track.enabled) found.push(`${call.number} sends the microphone`);
    }
    const played = engine.audio.srcObject;
    const heard = engine.calls.find((c) => c.session.sessionDescriptionHandler.remoteMediaStream === played);
    const early = engine.calls.find((c) => c.status === 'calling' || c.status === 'early');
    if (heard && heard !== (shownCall ?? early)) found.push(`${heard.number} is played`);
    return found.map((text) => `${Date.now()}: ${text} while ${shownCall?.number ?? 'no call'} is shown`);
  }

  // Each case: the clicks and far-end events, each [act, call, when]: `when` is ms after the one
  // before, or "shown" for as soon as the screen offers that act on that call; the hold state of
  // 202, 203 and then 204 after them (the last click decides); how 204's far end answers re-INVITEs
  // (see answerThird); and what the user is told besides the clicks' own outcomes. 204 is dialled
  // ("dial", answered by "up") or rings in ("ring", answered by an "answer" click).
  test.each([
    ['Resume 202, then Resume on 203 as soon as it offers it', [['resume', 'a', 0], ['resume', 'b', 'shown']], [true, false]],
    ['Resume 202, then Resume 203 10 ms later', [['resume', 'a', 0], ['resume', 'b', 10]], [true, false]],
    ['a double click on Resume 202', [['resume', 'a', 0], ['resume', 'a', 8]], [false, true]],
    ['Resume 203 as soon as it offers it, then Resume 202 again', [['resume', 'a', 0], ['resume', 'b', 'shown'], ['resume', 'a', 'shown']], [false, true]],
    ['Hold 203, then Resume 202', [['hold', 'b', 0], ['resume', 'a', 5]], [false, true]],
    ['Resume 202, then Hold 202 10 ms later', [['resume', 'a', 0], ['hold', 'a', 10]], [true, true]],
    ['Resume 202, then Hold 203 10 ms later', [['resume', 'a', 0], ['hold', 'b', 10]], [false, true]],
    ['Resume 202, then a call dialled 30 ms later', [['resume', 'a', 0], ['dial', null, 30]], [true, true, false]],
    ...[
      [2000, []],
      ['488', [['204', 'The PBX refused to hold the call.']]],
      ['never', [['204', 'The PBX refused to hold the call.']]],
    ].map(([answer, told]) => [
      `204 dialled, Resume 202 while it rings, then 204 answers; its far end answers the hold with ${answer}`,
      [['dial', null, 0], ['resume', 'a', 300], ['up', 'c', 300]],
      [false, true, true],
      answer,
      told,
    ]),
    [
      '204 rings in, Answer, then Resume 202 before 204 is answered; its far end refuses the hold with 491',
      [['ring', null, 0], ['answer', 'c', 10], ['resume', 'a', 20]],
      [false, true, true],
      '491',
      [['204', 'The PBX refused to hold the call.']],
    ],
    [
      'Resume on 204 after its hold was refused',
      [['dial', null, 0], ['resume', 'a', 300], ['up', 'c', 300], ['resume', 'c', 200]],
      [true, true, false],
      '488',
      [['204', 'The PBX refused to hold the call.']],
    ],
    // 204 comes up quiet and its hold is still unanswered when the user resumes it: it is live at
    // once, its hold is cancelled, and a late acceptance of that hold is followed by a resume.
    ...[
      ['never answers the hold', 'never', ['hold (cancelled)']],
      ['accepts the hold only after the Resume', 2000, ['hold (cancelled)', 'resume']],
    ].flatMap(([label, answer, offers]) => [
      [
        `204 dialled and answered while 202 was resumed, its far end ${label}; 202 ended, then Resume 204`,
        [['dial', null, 0], ['resume', 'a', 300], ['up', 'c', 300], ['end', 'a', 200], ['resume', 'c', 200], ['heard', 'c', 100]],
        [true, false],
        answer,
        [],
        offers,
      ],
      [
        `204 dialled and answered while 202 was resumed, its far end ${label}; Resume 204 while 202 talks`,
        [['dial', null, 0], ['resume', 'a', 300], ['up', 'c', 300], ['resume', 'c', 200], ['heard', 'c', 300]],
        [true, true, false],
        answer,
        [],
        offers,
      ],
    ]),
    // 204 comes up quiet, its far end slow to answer the hold and deaf to its CANCEL; the user
    // resumes 204 and holds it again soon after: the new hold goes out once the far end has
    // answered the cancelled one, and nothing is refused.
    ...[300, 1000, 1500].map((ms) => [
      `204 dialled and answered while 202 was resumed, its far end slow and deaf to CANCEL; 202 ended, Resume 204, then Hold 204 ${ms} ms later`,
      [['dial', null, 0], ['resume', 'a', 300], ['up', 'c', 300], ['end', 'a', 200], ['resume', 'c', 200], ['hold', 'c', ms]],
      [true, true],
      'slow',
      [],
      ['hold (cancelled)', 'hold'],
    ]),
  ])('%s: at most one call off hold at any time, and the screen shows what was agreed', async (_n, clicks, expected, third = 50, told = [], offers = null) => {
    const { a, b, one, two, breaches } = await twoCallsAnswering([120, 80]);
    const ids = { a: a.id, b: b.id };
    const reported = () => events.onCallsChanged.mock.calls.at(-1)[0];
    const offered = (act, who) => {
      const row = reported().find((c) => c.id === ids[who]);
      return row && row.held === (act === 'resume');
    };
    const live = [];
    // Advances the clock by `ms`, looking at every step who hears and is heard.
    const advance = async (ms) => {
      for (let left = ms; left > 0; left -= 5) {
        await vi.advanceTimersByTimeAsync(Math.min(5, left));
        live.push(...liveBreaches());
      }
    };
    const act = (what, who) => {
      switch (what) {
        case 'dial':
          return engine.dial('204').then(() => {
            ids.c = engine.calls[2].id;
            answerThird(made.inviters[2], third);
          });
        case 'ring': {
          const ringing = new sip.Invitation('204', '');
          answerThird(ringing, third);
          made.uas[0].options.delegate.onInvite(ringing);
          ids.c = engine.calls[2].id;
          return Promise.resolve();
        }
        case 'up':
          made.inviters[2].setState(sip.SessionState.Established);
          return Promise.resolve();
        case 'answer':
          return engine.answer(ids[who]);
        case 'end':
          return engine.hangup(ids[who]);
        case 'heard': {
          // The call the user resumed is the one heard and talked to by now.
          const call = engine.calls.find((c) => c.id === ids[who]);
          const live = call && !call.held && call.session.track.enabled && engine.audio.srcObject === call.session.sessionDescriptionHandler.remoteMediaStream;
          return live ? Promise.resolve() : Promise.reject(new Error(`${call?.number} is not heard`));
        }
        default:
          return engine.setHold(ids[who], what === 'hold');
      }
    };
    const outcomes = [];
    for (const [what, who, when] of clicks) {
      if (when === 'shown') {
        for (let i = 0; i < 1000 && !offered(what, who); i++) await advance(1);
        expect(offered(what, who)).toBe(true);
      } else {
        await advance(when);
      }
      outcomes.push(
        act(what, who).then(
          () => 'ok',
          (error) => error.message,
        ),
      );
    }
    await advance({ never: 34_000, slow: 12_000 }[third] ?? 5000);
    expect(await Promise.all(outcomes)).toEqual(clicks.map(() => 'ok'));
    expect(engine.calls.map((c) => c.held)).toEqual(expected);
    expect(breaches).toEqual([]);
    expect(live).toEqual([]);
    expect(events.onHoldRefused?.mock.calls.map(([call, text]) => [call.number, text]) ?? []).toEqual(told);
    // The screen shows the state the far ends agreed to.
    expect(reported().map((c) => c.held)).toEqual(expected);
    const first = [a, b].filter((c) => engine.calls.includes(c));
    expect(first.map((c) => c.session.reinvites.at(-1)?.options.hold ?? true)).toEqual(first.map((c) => c.held));
    expect([one, two].map((inv) => inv.sessionDescriptionHandler.peerConnection.signalingState)).toEqual(['stable', 'stable']);
    if (offers) {
      // What 204's far end was offered, and so what the PBX makes of it: a hold given up is cancelled.
      const inv = engine.calls.find((c) => c.id === ids.c).session;
      const offered = inv.reinvites.map((r) => `${r.options.hold ? 'hold' : 'resume'}${r.request.cancel.mock.calls.length ? ' (cancelled)' : ''}`);
      expect(offered).toEqual(offers);
      expect(inv.sessionDescriptionHandler.peerConnection.signalingState).toBe('stable');
    }
  });

  // Each case: the clicks on the call's hold control while its hold is unanswered (the control
  // reads Hold until the answer), the answer, and the re-INVITEs that follow the hold and the
  // outcome of each click.
  test.each([
    ['Hold twice more', 488, ['hold', 'hold'], [], ['refused', 'refused', 'refused'], false],
    ['Hold twice more', 'give up', ['hold', 'hold'], [], ['refused', 'refused', 'refused'], false],
    ['Resume, then Hold again', 200, ['resume', 'hold'], [], ['ok', 'ok', 'ok'], true],
    ['Resume', 200, ['resume'], [false], ['ok', 'ok'], false],
    ['Resume', 488, ['resume'], [], ['refused', 'ok'], false],
  ])('%s during an unanswered hold, answered %s: at most one more re-INVITE, for the last click', async (_n, answer, more, after, outcomes, held) => {
    const { call, inv } = await activeCall();
    const click = (hold) =>
      engine.setHold(call.id, hold).then(
        () => 'ok',
        (error) => (error.message === 'The PBX refused to hold the call.' ? 'refused' : error.message),
      );
    const clicks = [click(true)];
    await vi.advanceTimersByTimeAsync(0);
    for (const act of more) {
      await vi.advanceTimersByTimeAsync(5);
      clicks.push(click(act === 'hold'));
    }
    // Any further re-INVITE is accepted.
    inv.onReinvite = (entry) => setTimeout(() => entry.answer(200, 'v=0'), 50);
    if (answer === 'give up') await vi.advanceTimersByTimeAsync(32_000);
    else inv.reinvites[0].answer(answer, 'v=0');
    await vi.advanceTimersByTimeAsync(1000);
    expect(await Promise.all(clicks)).toEqual(outcomes);
    expect(inv.reinvites.slice(1).map((r) => r.options.hold)).toEqual(after);
    expect(call.held).toBe(held);
  });

  // Each case: the far end's answers to a hold, one after another, each 50 ms after its re-INVITE;
  // the outcome, and when (ms after the click) each re-INVITE went out. An answer for a re-INVITE
  // that crossed another is no refusal: it is sent again after the wait named, once.
  test.each([
    ['500 with Retry-After: 2, then 200', [[500, '2'], [200]], 'ok', [0, 2050]],
    ['491, then 200 (the phone placed the call)', [[491], [200]], 'ok', [0, '2150-4050']],
    ['500 with Retry-After: 2 twice', [[500, '2'], [500, '2']], 'The PBX refused to hold the call.', [0, 2050]],
    ['500 without Retry-After', [[500], [200]], 'The PBX refused to hold the call.', [0]],
    ['500 with a Retry-After past SIP\'s transaction limit', [[500, '3600'], [200]], 'The PBX refused to hold the call.', [0]],
  ])('a hold answered %s', async (_n, answers, outcome, sentAt) => {
    const { call, inv } = await activeCall();
    const start = Date.now();
    const sent = [];
    inv.onReinvite = (entry) => {
      sent.push(Date.now() - start);
      const [code, retryAfter] = answers[sent.length - 1];
      setTimeout(() => {
        if (code === 200) entry.answer(200, 'v=0');
        else entry.request.receiveResponse({ statusCode: code, getHeader: (n) => (n === 'retry-after' ? retryAfter : undefined) });
      }, 50);
    };
    const hold = engine.setHold(call.id, true).then(
      () => 'ok',
      (error) => error.message,
    );
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await hold).toBe(outcome);
    expect(sent.length).toBe(sentAt.length);
    for (const [i, at] of sentAt.entries()) {
      const [low, high] = String(at).split('-').map(Number);
      expect(sent[i]).toBeGreaterThanOrEqual(low);
      expect(sent[i]).toBeLessThanOrEqual(high ?? low);
    }
    expect(call.held).toBe(outcome === 'ok');
    expect(inv.sessionDescriptionHandler.peerConnection.signalingState).toBe('stable');
  });

  // A Resume clicked while a hold waits to be sent again after 491 is what is sent next, alone.
  test('Resume while a hold refused with 491 waits to be sent again: the hold is not sent again, nothing is refused', async () => {
    const { call, inv } = await activeCall();
    inv.onReinvite = (entry) => setTimeout(() => entry.request.receiveResponse({ statusCode: 491 }), 50);
    const done = (p) =>
      p.then(
        () => 'ok',
        (error) => error.message,
      );
    const hold = done(engine.setHold(call.id, true));
    await vi.advanceTimersByTimeAsync(500);
    const resume = done(engine.setHold(call.id, false));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await Promise.all([hold, resume])).toEqual(['ok', 'ok']);
    expect(inv.reinvites.map((r) => r.options.hold)).toEqual([true]);
    expect(call.held).toBe(false);
  });

  // Each case: how the call ends while its hold is unanswered.
  test.each([
    ['the user hangs up', (call) => engine.hangup(call.id)],
    ['the far end hangs up', (_call, inv) => inv.setState(sip.SessionState.Terminated)],
    ['an accepted transfer', async (call, inv) => {
      const done = engine.transfer(call.id, '204');
      await vi.advanceTimersByTimeAsync(0);
      inv.refer.mock.calls[0][1].requestDelegate.onAccept();
      await done;
    }],
  ])('a call that ends while its hold is unanswered (%s) ends without a refusal', async (_n, end) => {
    const { call, inv } = await activeCall();
    const hold = engine.setHold(call.id, true).then(
      () => 'ok',
      (error) => error.message,
    );
    await vi.advanceTimersByTimeAsync(0);
    await end(call, inv);
    await vi.advanceTimersByTimeAsync(0);
    expect(await hold).toBe('ok');
    expect(events.onCallEnded.mock.calls.map(([c]) => c.id)).toEqual([call.id]);
  });

  test('a double click on Answer answers once', async () => {
    await startRegistered();
    const inv = new sip.Invitation('202', '');
    // Answering takes a while: the library is establishing the session meanwhile.
    inv.accept = vi.fn(
      () =>
        new Promise((resolve) => {
          inv.state = sip.SessionState.Establishing;
          setTimeout(() => {
            inv.setState(sip.SessionState.Established);
            resolve();
          }, 50);
        }),
    );
    made.uas[0].options.delegate.onInvite(inv);
    const id = engine.calls[0].id;
    const first = engine.answer(id);
    await vi.advanceTimersByTimeAsync(10);
    const second = engine.answer(id);
    const third = engine.answer();
    await vi.advanceTimersByTimeAsync(100);
    await expect(Promise.all([first, second, third])).resolves.toBeDefined();
    expect(inv.accept).toHaveBeenCalledTimes(1);
    expect(engine.calls[0].status).toBe('active');
    // Answering an answered call does nothing.
    await engine.answer(id);
    expect(inv.accept).toHaveBeenCalledTimes(1);
  });

  // Each case: the From header's display name as the library parses it, and the name shown.
  test.each([
    ['"Zoë \\"Zed\\"" <sip:202@pbx.example>', 'Zoë "Zed"'],
    ['"back\\\\slash" <sip:202@pbx.example>', 'back\\slash'],
    ['Bob <sip:202@pbx.example>', 'Bob'],
    ['<sip:202@pbx.example>', ''],
  ])('the caller %s is named %j', async (from, name) => {
    await startRegistered();
    const identity = sip.Grammar.nameAddrHeaderParse(from);
    const inv = new sip.Invitation('202', identity.displayName);
    made.uas[0].options.delegate.onInvite(inv);
    expect(engine.calls[0].name).toBe(name);
    expect(unquoteDisplayName(identity.displayName)).toBe(name);
  });

  // A re-INVITE that gets only a provisional answer.
  test.each([['hold'], ['resume']])('a %s answered only provisionally is refused after 32 s, its offer rolled back', async (what) => {
    const { call, inv } = await activeCall();
    const pc = inv.sessionDescriptionHandler.peerConnection;
    if (what === 'resume') {
      const hold = engine.setHold(call.id, true);
      await vi.advanceTimersByTimeAsync(0);
      inv.reinvites[0].answer(200, 'v=0');
      await hold;
    }
    const options = { ...inv.sessionDescriptionHandlerOptionsReInvite };
    const before = inv.reinvites.length;
    let outcome = null;
    engine.setHold(call.id, what === 'hold').then(
      () => (outcome = 'done'),
      (error) => (outcome = error.message),
    );
    await vi.advanceTimersByTimeAsync(0);
    const pending = inv.reinvites[before];
    pending.answer(100);
    await vi.advanceTimersByTimeAsync(31_000);
    expect(outcome).toBe(null);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(outcome).toBe(`The PBX refused to ${what} the call.`);
    expect(pending.request.cancel).toHaveBeenCalled();
    expect(pc.signalingState).toBe('stable');
    expect(call.held).toBe(what === 'resume');
    expect(inv.sessionDescriptionHandlerOptionsReInvite).toEqual(options);

    // The call can be held or resumed again.
    const again = engine.setHold(call.id, what === 'hold');
    await vi.advanceTimersByTimeAsync(0);
    inv.reinvites.at(-1).answer(200, 'v=0');
    await again;
    expect(call.held).toBe(what === 'hold');
    expect(pc.signalingState).toBe('stable');
  });

  test('a 2xx that comes after the 32 s is acknowledged and the call offered again as it stands; a late refusal changes nothing', async () => {
    const { call, inv } = await activeCall();
    const pc = inv.sessionDescriptionHandler.peerConnection;
    const hold = engine.setHold(call.id, true).catch((error) => error.message);
    await vi.advanceTimersByTimeAsync(32_000);
    expect(await hold).toBe('The PBX refused to hold the call.');
    const late = inv.reinvites[0];
    late.answer(487);
    expect(inv.reinvites).toHaveLength(1);
    late.answer(200, 'v=0');
    late.answer(200, 'v=0');
    expect(late.request.transaction.ackResponse.mock.calls).toEqual([[{ method: 'ACK', cseq: 7 }], [{ method: 'ACK', cseq: 7 }]]);
    await vi.advanceTimersByTimeAsync(0);
    expect(inv.reinvites.map((r) => r.options.hold)).toEqual([true, false]);
    inv.reinvites[1].answer(200, 'v=0');
    await vi.advanceTimersByTimeAsync(0);
    expect([call.held, call.status, pc.signalingState]).toEqual([false, 'active', 'stable']);
  });

  test('a muted call stays silent when it is resumed', async () => {
    const { call, inv } = await activeCall();
    engine.setMute(call.id, true);
    expect(inv.track.enabled).toBe(false);
    const hold = engine.setHold(call.id, true);
    await vi.advanceTimersByTimeAsync(0);
    inv.reinvites[0].delegate.onAccept();
    await hold;
    const resume = engine.setHold(call.id, false);
    await vi.advanceTimersByTimeAsync(0);
    inv.reinvites[1].delegate.onAccept();
    await resume;
    expect(inv.track.enabled).toBe(false);
    engine.setMute(call.id, false);
    expect(inv.track.enabled).toBe(true);
  });

  test('DTMF falls back to INFO when the media path refuses the tones', async () => {
    const { call, inv } = await activeCall();
    engine.sendDtmf(call.id, '5');
    expect(inv.info).not.toHaveBeenCalled();
    inv.sessionDescriptionHandler.sendDtmf.mockReturnValue(false);
    engine.sendDtmf(call.id, '#');
    await vi.advanceTimersByTimeAsync(0);
    expect(inv.info.mock.calls[0][0].requestOptions.body).toEqual({
      contentDisposition: 'render',
      contentType: 'application/dtmf-relay',
      content: 'Signal=#\r\nDuration=160',
    });
  });

  // The phone takes no transfer: a far end's REFER, on a call either way, is declined and the call
  // goes on as it was.
  test.each([['outgoing'], ['incoming']])('a REFER from the far end of an %s call is declined with 603', async (way) => {
    await startRegistered();
    let session;
    if (way === 'outgoing') {
      await engine.dial('202');
      session = made.inviters[0];
    } else {
      session = new sip.Invitation('202', 'Bob');
      made.uas[0].options.delegate.onInvite(session);
      await engine.answer();
    }
    const referDelegate = way === 'outgoing' ? session.sessionDelegate : session.delegate;
    session.setState(sip.SessionState.Established);
    const referral = { request: { getHeader: () => '<sip:203@pbx.example>' }, accept: vi.fn(async () => {}), reject: vi.fn(async () => {}) };
    referDelegate.onRefer(referral);
    await vi.advanceTimersByTimeAsync(0);
    expect(referral.reject).toHaveBeenCalledWith({ statusCode: 603 });
    expect(referral.accept).not.toHaveBeenCalled();
    expect(made.inviters).toHaveLength(way === 'outgoing' ? 1 : 0);
    expect(engine.calls.map((c) => c.status)).toEqual(['active']);
    expect(console.info).toHaveBeenCalledWith('[phone] declined a REFER to <sip:203@pbx.example>');
  });

  test('transfer trims the target and ends the call once the REFER is accepted', async () => {
    const { call, inv } = await activeCall();
    await expect(engine.transfer(call.id, '   ')).rejects.toThrow('Invalid transfer number.');
    const done = engine.transfer(call.id, '  203 ');
    await vi.advanceTimersByTimeAsync(0);
    expect(String(inv.refer.mock.calls[0][0])).toBe('sip:203@pbx.example');
    expect(inv.bye).not.toHaveBeenCalled();
    inv.refer.mock.calls[0][1].requestDelegate.onAccept();
    await done;
    await vi.advanceTimersByTimeAsync(0);
    expect(inv.bye).toHaveBeenCalled();
    await expect(engine.transfer('nope', '203')).rejects.toThrow('Call not found.');
  });

  // The PBX leaves the REFER unanswered and the user ends the call: the transfer is over without a
  // word, whatever the PBX answers to the REFER later (a refusal, the library's 408, an acceptance).
  test.each([['onReject'], ['onAccept']])('a transfer still unanswered when the user ends the call settles quietly; a later %s changes nothing', async (late) => {
    const { call, inv } = await activeCall();
    const done = engine.transfer(call.id, '203').then(
      (value) => value,
      (error) => error.message,
    );
    await vi.advanceTimersByTimeAsync(5000);
    await engine.hangup(call.id);
    expect(await done).toBe(false);
    expect(events.onCallEnded.mock.calls.map(([c]) => c.id)).toEqual([call.id]);
    inv.refer.mock.calls[0][1].requestDelegate[late]({ message: { statusCode: late === 'onReject' ? 408 : 202 } });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(await done).toBe(false);
    expect(inv.bye).toHaveBeenCalledTimes(1);
    expect(engine.calls).toEqual([]);
  });

  // A final refusal, a redirection, or the library's 408 for no answer in time.
  test.each(['onReject', 'onRedirect'])('a REFER answered by %s fails the transfer and leaves the call up', async (way) => {
    const { call, inv } = await activeCall();
    const done = engine.transfer(call.id, '203').then(
      () => 'transferred',
      (error) => error.message,
    );
    await vi.advanceTimersByTimeAsync(0);
    inv.refer.mock.calls[0][1].requestDelegate[way]({ message: { statusCode: way === 'onReject' ? 403 : 302 } });
    expect(await done).toBe('The PBX refused the transfer.');
    await vi.advanceTimersByTimeAsync(0);
    expect(inv.bye).not.toHaveBeenCalled();
    expect(engine.calls.map((c) => c.status)).toEqual(['active']);
  });
});

// A call outlives a reconnect, but its far end reaches it by the link it was set up on. Once the
// phone is signed in on the new link, each such call is offered again as it stands over it (a
// re-INVITE, one at a time), which tells the PBX and the far end where it is now.
describe('calls across a reconnect', () => {
  async function relink(ua) {
    ua.drop(new Error('closed'));
    ua.connect();
    await vi.advanceTimersByTimeAsync(0);
  }

  async function established(number) {
    await engine.dial(number);
    const inv = made.inviters.at(-1);
    inv.setState(sip.SessionState.Established);
    await vi.advanceTimersByTimeAsync(0);
    return { call: engine.calls.find((c) => c.session === inv), inv };
  }

  test('a call is offered again with its media as they are once signed in on the new link, and holds and ends as before', async () => {
    const ua = await startRegistered();
    const { call, inv } = await established('202');
    await relink(ua);
    // Not before the new link is signed in.
    expect(inv.reinvites).toHaveLength(0);
    made.registerers.at(-1).requests.at(-1).onAccept(answer(200, true));
    await vi.advanceTimersByTimeAsync(0);
    expect(inv.reinvites).toHaveLength(1);
    expect(inv.reinvites[0].options).toEqual({ keep: 1, hold: false });
    inv.reinvites[0].answer(200, 'v=0');
    await vi.advanceTimersByTimeAsync(0);
    expect(call.held).toBe(false);
    expect(inv.track.enabled).toBe(true);
    // A refresh of the registration on the same link offers nothing again.
    made.registerers.at(-1).refresh();
    made.registerers.at(-1).requests.at(-1).onAccept(answer(200, true));
    await vi.advanceTimersByTimeAsync(0);
    expect(inv.reinvites).toHaveLength(1);

    const hold = engine.setHold(call.id, true);
    await vi.advanceTimersByTimeAsync(0);
    inv.reinvites[1].answer(200, 'v=0');
    await hold;
    expect(call.held).toBe(true);
    engine.sendDtmf(call.id, '5');
    expect(inv.sessionDescriptionHandler.sendDtmf).toHaveBeenCalledWith('5');
    await engine.hangup(call.id);
    expect(inv.bye).toHaveBeenCalled();
    expect(engine.calls).toEqual([]);
  });

  test('two calls, one held, are offered again one after the other, each as it stands', async () => {
    const ua = await startRegistered();
    const { inv: one } = await established('202');
    const dialling = engine.dial('203');
    await vi.advanceTimersByTimeAsync(0);
    one.reinvites[0].answer(200, 'v=0');
    await dialling;
    const two = made.inviters[1];
    two.setState(sip.SessionState.Established);
    await relink(ua);
    made.registerers.at(-1).requests.at(-1).onAccept(answer(200, true));
    await vi.advanceTimersByTimeAsync(0);
    expect(one.reinvites.map((r) => r.options.hold)).toEqual([true, true]);
    expect(two.reinvites).toHaveLength(0);
    one.reinvites[1].answer(200, 'v=0');
    await vi.advanceTimersByTimeAsync(0);
    expect(two.reinvites.map((r) => r.options.hold)).toEqual([false]);
    two.reinvites[0].answer(200, 'v=0');
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.calls.map((c) => c.held)).toEqual([true, false]);
  });

  // The PBX's answer to the re-INVITE, or none within SIP's 32 s.
  test.each([
    ['refused with 500', async (r) => r.answer(500)],
    ['refused with 488', async (r) => r.answer(488)],
    ['left unanswered', async () => vi.advanceTimersByTimeAsync(32_000)],
  ])('a re-INVITE %s leaves the call as it was, with nothing shown', async (_name, outcome) => {
    const ua = await startRegistered();
    const { call, inv } = await established('202');
    const changes = events.onCallsChanged.mock.calls.length;
    await relink(ua);
    made.registerers.at(-1).requests.at(-1).onAccept(answer(200, true));
    await vi.advanceTimersByTimeAsync(0);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await outcome(inv.reinvites[0]);
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.calls).toEqual([call]);
    expect(call).toMatchObject({ status: 'active', held: false });
    expect(events.onHoldRefused).not.toHaveBeenCalled();
    expect(events.onCallsChanged.mock.calls.length).toBe(changes);
    // Still held and resumed as before.
    const hold = engine.setHold(call.id, true);
    await vi.advanceTimersByTimeAsync(0);
    inv.reinvites.at(-1).answer(200, 'v=0');
    await hold;
    expect(call.held).toBe(true);
  });

  // The far end keeps the target that the ringing named (sip.js does not take the one of the 2xx
  // that confirms an early dialog).
  test('a call that rang through a reconnect is offered again once answered; one that came on the new link is not', async () => {
    const ua = await startRegistered();
    const before = new sip.Invitation('204', '');
    ua.options.delegate.onInvite(before);
    await relink(ua);
    made.registerers.at(-1).requests.at(-1).onAccept(answer(200, true));
    await engine.answer(engine.calls[0].id);
    // Not before the far end's ACK of the answer, or 2 s without it.
    await vi.advanceTimersByTimeAsync(1_999);
    expect(before.reinvites).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(before.reinvites.map((r) => r.options.hold)).toEqual([false]);
    before.reinvites[0].answer(200, 'v=0');
    const after = new sip.Invitation('205', '');
    ua.options.delegate.onInvite(after);
    const answering = engine.answer(engine.calls[1].id);
    await vi.advanceTimersByTimeAsync(0);
    before.reinvites.at(-1).answer(200, 'v=0');
    await answering;
    await vi.advanceTimersByTimeAsync(0);
    // 204 held for 205; 205 offered nothing.
    expect(before.reinvites.map((r) => r.options.hold)).toEqual([false, true]);
    expect(after.reinvites).toHaveLength(0);
  });

  test('a call answered on an earlier link is offered again as soon as its ACK comes', async () => {
    const ua = await startRegistered();
    const inv = new sip.Invitation('204', '');
    ua.options.delegate.onInvite(inv);
    await engine.answer(engine.calls[0].id);
    await relink(ua);
    made.registerers.at(-1).requests.at(-1).onAccept(answer(200, true));
    await vi.advanceTimersByTimeAsync(0);
    expect(inv.reinvites).toHaveLength(0);
    inv.onAckRequest({});
    await vi.advanceTimersByTimeAsync(0);
    expect(inv.reinvites).toHaveLength(1);
  });

  test('a call that rang through a reconnect and is answered on the new link is offered again at once', async () => {
    const ua = await startRegistered();
    await engine.dial('202');
    const inv = made.inviters[0];
    await relink(ua);
    made.registerers.at(-1).requests.at(-1).onAccept(answer(200, true));
    inv.setState(sip.SessionState.Established);
    await vi.advanceTimersByTimeAsync(0);
    expect(inv.reinvites.map((r) => r.options.hold)).toEqual([false]);
  });
});

// Every request that may be in flight, either way, when the link is replaced, and what the phone
// does with it once signed in on the new link: nothing waits for an answer that goes to the link
// that is gone.
describe('requests in flight when the link is replaced', () => {
  // A request the library has under way; `method`, and `toTag` for one inside a call.
  function underWay(ua, method, extra = {}) {
    const uac = { message: { method, ...extra }, core: ua.userAgentCore, transaction: { timerF: vi.fn() }, ...extra };
    ua.userAgentCore.userAgentClients.set(`${method}${ua.userAgentCore.userAgentClients.size}`, uac);
    return uac;
  }

  async function established(number) {
    await engine.dial(number);
    const inv = made.inviters.at(-1);
    inv.dialog = {};
    inv.setState(sip.SessionState.Established);
    await vi.advanceTimersByTimeAsync(0);
    return { call: engine.calls.find((c) => c.session === inv), inv };
  }

  async function incoming(answered) {
    const ua = made.uas.at(-1);
    const inv = new sip.Invitation('204', '');
    inv.dialog = { ackWait: answered };
    inv.onInfoRequest = vi.fn();
    ua.options.delegate.onInvite(inv);
    if (answered) await engine.answer(engine.calls[0].id);
    return { call: engine.calls[0], inv };
  }

  // Replaces the link and signs in on the new one.
  async function relinkAndSignIn(ua) {
    ua.drop(new Error('closed'));
    ua.connect();
    await vi.advanceTimersByTimeAsync(0);
    made.registerers.at(-1).requests.at(-1).onAccept(answer(200, true));
    await vi.advanceTimersByTimeAsync(0);
  }

  test.each([
    [
      'an INVITE of the phone that rings: cancelled on the new link, the call failed for the lost link',
      async (ua) => {
        await engine.dial('202');
        const inv = made.inviters.at(-1);
        inv.outgoingInviteRequest = underWay(ua, 'INVITE');
        return { inv, call: engine.calls[0] };
      },
      async ({ inv, call }) => {
        expect(inv.cancel).toHaveBeenCalled();
        expect(engine.calls).toEqual([]);
        expect(call).toMatchObject({ status: 'ended', endReason: 'failed', endDetail: 'Connection to the PBX lost' });
        expect(events.onCallEnded).toHaveBeenCalledWith(call);
      },
    ],
    [
      'an INVITE of the far end that rings: kept, and answered on the new link',
      async () => incoming(false),
      async ({ inv, call }) => {
        expect(call.status).toBe('ringing-in');
        await engine.answer(call.id);
        expect(inv.accept).toHaveBeenCalled();
        expect(call.status).toBe('active');
      },
    ],
    [
      'an INVITE of the far end answered, its ACK not come: not waited for once the re-offer is taken',
      async () => incoming(true),
      async ({ inv, call }) => {
        expect(inv.dialog.ackWait).toBe(true);
        await vi.advanceTimersByTimeAsync(2_000);
        inv.reinvites[0].answer(200, 'v=0');
        await vi.advanceTimersByTimeAsync(0);
        expect(inv.dialog.ackWait).toBe(false);
        expect(call.status).toBe('active');
      },
    ],
    [
      'an INVITE of the far end answered, its ACK not come: not waited for once the far end sends a request in the call',
      async () => incoming(true),
      async ({ inv }) => {
        inv.onInfoRequest({});
        expect(inv.dialog.ackWait).toBe(false);
        expect(inv.onInfoRequest).toBeDefined();
      },
    ],
    [
      'a re-INVITE of the phone (Hold): over at once, sent again on the new link with what the user asked',
      async (ua) => {
        const { call, inv } = await established('202');
        const hold = engine.setHold(call.id, true);
        await vi.advanceTimersByTimeAsync(0);
        underWay(ua, 'INVITE', { toTag: 'far', dialog: inv.dialog });
        return { call, inv, hold };
      },
      async ({ call, inv, hold }) => {
        expect(inv.reinvites.map((r) => r.options.hold)).toEqual([true, true]);
        expect(inv.reinvites[0].request.cancel).toHaveBeenCalled();
        // A 2xx the far end sent to the link that is gone has its ACK.
        expect(inv.reinvites[0].request.transaction.ackResponse).toHaveBeenCalledWith({ method: 'ACK', cseq: 7 });
        inv.reinvites[1].answer(200, 'v=0');
        await hold;
        expect(call.held).toBe(true);
        expect(events.onHoldRefused).not.toHaveBeenCalled();
        // What the link that is gone might still bring changes nothing.
        inv.reinvites[0].answer(408);
        await vi.advanceTimersByTimeAsync(0);
        expect(call.held).toBe(true);
      },
    ],
    // Clicked while the link is down, or still being prepared when it dropped: the library cannot
    // send it and makes up a 503 of its own. Nothing was refused: it goes out on the new link.
    ...[
      ['Hold', true],
      ['Resume', false],
    ].map(([click, hold]) => [
      `a re-INVITE of the phone (${click}) the library could not send for want of a link: sent on the new link once signed in`,
      async (ua) => {
        const { call, inv } = await established('202');
        if (!hold) {
          const held = engine.setHold(call.id, true);
          await vi.advanceTimersByTimeAsync(0);
          inv.reinvites.at(-1).answer(200, 'v=0');
          await held;
        }
        ua.drop(new Error('closed'));
        const asked = engine.setHold(call.id, hold);
        asked.catch(() => {});
        await vi.advanceTimersByTimeAsync(0);
        inv.reinvites.at(-1).answer(503);
        await vi.advanceTimersByTimeAsync(5_000);
        expect(inv.reinvites.map((r) => r.options.hold)).toEqual(hold ? [true] : [true, false]);
        return { call, inv, asked };
      },
      async ({ call, inv, asked }) => {
        expect(inv.reinvites.map((r) => r.options.hold)).toEqual(hold ? [true, true] : [true, false, false]);
        inv.reinvites.at(-1).answer(200, 'v=0');
        await asked;
        expect(call.held).toBe(hold);
        expect(events.onHoldRefused).not.toHaveBeenCalled();
      },
    ]),
    [
      'a re-INVITE of the far end answered, its ACK not come: over, the call is offered again at once',
      async (ua) => {
        const { call, inv } = await established('202');
        inv.onInviteRequest = vi.fn();
        const side = engine.side(call);
        side.farBusy = new Promise(() => {});
        side.farAnswered = () => (side.farBusy = null);
        const uas = {};
        inv.dialog.reinviteUserAgentServer = uas;
        ua.userAgentCore.userAgentServers.set('INVITE', uas);
        return { call, inv };
      },
      async ({ call, inv }) => {
        expect(inv.dialog.reinviteUserAgentServer).toBeUndefined();
        expect(engine.side(call).farBusy).toBeNull();
        expect(inv.reinvites.map((r) => r.options.hold)).toEqual([false]);
      },
    ],
    ...['REFER', 'INFO'].map((method) => [
      `a ${method} of the phone: over as if timed out, not sent again`,
      async (ua) => ({ uac: underWay(ua, method, { toTag: 'far' }), ua }),
      async ({ uac, ua }) => {
        expect(uac.transaction.timerF).toHaveBeenCalledTimes(1);
        expect(ua.probes.map((p) => p.message)).not.toContain(uac.message);
      },
    ]),
    ...['BYE', 'CANCEL'].map((method) => [
      `a ${method} of the phone: sent again on the new link`,
      async (ua) => ({ uac: underWay(ua, method, { toTag: 'far' }), ua }),
      async ({ uac, ua }) => {
        expect(uac.transaction.timerF).toHaveBeenCalledTimes(1);
        expect(ua.probes.filter((p) => p.message === uac.message)).toHaveLength(1);
      },
    ]),
    [
      "the link's own OPTIONS and REGISTER are the link's business",
      async (ua) => ({ uacs: [underWay(ua, 'OPTIONS'), underWay(ua, 'REGISTER')] }),
      async ({ uacs }) => {
        for (const uac of uacs) expect(uac.transaction.timerF).not.toHaveBeenCalled();
      },
    ],
  ])('%s', async (_name, before, after) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const ua = await startRegistered();
    const state = await before(ua);
    await relinkAndSignIn(ua);
    await after(state);
    // Settled once: a later sign-in on the same link does nothing more.
    made.registerers.at(-1).refresh();
    made.registerers.at(-1).requests.at(-1).onAccept(answer(200, true));
    await vi.advanceTimersByTimeAsync(0);
    for (const uac of ua.userAgentCore.userAgentClients.values()) expect(uac.transaction.timerF.mock.calls.length).toBeLessThanOrEqual(1);
  });
});

describe('line state and voicemail subscriptions', () => {
  // Disposal runs a moment later; flush it before looking.
  const live = async (event = 'dialog') => {
    await vi.advanceTimersByTimeAsync(0);
    return made.subscribers.filter((s) => s.event === event && !s.disposed).map((s) => s.target.user);
  };
  const blf = () => events.onBlf.mock.calls.map(([n, s]) => `${n}:${s}`);

  test('a changed watch list disposes what left, keeps what stays and subscribes what is new', async () => {
    await startRegistered();
    engine.watch(['201', '202', '', '202']);
    expect(await live()).toEqual(['201', '202']);
    const s202 = made.subscribers.find((s) => s.target.user === '202');
    expect(s202.options).toMatchObject({ expires: 600, extraHeaders: ['Accept: application/dialog-info+xml'] });

    engine.watch(['202', '203']);
    expect(await live()).toEqual(['202', '203']);
    expect(made.subscribers.find((s) => s.target.user === '202')).toBe(s202);
    expect(s202.subscribed).toBe(1);
    expect(events.onBlf).not.toHaveBeenCalled();

    engine.watch([]);
    expect(await live()).toEqual([]);
    expect(engine.subscriptions.subs.size).toBe(0);
  });

  test('a number that makes no address gets no subscription; nothing is subscribed without a user agent', async () => {
    engine.watch(['201']);
    expect(made.subscribers).toHaveLength(0);
    await startRegistered();
    engine.watch(['a b@']);
    expect(await live()).toEqual([]);
    expect(engine.subscriptions.subs.size).toBe(0);
  });

  test('NOTIFYs are accepted and report the line; one without a body reports nothing', async () => {
    await startRegistered();
    engine.watch(['202']);
    const sub = made.subscribers.find((s) => s.event === 'dialog');
    const accepted = sub.notify('');
    expect(accepted).toHaveBeenCalled();
    globalThis.DOMParser = new JSDOM('').window.DOMParser;
    sub.notify('<dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info"><dialog id="a"><state>confirmed</state></dialog></dialog-info>');
    delete globalThis.DOMParser;
    expect(blf()).toEqual(['202:busy']);
  });

  // After a NOTIFY "terminated;reason=timeout" the library subscribes again in a new dialog, whose
  // documents count their versions from 0.
  test('the line follows a subscription the library made again', async () => {
    await startRegistered();
    engine.watch(['202']);
    const sub = made.subscribers.find((s) => s.event === 'dialog');
    const doc = (version, state) =>
      `<dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info" version="${version}" state="full"><dialog id="a"><state>${state}</state></dialog></dialog-info>`;
    globalThis.DOMParser = new JSDOM('').window.DOMParser;
    try {
      sub.notify(doc(7, 'early'), { callId: 'c1', fromTag: 'n1', toTag: 's1' });
      sub.notify(doc(0, 'confirmed'), { callId: 'c2', fromTag: 'n2', toTag: 's2' });
      sub.notify(doc(1, 'terminated'), { callId: 'c2', fromTag: 'n2', toTag: 's2' });
    } finally {
      delete globalThis.DOMParser;
    }
    expect(blf()).toEqual(['202:ringing', '202:busy', '202:idle']);
  });

  test('a terminated subscription reads unknown and is tried again 30 s later, only while connected', async () => {
    const ua = await startRegistered();
    engine.watch(['202', '203']);
    const first = made.subscribers.filter((s) => s.event === 'dialog');
    first[0].terminate();
    first[1].terminate();
    expect(blf()).toEqual(['202:unknown', '203:unknown']);
    expect(engine.subscriptions.subs.size).toBe(0);

    await vi.advanceTimersByTimeAsync(29_999);
    expect(made.subscribers).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(made.subscribers.slice(3).map((s) => s.target.user)).toEqual(['202', '203']);
    expect([...engine.subscriptions.subs.keys()]).toEqual(['202', '203']);

    // Terminated again while the link is down: reported, but the retry finds no transport.
    made.subscribers.slice(3).forEach((s) => s.terminate());
    expect(blf()).toHaveLength(4);
    ua.connected = false;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(engine.subscriptions.subs.size).toBe(0);
    expect(made.subscribers).toHaveLength(5);
  });

  test('a SUBSCRIBE that cannot be sent reads unknown', async () => {
    await startRegistered();
    const original = sip.Subscriber.prototype.subscribe;
    sip.Subscriber.prototype.subscribe = () => Promise.reject(new Error('transport'));
    try {
      engine.watch(['204']);
      await vi.advanceTimersByTimeAsync(0);
    } finally {
      sip.Subscriber.prototype.subscribe = original;
    }
    expect(blf()).toEqual(['204:unknown']);
  });

  test('every connect renews the watched numbers and the voicemail subscription', async () => {
    const ua = await startRegistered();
    engine.watch(['202', '203']);
    const before = made.subscribers.slice();
    expect(await live('message-summary')).toEqual(['201']);
    expect(before.find((s) => s.event === 'message-summary').options.expires).toBe(3600);

    ua.drop(new Error('gone'));
    ua.connect();
    await vi.advanceTimersByTimeAsync(0);
    expect(before.every((s) => s.disposed)).toBe(true);
    expect(await live()).toEqual(['202', '203']);
    expect(await live('message-summary')).toEqual(['201']);
    expect(events.onBlf).not.toHaveBeenCalled();
  });

  test('voicemail NOTIFYs report new and old counts; a disposed subscription reports nothing more', async () => {
    const ua = await startRegistered();
    const mwi = made.subscribers.find((s) => s.event === 'message-summary');
    expect(mwi.notify('Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n')).toHaveBeenCalled();
    mwi.notify(undefined);
    expect(events.onVoicemail.mock.calls).toEqual([
      [2, 8],
      [0, 0],
    ]);
    ua.drop(new Error('gone'));
    ua.connect();
    mwi.notify('Voice-Message: 5/5');
    expect(events.onVoicemail).toHaveBeenCalledTimes(2);
  });

  // A refused refresh of an accepted subscription is retried 30 s after the refusal, then after
  // twice as long at each refusal in a row (at most 30 min); an accepted refresh starts over.
  test.each([[403], [489]])('a voicemail refresh refused with %i is retried after 30 s, 60 s, 120 s …, at most 30 min', async (code) => {
    const ua = await startRegistered();
    const mailbox = () => made.subscribers.filter((s) => s.event === 'message-summary');
    const refusedAfter = async () => {
      const count = mailbox().length;
      await vi.advanceTimersByTimeAsync(0);
      const dialog = mailbox().at(-1).refresh(code);
      // Ended at once: the library would wait 32 s for a NOTIFY after a 403.
      expect(dialog.subscriptionState).toBe('Terminated');
      let waited = 0;
      while (mailbox().length === count) {
        await vi.advanceTimersByTimeAsync(1_000);
        waited += 1_000;
        if (waited > 3_600_000) return null;
      }
      expect(mailbox().at(-1).subscribed).toBe(1);
      return waited / 1_000;
    };
    // Refused while the link is down: the retry finds no transport; the next connect subscribes.
    ua.connected = false;
    mailbox()[0].refresh(code);
    await vi.advanceTimersByTimeAsync(31_000);
    expect(mailbox()).toHaveLength(1);
    ua.connect();
    expect(mailbox()).toHaveLength(2);

    const delays = [];
    for (let i = 0; i < 9; i++) delays.push(await refusedAfter());
    expect(delays).toEqual([30, 60, 120, 240, 480, 960, 1800, 1800, 1800]);
    mailbox().at(-1).notify('Messages-Waiting: yes\r\nVoice-Message: 3/1\r\n');
    expect(events.onVoicemail.mock.calls.at(-1)).toEqual([3, 1]);

    // An accepted refresh starts the series over.
    mailbox().at(-1).refresh(200);
    expect(await refusedAfter()).toBe(30);

    // A retry pending when the engine stops, or when a connect subscribes anew, is dropped.
    const count = mailbox().length;
    mailbox().at(-1).refresh(code);
    ua.drop(new Error('gone'));
    ua.connect();
    expect(mailbox()).toHaveLength(count + 1);
    await vi.advanceTimersByTimeAsync(0);
    mailbox().at(-1).refresh(code);
    await engine.stop();
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(mailbox()).toHaveLength(count + 1);
  });

  // Whatever else ends it, the voicemail subscription waits for the next connect.
  test.each([
    ['the first SUBSCRIBE refused', (sub) => sub.terminate()],
    ['a NOTIFY that ends it', (sub) => { sub.notify('Voice-Message: 1/0'); sub.terminate(); }],
    ['a refresh accepted, then ended by the mailbox', (sub) => { sub.refresh(200); sub.terminate(); }],
  ])('a voicemail subscription ended by %s is not retried until the next connect', async (_n, end) => {
    const ua = await startRegistered();
    const mailbox = () => made.subscribers.filter((s) => s.event === 'message-summary');
    end(mailbox()[0]);
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(mailbox()).toHaveLength(1);
    ua.drop(new Error('gone'));
    ua.connect();
    await vi.advanceTimersByTimeAsync(0);
    expect(mailbox()).toHaveLength(2);
    expect(mailbox()[1].subscribed).toBe(1);
  });

  test('a rebuilt user agent reads the watched lines as unknown and watches them again once connected', async () => {
    await startRegistered();
    engine.watch(['202', '203']);
    made.nextStart = 'connect';
    await engine.link.rebuild();
    expect(blf()).toEqual(['202:unknown', '203:unknown']);
    const ua = made.uas.at(-1);
    expect(made.uas).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(0);
    const renewed = made.subscribers.filter((s) => s.event === 'dialog' && s.ua === ua && !s.disposed);
    expect(renewed.map((s) => s.target.user)).toEqual(['202', '203']);
  });

  test('stop disposes every subscription without reporting them', async () => {
    await startRegistered();
    engine.watch(['202', '203', '204']);
    const subs = made.subscribers.slice();
    await engine.stop();
    expect(subs.every((s) => s.disposed)).toBe(true);
    expect(engine.subscriptions.subs.size).toBe(0);
    expect(engine.subscriptions.mwi).toBe(null);
    subs[0].terminate();
    expect(events.onBlf).not.toHaveBeenCalled();
  });
});

describe('merge', () => {
  async function twoActiveCalls() {
    await startRegistered();
    await engine.dial('202');
    made.inviters[0].setState(sip.SessionState.Established);
    const hold = engine.dial('203');
    await vi.advanceTimersByTimeAsync(0);
    made.inviters[0].reinvites[0].delegate.onAccept();
    await hold;
    made.inviters[1].setState(sip.SessionState.Established);
    return engine.calls;
  }

  test('needs two connected calls', async () => {
    await startRegistered();
    await engine.dial('202');
    expect(engine.canMerge()).toBe(false);
    made.inviters[0].setState(sip.SessionState.Established);
    await expect(engine.merge()).rejects.toThrow('You need two connected calls to merge.');
    expect(engine.calls[0].conference).toBe(false);
  });

  test('resumes a held call without holding the other and marks both', async () => {
    const [first, second] = await twoActiveCalls();
    expect(first.held).toBe(true);
    expect(engine.canMerge()).toBe(true);
    const merging = engine.merge();
    await vi.advanceTimersByTimeAsync(0);
    expect(made.inviters[0].reinvites.at(-1).options.hold).toBe(false);
    expect(made.inviters[1].reinvites).toHaveLength(0);
    made.inviters[0].reinvites.at(-1).delegate.onAccept();
    await merging;
    expect([first.conference, second.conference, first.held]).toEqual([true, true, false]);
    // The stand-in tracks are not live, so the calls stay marked without a mix.
    expect(engine.conf).toBe(null);
    expect(engine.canMerge()).toBe(true);
    await expect(engine.setHold(second.id, true)).rejects.toThrow('End the conference before holding a call.');
    await expect(engine.transfer(second.id, '204')).rejects.toThrow('End the conference before transferring.');
  });

  test('a refused resume ends the merge and marks nobody', async () => {
    const [first, second] = await twoActiveCalls();
    const merging = engine.merge();
    await vi.advanceTimersByTimeAsync(0);
    made.inviters[0].reinvites.at(-1).delegate.onReject();
    await expect(merging).rejects.toThrow('The PBX refused to resume the call.');
    expect([first.conference, second.conference]).toEqual([false, false]);
  });

  test('when one of two members ends, the other leaves the conference', async () => {
    const [first, second] = await twoActiveCalls();
    const merging = engine.merge();
    await vi.advanceTimersByTimeAsync(0);
    made.inviters[0].reinvites.at(-1).delegate.onAccept();
    await merging;
    made.inviters[1].setState(sip.SessionState.Terminated);
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.calls).toEqual([first]);
    expect(first.conference).toBe(false);
    expect(second.conference).toBe(true);
  });
});

describe('microphone captures of a conference', () => {
  beforeEach(() => {
    // Web Audio is not in this environment: a stand-in whose destinations each give a track.
    class FakeAudioContext {
      createGain() {
        return { gain: { value: 1 }, connect() {} };
      }
      createMediaStreamSource() {
        return { connect() {} };
      }
      createMediaStreamDestination() {
        const track = { kind: 'audio', enabled: true, readyState: 'live', stop() { this.readyState = 'ended'; } };
        return { stream: { getAudioTracks: () => [track] } };
      }
      resume() {
        return Promise.resolve();
      }
      close() {
        return Promise.resolve();
      }
    }
    vi.stubGlobal('AudioContext', FakeAudioContext);
    vi.stubGlobal('MediaStream', class {});
    vi.stubGlobal('Audio', class {
      play() {
        return Promise.resolve();
      }
    });
  });
  afterEach(() => vi.unstubAllGlobals());

  // Runs `promise` to its end, answering every re-INVITE it sends on the way.
  const answered = new Set();
  async function finish(promise) {
    let done = false;
    promise.then(() => (done = true), () => (done = true));
    for (let i = 0; i < 20 && !done; i++) {
      await vi.advanceTimersByTimeAsync(0);
      for (const r of made.inviters.flatMap((inv) => inv.reinvites)) {
        if (answered.has(r)) continue;
        answered.add(r);
        r.answer(200, 'v=0');
      }
    }
    return promise;
  }

  // Three answered calls, each with its own live microphone capture, merged.
  async function threeMerged() {
    await startRegistered();
    for (const [i, number] of ['202', '203', '204'].entries()) {
      await finish(engine.dial(number));
      made.inviters[i].track.readyState = 'live';
      made.inviters[i].setState(sip.SessionState.Established);
    }
    await finish(engine.merge());
    return made.inviters;
  }

  // Each case: the merged calls that end (by their order), and whether a mix runs then.
  test.each([
    ['built of three calls', [], true],
    ['rebuilt when the call whose capture feeds it ends (3 to 2)', [0], true],
    ['rebuilt when another member ends (3 to 2)', [2], true],
    ['ended when one call is left', [0, 1], false],
    ['gone with the last call', [0, 1, 2], false],
  ])('a mix %s leaves live only the capture still sent', async (_n, ending, mixing) => {
    const sessions = await threeMerged();
    const captures = sessions.map((s) => s.track);
    for (const i of ending) {
      sessions[i].setState(sip.SessionState.Terminated);
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(engine.conf !== null).toBe(mixing);
    const live = captures.filter((t) => t.readyState === 'live');
    expect(live).toHaveLength(engine.calls.length ? 1 : 0);
    // Every call left sends something live: a mix of its own while mixing, else the capture.
    for (const call of engine.calls) {
      const sent = call.session.sender.track;
      expect(sent.readyState).toBe('live');
      if (mixing) expect(captures).not.toContain(sent);
      else expect([sent, call.micTrack]).toEqual([live[0], live[0]]);
    }
  });
});
