// The work behind the file view's dialogs: naming, deleting, copying and
// moving, and downloads. Each reports what failed, item by item.

import { ApiError, type FileEntry } from './api';
import { describe, type ConflictAnswer, type FileView } from './fileview.svelte';
import { t } from './i18n';
import { joinPath, parentPath } from './paths';
import { session } from './session.svelte';
import type { Decision } from './uploads.svelte';

/** Creates the folder or file, or renames the selected item, as the open name dialog asks. */
export async function submitName(view: FileView, typed: string): Promise<void> {
  const d = view.dialog;
  if (!d || !('value' in d)) return;
  const name = typed.trim();
  if (!name) return;
  if (name.includes('/')) {
    d.error = t('nameInvalid');
    return;
  }
  const { api, dirPath } = view;
  try {
    if (d.kind === 'newFolder') {
      await api.createDir(joinPath(dirPath, name));
    } else if (d.kind === 'newFile') {
      // Without "override" the server refuses an existing name with 409.
      await api.createFile(joinPath(dirPath, name));
    } else {
      const entry = view.selected[0];
      if (!entry || name === entry.name) {
        view.dialog = null;
        return;
      }
      await api.patch('rename', entry.path, joinPath(dirPath, name));
    }
    view.dialog = null;
    await view.refresh();
    if (d.kind === 'newFile') session.navigate(joinPath(dirPath, name), false);
  } catch (e) {
    d.error = describe(e);
  }
}

export async function deleteSelected(view: FileView): Promise<void> {
  const victims = view.selected;
  view.dialog = null;
  const failures: string[] = [];
  for (const e of victims) {
    try {
      await view.api.remove(e.path);
    } catch (err) {
      failures.push(`${e.name}: ${describe(err)}`);
    }
  }
  view.clearSelection();
  await view.refresh();
  view.reportFailures(failures);
}

/** Copies or moves the selection into `dest`, asking about each name that is taken there. */
export async function transferSelected(view: FileView, action: 'copy' | 'move', dest: string): Promise<void> {
  const victims = view.selected;
  view.dialog = null;
  const failures: string[] = [];
  let forAll: Decision | null = null;
  const verb = action === 'copy' ? 'copy' : 'rename';
  for (const e of victims) {
    const target = joinPath(dest, e.name);
    if (target === e.path && action === 'move') continue;
    try {
      // Into the same folder a copy gets the next free versioned name.
      const rename = action === 'copy' && parentPath(e.path) === dest;
      try {
        await view.api.patch(verb, e.path, target, { rename });
      } catch (err) {
        if (!(err instanceof ApiError && err.status === 409)) throw err;
        let decision: Decision | null = forAll;
        if (!decision) {
          const d: ConflictAnswer = await view.askConflict(e.name);
          decision = d.decision;
          if (d.all) forAll = decision;
        }
        if (decision === 'skip') continue;
        await view.api.patch(verb, e.path, target, decision === 'replace' ? { override: true } : { rename: true });
      }
    } catch (err) {
      failures.push(`${e.name}: ${describe(err)}`);
    }
  }
  await view.refresh();
  view.reportFailures(failures);
}

/** One selected file downloads as itself; anything else asks for an archive format first. */
export function startDownload(view: FileView): void {
  const sel = view.selected;
  if (sel.length === 1 && !sel[0].isDir) {
    triggerDownload(view.api.rawUrl(sel[0].path));
    return;
  }
  view.dialog = { kind: 'download' };
}

/** Downloads the selection, or the open folder when nothing is selected, as an archive. */
export function downloadArchive(view: FileView, algo: string): void {
  view.dialog = null;
  const sel: FileEntry[] = view.selected;
  const names = sel.map((e) => e.name);
  if (names.length === 1 && sel[0].isDir) triggerDownload(view.api.rawUrl(sel[0].path, { algo }));
  else triggerDownload(view.api.rawUrl(view.dirPath, { algo, files: names }));
}

function triggerDownload(url: string): void {
  const a = document.createElement('a');
  a.href = url;
  a.download = '';
  document.body.appendChild(a);
  a.click();
  a.remove();
}
