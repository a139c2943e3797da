// Moving items by dragging them onto a folder: whether a drop may land there,
// and whether it moves or copies. The server checks every move anyway; these
// keep a refused drop from being offered at all.

import { parentPath } from './paths';

/** The type under which the listing's own drags carry their paths. */
export const itemsDragType = 'application/x-dirvane-items';

/** A dragged item, as much of it as the decisions need. */
export interface Dragged {
  path: string;
  isDir: boolean;
}

export type DropOperation = 'move' | 'copy';

/** The keys held while dragging. */
export interface DragKeys {
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

/**
 * The operation the held keys ask for: a copy with Ctrl, or with Option on a
 * Mac (as their file managers do), a move otherwise.
 */
export function dropOperation(keys: DragKeys, mac: boolean): DropOperation {
  return (mac ? keys.altKey : keys.ctrlKey) ? 'copy' : 'move';
}

/** Whether the user agent is a Mac's, whose copy key is Option. */
export function onMac(): boolean {
  return typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent);
}

/**
 * Whether `items` may be dropped into the folder `dest`: never into one of
 * themselves or a folder below one, and never where they all already are.
 */
export function dropAllowed(items: readonly Dragged[], dest: string): boolean {
  if (!items.length) return false;
  for (const it of items) {
    if (it.path === dest) return false;
    if (it.isDir && dest.startsWith(it.path === '/' ? '/' : `${it.path}/`)) return false;
  }
  return !items.every((it) => parentPath(it.path) === dest);
}

/**
 * What a drop of the listing's items onto `dest` does with these keys and
 * rights, or null when none is offered (the target is then not highlighted).
 */
export function dropVerdict(
  items: readonly Dragged[],
  dest: string,
  keys: DragKeys,
  rights: { move: boolean; copy: boolean },
  mac = false,
): DropOperation | null {
  if (!dropAllowed(items, dest)) return null;
  const op = dropOperation(keys, mac);
  return rights[op] ? op : null;
}
