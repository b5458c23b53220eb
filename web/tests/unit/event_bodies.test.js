// @vitest-environment jsdom
// Bodies of NOTIFY requests: dialog-info (line state) and message-summary (voicemail counts); the
// session descriptions of INVITEs and their answers.
import { describe, expect, it } from 'vitest';
import { Core } from 'sip.js';
import { audioOnly, refuseNonAudio } from '../../src/engine/far_end_turns.js';
import { DialogSet, parseDialogInfo, parseMessageSummary, sdpPartOf, takeSdpPart, telephoneEventsFit } from '../../src/engine/sip_texts.js';

const info = (...dialogs) =>
  `<?xml version="1.0"?><dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info" version="1" state="full" entity="sip:202@pbx.test">${dialogs.join('')}</dialog-info>`;
const dialog = (state, extra = '') => `<dialog id="d${state}" direction="recipient">${extra}<state>${state}</state></dialog>`;

describe('parseDialogInfo', () => {
  it.each([
    ['no dialogs', info(), 'idle'],
    ['one confirmed dialog, mixed case with a trailing blank', info(dialog('Confirmed ')), 'busy'],
    ['an early dialog then a confirmed one', info(dialog('early'), dialog('confirmed')), 'busy'],
    ['a confirmed dialog then an early one', info(dialog('confirmed'), dialog('early')), 'busy'],
    ['only a trying dialog', info(dialog('trying')), 'ringing'],
    ['a proceeding dialog', info(dialog('proceeding')), 'ringing'],
    ['an early and a terminated dialog', info(dialog('terminated'), dialog('early')), 'ringing'],
    ['only terminated', info(dialog('terminated')), 'idle'],
    ['a dialog without a state', info('<dialog id="x"/>'), 'idle'],
    [
      'prefixed namespace, the first state element decides',
      '<d:dialog-info xmlns:d="urn:ietf:params:xml:ns:dialog-info"><d:dialog id="1"><d:state>confirmed</d:state><d:remote><d:state>terminated</d:state></d:remote></d:dialog></d:dialog-info>',
      'busy',
    ],
    [
      'state of a nested participant comes after the dialog state',
      info(dialog('early', '<local><identity>sip:202@pbx.test</identity></local>')),
      'ringing',
    ],
    ['not well-formed', '<dialog-info><dialog><state>confirmed</dialog>', 'unknown'],
    ['not XML at all', 'busy', 'unknown'],
  ])('%s gives %s', (_name, body, state) => {
    expect(parseDialogInfo(body)).toBe(state);
  });
});

describe('parseMessageSummary', () => {
  it.each([
    ['Messages-Waiting: yes\r\nMessage-Account: sip:201@pbx.test\r\nVoice-Message: 2/8 (0/2)\r\n', 2, 8],
    ['Messages-Waiting: yes\r\n', 1, 0],
    ['Messages-Waiting: yes\r\nVoice-Message: 2 / 8\r\n', 2, 8],
    ['Messages-Waiting: no\r\nVoice-Message: 0/3\r\n', 0, 3],
    ['messages-waiting:YES', 1, 0],
    ['voice-message:   12/0', 12, 0],
    ['Messages-Waiting: no\r\n', 0, 0],
    ['', 0, 0],
    ['garbage', 0, 0],
  ])('%j gives %i new and %i old', (body, newMessages, oldMessages) => {
    expect(parseMessageSummary(body)).toEqual({ newMessages, oldMessages });
  });
});

