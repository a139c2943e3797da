// The work behind the file view's dialogs: naming, deleting, copying and
// moving, extracting and compressing, and downloads. Each reports what
// failed, item by item; what went on as a task shows in the tasks panel.

import { ApiError, type FileEntry } from './api';
import { compressItems, extractArchive, type Started } from './archives';
import { describe, type ConflictAnswer, type FileView } from './fileview.svelte';
import { t } from './i18n';
import { copyText } from './clipboard.svelte';
import { config } from './config';
import { afterPaste, type ClipItem } from './fileclip';
import { clientUrl, joinPath, parentPath } from './paths';
import { session } from './session.svelte';
import { entriesMadeBy, listTrash, restoreEntry, type TrashEntry } from './trash';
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
  // What the trash held before tells which entries this delete makes, for its undo.
  const before = await listTrash(view.api).catch(() => null);
  const failures: string[] = [];
  const gone: string[] = [];
  for (const e of victims) {
    try {
      const task = await view.api.remove(e.path);
      if (!view.tasks.follow(task)) gone.push(e.path);
    } catch (err) {
      failures.push(`${e.name}: ${describe(err)}`);
    }
  }
  view.clearSelection();
  await view.refresh();
  view.reportFailures(failures);
  if (before && gone.length) await offerUndo(view, new Set(before.items.map((x) => x.id)), gone);
}

async function offerUndo(view: FileView, before: Set<string>, gone: string[]): Promise<void> {
  const after = await listTrash(view.api).catch(() => null);
  const made = after ? entriesMadeBy(before, after.items, gone) : [];
  if (!made.length) return;
  const text = made.length === 1 ? t('movedToTrashOne', { name: made[0].name }) : t('movedToTrash', { n: made.length });
  view.notice.show({ text, action: { label: t('undo'), run: () => void undoDelete(view, made) } });
}

/** Puts what a delete moved into the trash back, at once. */
export async function undoDelete(view: FileView, entries: readonly TrashEntry[]): Promise<void> {
  view.notice.close();
  const failures: string[] = [];
  for (const e of entries) {
    try {
      await restoreEntry(view.api, e.id);
    } catch (err) {
      failures.push(`${e.name}: ${describe(err)}`);
    }
  }
  await view.refresh();
  view.reportFailures(failures);
}

/** Copies or moves the selection into `dest`, asking about each name that is taken there. */
export function transferSelected(view: FileView, action: 'copy' | 'move', dest: string): Promise<void> {
  return transferItems(view, action, view.selected, dest);
}

/**
 * Copies or moves `items` into `dest`, asking about each name that is taken
 * there; what goes on as a task shows in the tasks panel. The dialogs, a drop
 * and a paste all come this way.
 */
export async function transferItems(view: FileView, action: 'copy' | 'move', items: readonly ClipItem[], dest: string): Promise<void> {
  const victims = [...items];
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
        view.tasks.follow(await view.api.patch(verb, e.path, target, { rename }));
      } catch (err) {
        if (!(err instanceof ApiError && err.status === 409)) throw err;
        let decision: Decision | null = forAll;
        if (!decision) {
          // What the item was when it was picked up; a clip of unknown items shows none.
          const facts = e.size !== undefined && e.modified !== undefined ? { size: e.size, modified: e.modified, isDir: e.isDir } : undefined;
          const d: ConflictAnswer = await view.askConflict(e.name, target, facts);
          decision = d.decision;
          if (d.all) forAll = decision;
        }
        if (decision === 'skip') continue;
        view.tasks.follow(await view.api.patch(verb, e.path, target, decision === 'replace' ? { override: true } : { rename: true }));
      }
    } catch (err) {
      failures.push(`${e.name}: ${describe(err)}`);
    }
  }
  await view.refresh();
  view.reportFailures(failures);
}

/** Pastes what was cut or copied into the open folder. */
export async function pasteClip(view: FileView): Promise<void> {
  const op = view.pasteOp;
  const clip = view.clip;
  if (!op || !clip) return;
  view.clip = afterPaste(clip);
  await transferItems(view, op, clip.items, view.dirPath);
}

/** Copies the in-app address of `entry`, for another signed-in user to open, and says so. */
export async function copyItemLink(view: FileView, entry: ClipItem): Promise<void> {
  try {
    await copyText(location.origin + clientUrl(config.BaseURL, entry.path, entry.isDir));
    view.notice.show({ text: t('linkCopied') });
  } catch (err) {
    view.reportFailures([describe(err)]);
  }
}

/** Shows what a request that may go on as a task made: the path at once, or the task in the panel. */
async function settle(view: FileView, started: Started, doneText: 'extractedTo' | 'compressedTo'): Promise<void> {
  if (started.task) {
    view.tasks.follow(started.task);
    return;
  }
  await view.refresh();
  const path = started.path;
  view.notice.show({
    text: t(doneText, { path }),
    // The folder an extract made is worth a look; a new archive sits in the listing already.
    action: path && doneText === 'extractedTo' ? { label: t('open'), run: () => session.navigate(path) } : undefined,
  });
}

/** Extracts the one selected archive into a new folder beside it. */
export async function extractSelected(view: FileView): Promise<void> {
  const entry = view.selected[0];
  if (!entry) return;
  try {
    await settle(view, await extractArchive(view.api, entry.path), 'extractedTo');
  } catch (err) {
    view.reportFailures([`${entry.name}: ${describe(err)}`]);
  }
}

/** Compresses the selection into the archive `name` in the open folder, as the dialog asks. */
export async function compressSelected(view: FileView, name: string, algo: string): Promise<void> {
  const items = view.selected.map((e) => e.path);
  view.dialog = null;
  try {
    await settle(view, await compressItems(view.api, view.dirPath, name, items, algo), 'compressedTo');
  } catch (err) {
    view.reportFailures([`${name}: ${describe(err)}`]);
  }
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
