import js from '@eslint/js';
import compat from 'eslint-plugin-compat';
import globals from 'globals';
import { readFileSync } from 'node:fs';

const { browserslist } = JSON.parse(readFileSync(new URL('./package.json', import.meta.url)));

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
    // The bridge's page script lives beside the native bridge, outside this folder: the test
    // bridge_lint (testing/CMakeLists.txt) lints it from the repository root with this file.
    // It is a plain script injected into every document, so it has no imports.
    files: ['native/src/framework/*.js'],
    plugins: { compat },
    settings: { browsers: browserslist },
    languageOptions: {
      ecmaVersion: 2019,
      sourceType: 'script',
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