// Bodies in the shapes PBXs send them: line breaks before the document, CRLF or LF, blanks,
// default and prefixed namespaces.
describe('NOTIFY bodies as PBXs send them', () => {
  const asterisk =
    '<?xml version="1.0" encoding="UTF-8"?>\n<dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info" version="3" state="full" entity="sip:202@pbx.test">\n' +
    ' <dialog id="202" direction="recipient">\n  <state>confirmed</state>\n </dialog>\n</dialog-info>\n';
  const freeswitch =
    '\r\n<?xml version="1.0"?>\r\n<dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info" version="7" state="full" entity="sip:202@pbx.test">\r\n' +
    '<dialog id="2b7e9e4a" call-id="2b7e9e4a" direction="recipient"><state>early</state>\r\n' +
    '<local><identity display="202">sip:202@pbx.test</identity><target uri="sip:202@pbx.test"/></local>\r\n' +
    '<remote><identity display="Zov">sip:201@pbx.test</identity></remote></dialog></dialog-info>\r\n';
  const prefixed =
    '  <?xml version="1.0"?>\n<ns0:dialog-info xmlns:ns0="urn:ietf:params:xml:ns:dialog-info" version="0" state="full" entity="sip:202@pbx.test">' +
    '<ns0:dialog id="x1"><ns0:state event="replaced">terminated</ns0:state></ns0:dialog></ns0:dialog-info>';
  const idle = '\n<?xml version="1.0"?>\n<dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info" version="1" state="full" entity="sip:202@pbx.test"/>\n';

  it.each([
    ['Asterisk, one confirmed dialog, LF', asterisk, 'busy'],
    ['FreeSWITCH, a line break before the declaration, CRLF', freeswitch, 'ringing'],
    ['blanks before the declaration, prefixed namespace', prefixed, 'idle'],
    ['an empty document after a line break', idle, 'idle'],
  ])('dialog-info: %s', (_name, body, state) => {
    expect(parseDialogInfo(body)).toBe(state);
  });

  it.each([
    ['RFC 3842 example', 'Messages-Waiting: yes\r\nMessage-Account: sip:*97@pbx.test\r\nVoice-Message: 2/8 (0/2)\r\n', 2, 8],
    ['blanks around the slash', 'Messages-Waiting: yes\r\nMessage-Account: sip:201@pbx.test\r\nVoice-Message: 2 / 8 (0 / 2)\r\n', 2, 8],
    ['LF line ends, no account line', 'Messages-Waiting: yes\nVoice-Message: 3/1\n', 3, 1],
    ['a line break first, tab after the colon', '\r\nMessages-Waiting: no\r\nVoice-Message:\t0/4 (0/0)\r\n', 0, 4],
    ['upper case names', 'MESSAGES-WAITING: YES\r\nVOICE-MESSAGE: 1/0\r\n', 1, 0],
  ])('message-summary: %s', (_name, body, newMessages, oldMessages) => {
    expect(parseMessageSummary(body)).toEqual({ newMessages, oldMessages });
  });
});

// The notifications of one line-state subscription, in order, and what the line shows after each.
describe('line state over partial dialog-info updates', () => {
  const doc = (version, state, ...dialogs) =>
    `<?xml version="1.0"?>\n<dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info" version="${version}" state="${state}" entity="sip:202@pbx.test">` +
    dialogs.map(([id, s]) => `<dialog id="${id}"><state>${s}</state></dialog>`).join('') +
    '</dialog-info>';

  it.each([
    [
      'a partial update that ends one of two calls leaves the line busy',
      [doc(0, 'full', ['a', 'confirmed'], ['b', 'confirmed']), doc(1, 'partial', ['b', 'terminated'])],
      ['busy', 'busy'],
    ],
    [
      'a call ringing in while on a call is still busy; ending the call leaves it ringing',
      [doc(0, 'full', ['a', 'confirmed']), doc(1, 'partial', ['b', 'early']), doc(2, 'partial', ['a', 'terminated'])],
      ['busy', 'busy', 'ringing'],
    ],
    [
      'the last dialog ending makes the line idle',
      [doc(4, 'full', ['a', 'early']), doc(5, 'partial', ['a', 'confirmed']), doc(6, 'partial', ['a', 'terminated'])],
      ['ringing', 'busy', 'idle'],
    ],
    [
      'an older document that arrives late is dropped',
      [doc(0, 'full', ['a', 'confirmed']), doc(2, 'partial', ['a', 'terminated']), doc(1, 'partial', ['a', 'confirmed'])],
      ['busy', 'idle', null],
    ],
    [
      'a full document replaces what partial ones built',
      [doc(0, 'full', ['a', 'confirmed']), doc(1, 'partial', ['b', 'early']), doc(2, 'full', ['c', 'trying'])],
      ['busy', 'busy', 'ringing'],
    ],
    [
      'a body that does not parse reads unknown and keeps the dialogs',
      [doc(0, 'full', ['a', 'confirmed']), '<dialog-info', doc(1, 'partial', ['b', 'early'])],
      ['busy', 'unknown', 'busy'],
    ],
    [
      // After a NOTIFY "terminated;reason=timeout" (or "deactivated") the library subscribes
      // again: a new SUBSCRIBE dialog whose documents count from 0 again.
      'a new subscription counts its versions afresh and still drops its own late documents',
      [
        ['one', doc(6, 'full', ['a', 'early'])],
        ['one', doc(7, 'partial', ['a', 'confirmed'])],
        ['two', doc(0, 'full', ['b', 'early'])],
        ['two', doc(1, 'partial', ['b', 'terminated'])],
        ['two', doc(0, 'full', ['c', 'confirmed'])],
      ],
      ['ringing', 'busy', 'ringing', 'idle', null],
    ],
  ])('%s', (_name, bodies, states) => {
    const set = new DialogSet();
    const taken = bodies.map((body) => (Array.isArray(body) ? set.update(body[1], undefined, body[0]) : set.update(body)));
    expect(taken).toEqual(states);
  });
});

