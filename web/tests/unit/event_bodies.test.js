// @vitest-environment jsdom
// Bodies of NOTIFY requests: dialog-info (line state) and message-summary (voicemail counts).
import { describe, expect, it } from 'vitest';
import { parseDialogInfo, parseMessageSummary } from '../../src/engine/sip_texts.js';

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
    ['Messages-Waiting: yes\r\nVoice-Message: 2 / 8\r\n', 1, 0],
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
