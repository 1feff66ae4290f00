import js from '@eslint/js'
import { defineConfig } from 'eslint/config'
import globals from 'globals'
import tseslint from 'typescript-eslint'
import vue from 'eslint-plugin-vue'

export default defineConfig(
  { ignores: ['dist/', 'src/assets/atlases/', 'test-results/'] },
  js.configs.recommended,
  tseslint.configs.recommended,
  vue.configs['flat/recommended'],
  {
    files: ['**/*.vue'],
    languageOptions: { parserOptions: { parser: tseslint.parser } },
  },
  {
    // Pages, workers and components run in the browser.
    files: ['src/**', 'bench/page/**', 'tests/browser/fixtures/**'],
    languageOptions: { globals: globals.browser },
  },
  {
    // Tests and benchmarks run under Node and hand functions to the browser's page.
    files: ['tests/**', 'bench/**', 'scripts/**', '*.config.*'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  {
    rules: {
      // As TypeScript's noUnused*: a leading underscore keeps a parameter for its position.
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
      // Short elements keep their attributes and text on one line; the layout is the writer's.
      'vue/max-attributes-per-line': 'off',
      'vue/singleline-html-element-content-newline': 'off',
      // Line breaks it adds inside an element become text: log lines are shown as written.
      'vue/multiline-html-element-content-newline': 'off',
    },
  },
  {
    // A test defines the small components it mounts beside the case that mounts them.
    files: ['tests/**', 'src/**/*.test.ts'],
    rules: { 'vue/one-component-per-file': 'off' },
  },
)
