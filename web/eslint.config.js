import js from '@eslint/js';
import compat from 'eslint-plugin-compat';
import globals from 'globals';

// The page runs in Chromium 102 (Qt WebEngine 6.4); compat checks every API against the
// "browserslist" entry of package.json.
export default [
  { ignores: ['node_modules/**'] },
  js.configs.recommended,
  {
    files: ['src/**/*.js'],
    plugins: { compat },
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.browser },
    },
    rules: {
      'compat/compat': 'error',
    },
  },
  {
    files: ['tests/**/*.{js,mjs}', 'tools/**/*.mjs', '*.config.{js,mjs}'],
    languageOptions: {
      ecmaVersion: 2024,
      sourceType: 'module',
      globals: { ...globals.node, ...globals.browser },
    },
  },
];
