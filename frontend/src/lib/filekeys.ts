// The file view's keys: which command a key press gives in the listing.
// Keys meant for a field, a button or a link never reach it.

import type { Actions } from './actions';

export type KeyCommand =
  /** Moves the keyboard focus by `by` items; Shift extends the selection. */
  | { kind: 'move'; by: number; extend: boolean }
  | { kind: 'open' }
  | { kind: 'parent' }
  | { kind: 'clear' }
  | { kind: 'delete' }
  | { kind: 'rename' }
  | { kind: 'selectAll' }
  | { kind: 'cut' }
  | { kind: 'copy' }
  | { kind: 'paste' }
  /** Shows or hides the details panel. */
  | { kind: 'details' }
  /** Opens the context menu of the selection, or of the folder with none. */
  | { kind: 'menu' }
  | { kind: 'shortcuts' };

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

export interface KeyContext {
  count: number;
  /** Items per row: one in the list, more in the mosaic. */
  cols: number;
  mosaic: boolean;
  /** Whether the keyboard is on an item. */
  onItem: boolean;
  atRoot: boolean;
  actions: Pick<Actions, 'delete' | 'rename'> & Partial<Pick<Actions, 'move' | 'copy'>>;
  /** Whether what was cut or copied may be pasted into the open folder. */
  paste?: boolean;
}

/** Rows a page key moves. */
const pageRows = 10;

/**
 * The command for a key press, and whether the browser's own use of the key
 * is to be prevented; null when the listing has no use for it.
 */
export function keyCommand(press: KeyPress, ctx: KeyContext): { command: KeyCommand; prevent: boolean } | null {
  const step = (by: number) => ({ command: { kind: 'move', by, extend: press.shiftKey } as KeyCommand, prevent: true });
  const { count: n, cols } = ctx;
  const mod = press.ctrlKey || press.metaKey;
  switch (press.key) {
    case 'ArrowDown':
      return step(cols);
    case 'ArrowUp':
      return step(-cols);
    case 'ArrowRight':
      return ctx.mosaic ? step(1) : null;
    case 'ArrowLeft':
      return ctx.mosaic ? step(-1) : null;
    case 'Home':
      return step(-n);
    case 'End':
      return step(n);
    case 'PageDown':
      return step(pageRows * cols);
    case 'PageUp':
      return step(-pageRows * cols);
    case 'Enter':
      return ctx.onItem ? { command: { kind: 'open' }, prevent: true } : null;
    case 'Backspace':
      return ctx.atRoot ? null : { command: { kind: 'parent' }, prevent: true };
    case 'Escape':
      return { command: { kind: 'clear' }, prevent: false };
    case 'Delete':
      return ctx.actions.delete ? { command: { kind: 'delete' }, prevent: false } : null;
    case 'F2':
      return ctx.actions.rename ? { command: { kind: 'rename' }, prevent: true } : null;
    case 'F10':
      return press.shiftKey ? { command: { kind: 'menu' }, prevent: true } : null;
    case 'ContextMenu':
      return { command: { kind: 'menu' }, prevent: true };
    case 'i':
      return press.ctrlKey || press.metaKey ? null : { command: { kind: 'details' }, prevent: true };
    case 'x':
    case 'X':
      return mod && ctx.actions.move ? { command: { kind: 'cut' }, prevent: true } : null;
    case 'c':
    case 'C':
      return mod && ctx.actions.copy ? { command: { kind: 'copy' }, prevent: true } : null;
    case 'v':
    case 'V':
      return mod && ctx.paste ? { command: { kind: 'paste' }, prevent: true } : null;
    case 'a':
    case 'A':
      return press.ctrlKey || press.metaKey ? { command: { kind: 'selectAll' }, prevent: true } : null;
    case '?':
      return { command: { kind: 'shortcuts' }, prevent: true };
  }
  return null;
}

/** Whether a key press on `target` belongs to that element rather than to the listing. */
export function keyBelongsTo(target: Element, key: string): boolean {
  if (target.closest('input, textarea, select, [contenteditable]')) return true;
  // Enter on a focused button or link is that control's own.
  return key === 'Enter' && !!target.closest('button, a');
}
