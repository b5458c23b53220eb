// sip.js parses every SIP message and many of its headers with a generated parser (its grammar
// module) that keeps the grammar as tables of byte codes, packed in strings. The generator put the
// unpacking of all 236 rules' tables inside the parse function, so each parse of a single header
// unpacks the whole grammar again: a few hundred arrays of garbage per header, which at start-up
// alone (registration, subscriptions) takes about 20 ms and grows the page's heap, and which makes
// the unpacking hot enough for the engine to compile it with its optimising compiler.
//
// shareGrammarTables rewrites that module as the page is built: the packed strings move to the
// module's top level and each rule's table is unpacked at its first use and kept. The tables are
// plain data (numbers that index the rule's constants), so sharing them between parses changes
// nothing else. Any other shape of the module fails the build rather than shipping a half-changed
// parser.

export const SIP_GRAMMAR_MODULE = /[\\/]sip\.js[\\/]lib[\\/]grammar[\\/]pegjs[\\/]dist[\\/]grammar\.js$/;

const TABLES = /\n( *)const peg\$bytecode = \[\n([\s\S]*?)\n\1\];\n/;
const ENTRY = /^\s*peg\$decode\(("(?:[^"\\]|\\.)*")\),?$/;
const RULE_TABLE = 'const bc = peg$bytecode[index];';
const PARSE_FUNCTION = '\nfunction peg$parse(input, options) {\n';

export function shareGrammarTables(code) {
  const tables = TABLES.exec(code);
  if (!tables) throw new Error('sip.js grammar: no table of packed rules found');
  const packed = tables[2].split('\n').map((line) => {
    const entry = ENTRY.exec(line);
    if (!entry) throw new Error(`sip.js grammar: unexpected table entry: ${line.trim().slice(0, 60)}`);
    return entry[1];
  });
  if (code.split(RULE_TABLE).length !== 2) throw new Error('sip.js grammar: rule table lookup not found once');
  if (code.split(PARSE_FUNCTION).length !== 2) throw new Error('sip.js grammar: parse function not found once');
  const shared =
    '\n// Rule tables, packed; each is unpacked at its first use and kept (see tools/sip_grammar.mjs).\n' +
    `const peg$packedBytecode = [\n${packed.map((p) => `    ${p}`).join(',\n')}\n];\n` +
    'const peg$sharedBytecode = [];\n';
  // (functions as replacements: the packed strings hold "$&" and "$'", which a replacement text
  // would expand)
  return code
    .replace(TABLES, () => '\n')
    .replace(
      RULE_TABLE,
      () => 'const bc = peg$sharedBytecode[index] ?? (peg$sharedBytecode[index] = peg$decode(peg$packedBytecode[index]));',
    )
    .replace(PARSE_FUNCTION, () => `${shared}${PARSE_FUNCTION}`);
}

// The Vite plugin: applies the rewrite and fails the build when the grammar module was not seen.
export function sipGrammarTables() {
  let seen = false;
  return {
    name: 'sip-grammar-tables',
    apply: 'build',
    buildStart() {
      seen = false;
    },
    transform(code, id) {
      if (!SIP_GRAMMAR_MODULE.test(id)) return null;
      seen = true;
      return { code: shareGrammarTables(code), map: null };
    },
    buildEnd(error) {
      if (!error && !seen) this.error('sip.js grammar module not found in the build');
    },
  };
}
