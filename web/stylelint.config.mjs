// The page's style sheet must work in Chromium 102 (Qt WebEngine 6.4): the browser list comes
// from package.json.
import stylelint from 'stylelint';

// Chromium 102 knows masks only as -webkit-mask-*; the browser-feature data cannot tell the
// prefixed form from the plain one, so the plain one is refused here.
const prefixedMask = stylelint.createPlugin('corvanta/prefixed-mask', (enabled) => (root, result) => {
  if (!enabled) return;
  root.walkDecls(/^mask/i, (decl) => {
    stylelint.utils.report({
      ruleName: 'corvanta/prefixed-mask',
      result,
      node: decl,
      message: `Use -webkit-${decl.prop}: Chromium 102 has no unprefixed masks (corvanta/prefixed-mask)`,
    });
  });
});

export default {
  plugins: ['stylelint-no-unsupported-browser-features', prefixedMask],
  rules: {
    'plugin/no-unsupported-browser-features': [
      true,
      { severity: 'error', ignorePartialSupport: true },
    ],
    'corvanta/prefixed-mask': true,
    // Newer than Chromium 102 but not known to the browser-feature data as such.
    'function-disallowed-list': ['color-mix', 'light-dark', 'color-contrast'],
    'color-no-invalid-hex': true,
    'declaration-block-no-duplicate-properties': true,
    'property-no-unknown': true,
    'selector-pseudo-class-no-unknown': true,
    'selector-pseudo-element-no-unknown': true,
    'unit-no-unknown': true,
    'function-no-unknown': true,
  },
};
