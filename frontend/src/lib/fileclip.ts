// Cut, copy and paste of items between folders: what the clipboard of the
// file view holds and what a paste of it does. It is the page's own, not the
// system's: a file's path means nothing to another program.

import { dropAllowed, type DropOperation } from './dragdrop';

export interface ClipItem {
  path: string;
  name: string;
  isDir: boolean;
  /** What the conflict dialog shows of the item, when known. */
  size?: number;
  modified?: string;
}

export interface Clip {
  /** A cut moves on paste; a copy copies and may be pasted again. */
  mode: 'cut' | 'copy';
  items: readonly ClipItem[];
}

export function clipOf(mode: Clip['mode'], items: readonly ClipItem[]): Clip | null {
  if (!items.length) return null;
  return { mode, items: items.map(({ path, name, isDir, size, modified }) => ({ path, name, isDir, size, modified })) };
}

/** Whether `path` waits, cut, for a paste (it shows dimmed until then). */
export function isCut(clip: Clip | null, path: string): boolean {
  return clip?.mode === 'cut' && clip.items.some((it) => it.path === path);
}

/**
 * What pasting `clip` into `dest` does, or null when it is not offered. A
 * copy may land beside its original (it takes the next free name); a cut
 * there would change nothing; neither goes into a folder it holds.
 */
export function pasteOperation(clip: Clip | null, dest: string, rights: { move: boolean; copy: boolean }): DropOperation | null {
  if (!clip) return null;
  const op: DropOperation = clip.mode === 'cut' ? 'move' : 'copy';
  if (!rights[op]) return null;
  if (op === 'copy') return clip.items.some((it) => it.path === dest || (it.isDir && dest.startsWith(`${it.path}/`))) ? null : op;
  return dropAllowed(clip.items, dest) ? op : null;
}

/** The clipboard after a paste: a cut is used up, a copy stays. */
export function afterPaste(clip: Clip | null): Clip | null {
  return clip?.mode === 'copy' ? clip : null;
}
