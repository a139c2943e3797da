// Archives on the server: which files can be extracted there, and the
// requests that extract one or compress a selection into a new one.

import type { Api } from './api';
import { encodePath, joinPath } from './paths';
import { parseTask, type Task } from './tasks';

// Longest first, so "x.tar.gz" counts as a tar.gz, not a gz.
const archiveEndings = ['.tar.gz', '.tar.bz2', '.tar.xz', '.tar.zst', '.tgz', '.zip', '.tar', '.7z'];

/** Whether a file's name says it is an archive the server extracts. */
export function isArchiveName(name: string): boolean {
  const lower = name.toLowerCase();
  return archiveEndings.some((end) => lower.endsWith(end) && lower.length > end.length);
}

/** The formats a selection is compressed into: the "algo" value, its label and the name's ending. */
export const compressFormats: readonly (readonly [algo: string, label: string, ending: string])[] = [
  ['zip', 'zip', '.zip'],
  ['tar', 'tar', '.tar'],
  ['targz', 'tar.gz', '.tar.gz'],
  ['tarbz2', 'tar.bz2', '.tar.bz2'],
  ['tarxz', 'tar.xz', '.tar.xz'],
];

/** The ending of `algo`'s archives; ".zip" for one this page does not know. */
export function archiveEnding(algo: string): string {
  return compressFormats.find(([a]) => a === algo)?.[2] ?? '.zip';
}

/** The name an archive of `names` starts with: the one item's, or the folder's, or "archive". */
export function suggestedArchiveName(names: readonly string[], folderName: string, algo: string): string {
  const stem = names.length === 1 ? names[0] : folderName || 'archive';
  return stem + archiveEnding(algo);
}

/** A typed archive name ending as `algo`'s archives do: its own ending kept, another format's replaced. */
export function withArchiveEnding(name: string, algo: string): string {
  const ending = archiveEnding(algo);
  const lower = name.toLowerCase();
  if (lower.endsWith(ending)) return name;
  // Longest first, so ".tar.gz" goes whole rather than leave ".tar" behind.
  const other = compressFormats
    .map(([, , e]) => e)
    .sort((a, b) => b.length - a.length)
    .find((e) => lower.endsWith(e) && lower.length > e.length);
  return (other ? name.slice(0, -other.length) : name) + ending;
}

/** What a request that may go on as a task answered: the path made at once, or the task. */
export type Started = { path: string; task: null } | { path: ''; task: Task };

async function started(res: Response): Promise<Started> {
  const body: unknown = await res.json().catch(() => ({}));
  if (res.status === 202) {
    const task = parseTask(body);
    if (task) return { path: '', task };
  }
  const path = body && typeof body === 'object' ? (body as { path?: unknown }).path : '';
  return { path: typeof path === 'string' ? path : '', task: null };
}

/** Extracts an archive into `destination`, or into a new folder beside it when that is empty. */
export async function extractArchive(api: Api, archive: string, destination = ''): Promise<Started> {
  const body = destination ? { destination } : {};
  const res = await api.send('POST', `/api/extract${encodePath(archive)}`, JSON.stringify(body), { 'Content-Type': 'application/json' });
  return started(res);
}

/** Compresses `items` into the archive `name` in `folder`; a taken name gets a versioned one. */
export async function compressItems(api: Api, folder: string, name: string, items: readonly string[], algo: string): Promise<Started> {
  const res = await api.send('POST', `/api/compress${encodePath(joinPath(folder, name))}`, JSON.stringify({ items, algo }), {
    'Content-Type': 'application/json',
  });
  return started(res);
}
