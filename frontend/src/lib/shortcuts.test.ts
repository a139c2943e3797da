import { afterEach, describe, expect, test } from 'vitest';
import { keyCommand, type KeyContext } from './filekeys';
import { setLocale } from './i18n';
import { keyLabel, shortcuts } from './shortcuts';

// Where every key has a use: an item under the keyboard, below the root, all actions offered.
const anywhere: KeyContext = { count: 50, cols: 4, mosaic: true, onItem: true, atRoot: false, actions: { delete: true, rename: true } };

describe('the list of keys', () => {
  test.each(shortcuts.map((s) => [s.what, s] as const))('%s: its press gives its command', (_what, s) => {
    const hit = keyCommand({ ctrlKey: false, metaKey: false, shiftKey: false, ...s.press }, anywhere);
    expect(hit?.command.kind).toBe(s.command);
  });
});

describe('key names', () => {
  afterEach(() => setLocale('en'));

  test.each([
    ['en', 'key_ctrl', 'Ctrl'],
    ['de', 'key_ctrl', 'Strg'],
    ['de', 'key_delete', 'Entf'],
    ['de', '↑', '↑'],
    ['en', 'F2', 'F2'],
  ] as const)('%s writes %s as %j', (lang, key, want) => {
    setLocale(lang);
    expect(keyLabel(key)).toBe(want);
  });
});
