// How a listed item shows: its icon and the text of its size column.

import type { FileEntry } from './api';
import { formatSize } from './format';

type Shown = Pick<FileEntry, 'isDir' | 'type'>;

/** The icon of an item; a link that leads nowhere usable shows as a link. */
export function iconFor(e: Shown): string {
  if (e.type === 'invalid_link') return 'link';
  if (e.isDir) return 'folder';
  if (e.type === 'image' || e.type === 'video' || e.type === 'audio' || e.type === 'pdf') return e.type;
  if (e.type === 'text' || e.type === 'textImmutable') return 'text';
  return 'file';
}

/**
 * Whether the server may make a thumbnail of an item: pictures, and the first page or a frame
 * of PDFs and videos. One it cannot make (an older server, a damaged file) fails, and the tile
 * falls back to the icon. Songs keep their icon: most carry no cover, and asking each would
 * fail for most.
 */
export function hasThumbnail(e: Shown): boolean {
  return !e.isDir && (e.type === 'image' || e.type === 'video' || e.type === 'pdf');
}

/** A folder and an unusable link have no size to show. */
export function sizeText(e: Shown & Pick<FileEntry, 'size'>): string {
  return e.isDir || e.type === 'invalid_link' ? '—' : formatSize(e.size);
}

/**
 * An item as the public share page shows it: that page has always shown a
 * link that leads nowhere usable as a plain item with the link's own size,
 * where the file view marks it as a link.
 */
export function asPlainItem<T extends Shown>(e: T): T {
  return e.type === 'invalid_link' ? { ...e, type: '' } : e;
}