// The body of an INVITE from a gateway: the offer beside other parts.
describe('the SDP part of a multipart body', () => {
  const sdp = 'v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n';
  const pidf = '<?xml version="1.0"?>\r\n<presence xmlns="urn:ietf:params:xml:ns:pidf" entity="pres:201@pbx.test"/>';
  const mixed = (boundary, ...parts) => `--${boundary}\r\n${parts.join(`\r\n--${boundary}\r\n`)}\r\n--${boundary}--\r\n`;

  it.each([
    [
      'location beside the offer (RFC 6442)',
      'multipart/mixed;boundary=boundary1',
      mixed('boundary1', `Content-Type: application/sdp\r\n\r\n${sdp}`, `Content-Type: application/pidf+xml\r\nContent-ID: <loc@pbx.test>\r\n\r\n${pidf}`),
      { content: sdp, disposition: undefined },
    ],
    [
      'ISUP after the offer, quoted boundary, part dispositions',
      'multipart/mixed; boundary="unique-boundary-1"',
      mixed(
        'unique-boundary-1',
        `Content-Type: application/sdp\r\nContent-Disposition: session;handling=required\r\n\r\n${sdp}`,
        'Content-Type: application/ISUP;version=itu-t92+\r\nContent-Disposition: signal;handling=optional\r\n\r\n\x01\x00\x49',
      ),
      { content: sdp, disposition: 'session;handling=required' },
    ],
    [
      'the offer second, upper case type, LF line ends',
      'Multipart/Alternative;Boundary=b2',
      `preamble\n--b2\nContent-Type: text/plain\n\nhello\n--b2\nContent-Type: APPLICATION/SDP\n\n${sdp.replaceAll('\r\n', '\n')}--b2--\n`,
      { content: sdp, disposition: undefined },
    ],
    [
      'a nested alternative inside a mixed body',
      'multipart/mixed;boundary=outer',
      mixed('outer', `Content-Type: multipart/alternative;boundary=inner\r\n\r\n${mixed('inner', `Content-Type: application/sdp\r\n\r\n${sdp}`)}`),
      { content: sdp, disposition: undefined },
    ],
    ['no SDP part', 'multipart/mixed;boundary=b', mixed('b', `Content-Type: application/pidf+xml\r\n\r\n${pidf}`), null],
    ['a plain SDP body', 'application/sdp', sdp, null],
  ])('%s', (_name, contentType, body, part) => {
    expect(sdpPartOf(contentType, body)).toEqual(part);
  });

  // Messages as the library parses them off the wire: a gateway's INVITE, and its answers to ours.
  const isup = 'Content-Type: application/ISUP;version=itu-t92+\r\nContent-Disposition: signal;handling=optional\r\n\r\n\x01\x00\x49';
  const body = mixed('b1', `Content-Type: application/sdp\r\nContent-Disposition: session\r\n\r\n${sdp}`, isup);
  const wire = (firstLine, cseq) =>
    `${firstLine}\r\nVia: SIP/2.0/WSS x.invalid;branch=z9hG4bK1\r\nFrom: <sip:370@pbx.test>;tag=a\r\nTo: <sip:201@pbx.test>;tag=b\r\n` +
    `Call-ID: c1\r\nCSeq: ${cseq}\r\nContent-Type: multipart/mixed;boundary=b1\r\nContent-Length: ${new TextEncoder().encode(body).length}\r\n\r\n${body}`;
  const logger = { log() {}, warn() {}, error() {}, debug() {} };
  it.each([
    ['an INVITE', wire('INVITE sip:201@pbx.test SIP/2.0', '1 INVITE'), sdp],
    ['a 183 to our INVITE', wire('SIP/2.0 183 Session Progress', '1 INVITE'), sdp],
    ['a 200 to our INVITE', wire('SIP/2.0 200 OK', '1 INVITE'), sdp],
    ['a 200 to a MESSAGE is left alone', wire('SIP/2.0 200 OK', '1 MESSAGE'), body],
  ])('%s with SDP and ISUP carries the SDP part alone', (_name, text, expected) => {
    const message = takeSdpPart(Core.Parser.parseMessage(text, logger));
    expect(message.body).toBe(expected);
    if (expected === sdp) {
      expect(message.getHeader('content-type')).toBe('application/sdp');
      expect(message.getHeader('content-disposition')).toBe('session');
      expect(Number(message.getHeader('content-length'))).toBe(sdp.length);
    }
  });
});

