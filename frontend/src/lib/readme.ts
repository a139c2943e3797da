// A folder's README, shown below its listing: which entry it is.

import type { FileEntry } from './api';

/** The folder's README.md (in any case of its name), or null when it has none. */
export function readmeOf(items: readonly FileEntry[]): FileEntry | null {
  const found = items.filter((e) => !e.isDir && e.name.toLowerCase() === 'readme.md');
  if (!found.length) return null;
  // Of "README.md" and "readme.md" side by side, the one that sorts first in bytes.
  return found.reduce((a, b) => (b.name < a.name ? b : a));
}
