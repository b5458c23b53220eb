// The build's rewrite of sip.js's generated SIP parser (rule tables unpacked once, not on every
// parse): the rewritten parser must give exactly what the original gives, first time and again.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { afterAll, describe, expect, it } from 'vitest';
import { SIP_GRAMMAR_MODULE, shareGrammarTables } from '../../tools/sip_grammar.mjs';

const require = createRequire(import.meta.url);
const sipRoot = path.dirname(require.resolve('sip.js/package.json'));
const grammarFile = path.join(sipRoot, 'lib/grammar/pegjs/dist/grammar.js');
const original = readFileSync(grammarFile, 'utf8');

// The rewritten module, written elsewhere with its imports pointing back into sip.js, so both
// parsers build the same NameAddrHeader and URI classes.
const scratch = mkdtempSync(path.join(tmpdir(), 'sip-grammar-'));
afterAll(() => rmSync(scratch, { recursive: true, force: true }));
function rewrittenModulePath() {
  const here = pathToFileURL(path.dirname(grammarFile)).href;
  const code = shareGrammarTables(original).replace(/from "(\.\.?\/[^"]+)"/g, (_, rel) => `from "${new URL(rel, `${here}/`).href}"`);
  const file = path.join(scratch, 'grammar.mjs');
  writeFileSync(file, code);
  return pathToFileURL(file).href;
}

const before = await import(pathToFileURL(grammarFile).href);
const after = await import(rewrittenModulePath());

// What sip.js's Grammar.parse does with a parse: the data, or -1 when the text does not parse.
function parseWith(grammar, input, startRule) {
  const options = { startRule };
  try {
    grammar.parse(input, options);
  } catch {
    options.data = -1;
  }
  return options.data;
}

const CASES = [
  // A registration's answer, line by line as sip.js parses it.
  ['SIP/2.0 200 OK', 'Request_Response', true],
  ['<sip:201@pbx.test>;tag=a8d7f', 'To', true],
  ['"Bench" <sip:201@pbx.test>;tag=l2c4e', 'From', true],
  ['8f2d1c0b@df7jal23ls0d.invalid', 'Call_ID', true],
  ['<sip:k3j2@df7jal23ls0d.invalid;transport=ws>;expires=600', 'Contact', true],
  ['0', 'Content_Length', true],
  ['INVITE sip:202@pbx.test SIP/2.0', 'Request_Response', true],
  ['"Anna Smith" <sip:203@pbx.test;user=phone>;tag=x1', 'Name_Addr_Header', true],
  ['<sips:+15551234567@pbx.test:5061;transport=tls?subject=hi>', 'Name_Addr_Header', true],
  ['sip:alice@[2001:db8::1]:5060;lr', 'SIP_URI', true],
  ['SIP/2.0/WSS 192.0.2.1:443;branch=z9hG4bK776;rport', 'Via', true],
  ['Digest realm="pbx.test", nonce="5f1a", qop="auth", algorithm=MD5', 'WWW_Authenticate', true],
  ['active;expires=3600', 'Subscription_State', true],
  ['application/dialog-info+xml;charset=utf-8', 'Content_Type', true],
  ['4711 INVITE', 'CSeq', true],
  ['dialog;id=17', 'Event', true],
  ['timer, replaces, outbound', 'Supported', true],
  ['1800;refresher=uac', 'Session_Expires', true],
  ['SIP/2.0 180 Ringing', 'sipfrag', true],
  ['stun:stun.example.com:3478', 'stun_URI', true],
  ['turns:turn.example.com?transport=tcp', 'turn_URI', true],
  // Texts that do not parse: the same failure from both.
  ['<sip:201@pbx.test', 'Name_Addr_Header', false],
  ['SIP/2.0 2000 OK', 'Request_Response', false],
  ['not a uri', 'SIP_URI', false],
  ['', 'Via', false],
];

describe('sip.js grammar rewrite', () => {
  it('finds the grammar module by its path, on either kind of separator', () => {
    expect(SIP_GRAMMAR_MODULE.test(grammarFile)).toBe(true);
    expect(SIP_GRAMMAR_MODULE.test('C:\\web\\node_modules\\sip.js\\lib\\grammar\\pegjs\\dist\\grammar.js')).toBe(true);
    expect(SIP_GRAMMAR_MODULE.test(path.join(sipRoot, 'lib/grammar/grammar.js'))).toBe(false);
  });

  it('moves the rule tables out of the parse function', () => {
    const code = shareGrammarTables(original);
    const parseBody = code.slice(code.indexOf('function peg$parse('));
    expect(parseBody).not.toMatch(/peg\$decode\("/);
    expect(code.slice(0, code.indexOf('function peg$parse('))).toMatch(/const peg\$packedBytecode = \[/);
  });

  it.each(CASES)('parses %j as %s exactly as the original does, again and again', (input, rule, parses) => {
    const expected = parseWith(before, input, rule);
    expect(expected !== -1).toBe(parses);
    for (let i = 0; i < 3; ++i) expect(parseWith(after, input, rule)).toEqual(expected);
  });

  it('gives every case the same result when the rules were first unpacked by other cases', () => {
    for (const [input, rule] of [...CASES].reverse()) expect(parseWith(after, input, rule)).toEqual(parseWith(before, input, rule));
  });

  it.each([
    ['no table', original.replace('const peg$bytecode = [', 'const peg$tables = ['), /no table of packed rules/],
    ['an entry of another kind', original.replace(/peg\$decode\("2 \\"\\"6 7!"\),/, 'makeRule(0),'), /unexpected table entry/],
    ['no lookup of a rule table', original.replace('const bc = peg$bytecode[index];', 'const bc = table(index);'), /rule table lookup/],
  ])('refuses a grammar module with %s', (_, code, error) => {
    expect(() => shareGrammarTables(code)).toThrow(error);
  });
});