// Whether keypad digits can go as RFC 4733 events: the far end must take them at the clock of the
// voice codec the call runs on, the far end's first one that our own description lists too.
describe('telephone events at the voice clock', () => {
  const audio = (formats, ...maps) =>
    `v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP ${formats}\r\n` +
    maps.map((m) => `a=rtpmap:${m}\r\n`).join('');
  // What the browser offers, and what it answers to each offer below.
  const browserOffer = audio('111 63 9 0 8 13 110 126', '111 opus/48000/2', '63 red/48000/2', '9 G722/8000', '0 PCMU/8000', '8 PCMA/8000', '13 CN/8000', '110 telephone-event/48000', '126 telephone-event/8000');
  const opusAnswer = audio('111 101', '111 opus/48000/2', '101 telephone-event/8000');
  const pcmuAnswer = audio('0 101', '0 PCMU/8000', '101 telephone-event/8000');

  it.each([
    ['Opus with telephone-event/48000', audio('111 110', '111 opus/48000/2', '110 telephone-event/48000'), browserOffer, true],
    ['Opus with telephone-event/8000 only', audio('111 126', '111 opus/48000/2', '126 telephone-event/8000'), browserOffer, false],
    ['PCMU (static, no rtpmap) with telephone-event/8000', audio('0 101', '101 telephone-event/8000'), browserOffer, true],
    ['no telephone events at all', audio('0'), browserOffer, false],
    ['G729 offered first, then Opus: the call runs on Opus', audio('18 111 101', '18 G729/8000', '111 opus/48000/2', '101 telephone-event/8000'), opusAnswer, false],
    ['G729 (static) offered first, then PCMU: the call runs on PCMU', audio('18 0 101', '101 telephone-event/8000'), pcmuAnswer, true],
    ['without our own description the first voice codec counts', audio('0 111 101', '111 opus/48000/2', '101 telephone-event/8000'), undefined, true],
    ['no audio section', 'v=0\r\nm=video 4000 RTP/AVP 96\r\n', browserOffer, undefined],
  ])('%s', (_name, remote, local, fits) => {
    expect(telephoneEventsFit(remote, local)).toBe(fits);
  });
});

describe('an offer taken for audio only', () => {
  const sdp = (...lines) => ['v=0', 'o=- 1 1 IN IP4 127.0.0.1', 's=-', 't=0 0', ...lines, ''].join('\r\n');
  const audio = ['m=audio 4000 UDP/TLS/RTP/SAVPF 111', 'a=mid:0', 'a=sendrecv'];

  it.each([
    ['audio only, left as it is', sdp('a=group:BUNDLE 0', ...audio), sdp('a=group:BUNDLE 0', ...audio)],
    [
      'video refused with port 0 and taken out of the BUNDLE group',
      sdp('a=group:BUNDLE 0 1', ...audio, 'm=video 4002 UDP/TLS/RTP/SAVPF 96', 'a=mid:1', 'a=sendrecv'),
      sdp('a=group:BUNDLE 0', ...audio, 'm=video 0 UDP/TLS/RTP/SAVPF 96', 'a=mid:1', 'a=sendrecv'),
    ],
    [
      'a port count, a data channel and a stream refused already; a group left empty goes',
      sdp('a=group:BUNDLE 1 2', 'm=video 4002/2 RTP/AVP 31', 'a=mid:1', 'm=application 4006 UDP/DTLS/SCTP webrtc-datachannel', 'a=mid:2', 'm=video 0 RTP/AVP 96', ...audio),
      sdp('m=video 0 RTP/AVP 31', 'a=mid:1', 'm=application 0 UDP/DTLS/SCTP webrtc-datachannel', 'a=mid:2', 'm=video 0 RTP/AVP 96', ...audio),
    ],
    [
      'line feeds alone',
      'v=0\nm=audio 4000 RTP/AVP 0\nm=video 4002 RTP/AVP 96\n',
      'v=0\nm=audio 4000 RTP/AVP 0\nm=video 0 RTP/AVP 96\n',
    ],
  ])('%s', (_, offer, expected) => {
    expect(refuseNonAudio(offer)).toBe(expected);
  });

  // Chromium 102 gives its own offers as RTCSessionDescription objects.
  it('keeps the type of a description whose fields are accessors', async () => {
    class Description {
      constructor(text) {
        this.text = text;
      }
      get type() {
        return 'offer';
      }
      get sdp() {
        return this.text;
      }
    }
    expect(await audioOnly(new Description(sdp(...audio, 'm=video 4002 RTP/AVP 96')))).toEqual({
      type: 'offer',
      sdp: sdp(...audio, 'm=video 0 RTP/AVP 96'),
    });
    const own = new Description(sdp(...audio));
    expect(await audioOnly(own)).toBe(own);
  });

  it('changes offers only', async () => {
    const answer = { type: 'answer', sdp: sdp(...audio, 'm=video 4002 RTP/AVP 96') };
    expect(await audioOnly(answer)).toBe(answer);
    expect((await audioOnly({ ...answer, type: 'offer' })).sdp).toContain('m=video 0 RTP/AVP 96');
  });
});
