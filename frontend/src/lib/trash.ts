// The user's trash: what a delete moved there, restoring it, and deleting it
// for good; and which entries a delete just made, for its undo.

import { ApiError, type Api } from './api';
import { baseName, parentPath } from './paths';

export interface TrashEntry {
  id: string;
  /** Where the item was, as the user's path. */
  path: string;
  name: string;
  isDir: boolean;
  size: number;
  deleted: string;
  expires: string;
}

export interface TrashListing {
  /** Newest first. */
  items: TrashEntry[];
  /** Bytes in all entries. */
  size: number;
  /** 0 is no limit. */
  maxBytes: number;
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0;
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function parseEntry(raw: unknown): TrashEntry | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const id = str(r.id);
  const path = str(r.path);
  if (!id || !path.startsWith('/')) return null;
  return {
    id,
    path,
    name: str(r.name) || baseName(path),
    isDir: r.isDir === true,
    size: num(r.size),
    deleted: str(r.deleted),
    expires: str(r.expires),
  };
}

/** The listing answer; records that are not entries are left out, in the server's order. */
export function parseTrash(raw: unknown): TrashListing {
  const r = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  const items = Array.isArray(r.items) ? r.items.map(parseEntry).filter((e): e is TrashEntry => e !== null) : [];
  return { items, size: num(r.size), maxBytes: num(r.maxBytes) };
}

/** The folder an entry was deleted from. */
export function originalFolder(entry: Pick<TrashEntry, 'path'>): string {
  return parentPath(entry.path);
}

/**
 * The entries a delete of `deleted` made: for each deleted path the newest
 * entry of that path that was not in the trash before (`before`, the IDs seen
 * then). A path with none (deleted for good, or the trash is off) has none.
 */
export function entriesMadeBy(before: ReadonlySet<string>, after: readonly TrashEntry[], deleted: readonly string[]): TrashEntry[] {
  const out: TrashEntry[] = [];
  for (const path of deleted) {
    const hit = after.find((e) => e.path === path && !before.has(e.id));
    if (hit && !out.includes(hit)) out.push(hit);
  }
  return out;
}

/**
 * The trash, or null where the server keeps none: the route is unknown, and
 * answers 404 or the page itself (as any unknown path does).
 */
export async function listTrash(api: Api): Promise<TrashListing | null> {
  try {
    const res = await api.send('GET', '/api/trash');
    if (!/\bjson\b/i.test(res.headers.get('Content-Type') ?? '')) return null;
    return parseTrash(await res.json());
  } catch (e) {
    if (e instanceof ApiError && (e.status === 404 || e.status === 405)) return null;
    throw e;
  }
}

/** Puts an entry back; answers the path it was restored to. */
export async function restoreEntry(api: Api, id: string): Promise<string> {
  const res = await api.send('POST', `/api/trash/${encodeURIComponent(id)}/restore`);
  const body = (await res.json().catch(() => ({}))) as { path?: unknown };
  return str(body.path);
}

export async function deleteEntry(api: Api, id: string): Promise<void> {
  await api.send('DELETE', `/api/trash/${encodeURIComponent(id)}`);
}

export async function emptyTrash(api: Api): Promise<void> {
  await api.send('DELETE', '/api/trash');
}
