// The list of the file view's keys that "?" shows. Each entry carries a press
// that gives its command, so a test holds the list and the key handler together.

import type { KeyCommand, KeyPress } from './filekeys';
import { t, type MessageKey } from './i18n';

/** A key as printed: a catalogue key for the keys whose names differ by language, else the key itself. */
export type KeyName = MessageKey | '↑' | '↓' | '←' | '→' | 'A' | 'F2' | '?' | '⌘';

export interface Shortcut {
  /** The keys, alternatives side by side; each is keys pressed together. */
  keys: KeyName[][];
  what: MessageKey;
  /** A press that gives the command, and the command it gives. */
  press: Partial<KeyPress> & { key: string };
  command: KeyCommand['kind'];
}

export const shortcuts: Shortcut[] = [
  { keys: [['↑'], ['↓'], ['←'], ['→']], what: 'shortcutMove', press: { key: 'ArrowDown' }, command: 'move' },
  { keys: [['key_shift', '↑'], ['key_shift', '↓']], what: 'shortcutExtend', press: { key: 'ArrowUp', shiftKey: true }, command: 'move' },
  { keys: [['key_home'], ['key_end']], what: 'shortcutEnds', press: { key: 'End' }, command: 'move' },
  { keys: [['key_pageUp'], ['key_pageDown']], what: 'shortcutPage', press: { key: 'PageDown' }, command: 'move' },
  { keys: [['key_enter']], what: 'shortcutOpen', press: { key: 'Enter' }, command: 'open' },
  { keys: [['key_backspace']], what: 'shortcutParent', press: { key: 'Backspace' }, command: 'parent' },
  { keys: [['key_ctrl', 'A'], ['⌘', 'A']], what: 'selectAll', press: { key: 'a', ctrlKey: true }, command: 'selectAll' },
  { keys: [['key_esc']], what: 'shortcutClear', press: { key: 'Escape' }, command: 'clear' },
  { keys: [['F2']], what: 'rename', press: { key: 'F2' }, command: 'rename' },
  { keys: [['key_delete']], what: 'delete', press: { key: 'Delete' }, command: 'delete' },
  { keys: [['?']], what: 'shortcutHelp', press: { key: '?', shiftKey: true }, command: 'shortcuts' },
];

const literal = new Set<string>(['↑', '↓', '←', '→', 'A', 'F2', '?', '⌘']);

/** A key's name as shown in the current language: "Strg" for Ctrl in German. */
export function keyLabel(k: KeyName): string {
  return literal.has(k) ? k : t(k as MessageKey);
}
