// Earlier contents of a file, kept when it was overwritten: listing them,
// downloading one, and putting one back.

import type { Api } from './api';
import { encodePath } from './paths';

export interface FileVersion {
  id: string;
  size: number;
  /** When this content was replaced. */
  modified: string;
}

/** The listing answer, newest first as the server sends it; records that are not versions are left out. */
export function parseVersions(raw: unknown): FileVersion[] {
  const items = raw && typeof raw === 'object' ? (raw as { items?: unknown }).items : null;
  if (!Array.isArray(items)) return [];
  const out: FileVersion[] = [];
  for (const it of items) {
    if (!it || typeof it !== 'object') continue;
    const r = it as Record<string, unknown>;
    if (typeof r.id !== 'string' || !r.id) continue;
    const size = typeof r.size === 'number' && Number.isFinite(r.size) && r.size >= 0 ? r.size : 0;
    out.push({ id: r.id, size, modified: typeof r.modified === 'string' ? r.modified : '' });
  }
  return out;
}

function url(path: string, id?: string): string {
  return `/api/versions${encodePath(path)}${id === undefined ? '' : `?id=${encodeURIComponent(id)}`}`;
}

export async function listVersions(api: Api, path: string): Promise<FileVersion[]> {
  const res = await api.send('GET', url(path));
  return parseVersions(await res.json());
}

/** A download link of one version; like raw downloads, it signs in with the session's cookie. */
export function versionUrl(api: Api, path: string, id: string): string {
  return api.baseUrl + url(path, id);
}

/** Makes a version the file's content again; the current content becomes a version. */
export async function restoreVersion(api: Api, path: string, id: string): Promise<void> {
  await api.send('POST', url(path, id), '{}', { 'Content-Type': 'application/json' });
}

export async function deleteVersion(api: Api, path: string, id: string): Promise<void> {
  await api.send('DELETE', url(path, id));
}
