import { describe, expect, test } from 'vitest';
import { keyCommand, type KeyContext } from './filekeys';
import { shortcuts } from './shortcuts';

// Where every key has a use: an item under the keyboard, below the root, all actions offered.
const anywhere: KeyContext = { count: 50, cols: 4, mosaic: true, onItem: true, atRoot: false, actions: { delete: true, rename: true } };

describe('the list of keys', () => {
  test.each(shortcuts.map((s) => [s.what, s] as const))('%s: its press gives its command', (_what, s) => {
    const hit = keyCommand({ ctrlKey: false, metaKey: false, shiftKey: false, ...s.press }, anywhere);
    expect(hit?.command.kind).toBe(s.command);
  });
});
