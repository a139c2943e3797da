// The list of the file view's keys that "?" shows. Each entry carries a press
// that gives its command, so a test holds the list and the key handler together.

import type { KeyCommand, KeyPress } from './filekeys';
import type { MessageKey } from './i18n';

export interface Shortcut {
  /** The keys as printed, each a <kbd>; alternatives side by side. */
  keys: string[];
  what: MessageKey;
  /** A press that gives the command, and the command it gives. */
  press: Partial<KeyPress> & { key: string };
  command: KeyCommand['kind'];
}

export const shortcuts: Shortcut[] = [
  { keys: ['↑', '↓', '←', '→'], what: 'shortcutMove', press: { key: 'ArrowDown' }, command: 'move' },
  { keys: ['Shift + ↑', 'Shift + ↓'], what: 'shortcutExtend', press: { key: 'ArrowUp', shiftKey: true }, command: 'move' },
  { keys: ['Home', 'End'], what: 'shortcutEnds', press: { key: 'End' }, command: 'move' },
  { keys: ['Page Up', 'Page Down'], what: 'shortcutPage', press: { key: 'PageDown' }, command: 'move' },
  { keys: ['Enter'], what: 'shortcutOpen', press: { key: 'Enter' }, command: 'open' },
  { keys: ['Backspace'], what: 'shortcutParent', press: { key: 'Backspace' }, command: 'parent' },
  { keys: ['Ctrl + A', '⌘ + A'], what: 'selectAll', press: { key: 'a', ctrlKey: true }, command: 'selectAll' },
  { keys: ['Esc'], what: 'shortcutClear', press: { key: 'Escape' }, command: 'clear' },
  { keys: ['F2'], what: 'rename', press: { key: 'F2' }, command: 'rename' },
  { keys: ['Delete'], what: 'delete', press: { key: 'Delete' }, command: 'delete' },
  { keys: ['?'], what: 'shortcutHelp', press: { key: '?', shiftKey: true }, command: 'shortcuts' },
];
