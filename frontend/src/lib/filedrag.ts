// Dragging in the file view: the listing's items onto a folder (a row, a
// tile or a breadcrumb) to move or copy them there, and files from the
// desktop onto a folder to upload them into it. Which drops are offered is
// decided in dragdrop.ts; this carries them out through the same paths as
// the dialogs and the paste.

import { dropVerdict, itemsDragType, onMac } from './dragdrop';
import { transferItems } from './fileops';
import type { FileView } from './fileview.svelte';
import { click, emptySelection } from './selection';
import { fromDataTransfer } from './transfer';

/** Starts dragging the item at `index`: the selection when it is part of it, else that item alone. */
export function startDrag(view: FileView, ev: DragEvent, index: number): void {
  if (!ev.dataTransfer) return;
  if (!view.sel.selected.has(index)) view.sel = click(emptySelection(), index, { toggle: false, range: false });
  view.dragging = view.selected.map((e) => ({ path: e.path, isDir: e.isDir }));
  ev.dataTransfer.effectAllowed = 'copyMove';
  ev.dataTransfer.setData(itemsDragType, JSON.stringify(view.dragging.map((d) => d.path)));
}

export function endDrag(view: FileView): void {
  view.dragging = [];
  view.dropTarget = null;
}

function fromDesktop(view: FileView, ev: DragEvent): boolean {
  return !view.dragging.length && view.actions.drop && !!ev.dataTransfer?.types.includes('Files');
}

/** A drag over the folder `dest`: offers the drop there, or refuses it (and the target stays plain). */
export function dragOver(view: FileView, ev: DragEvent, dest: string): void {
  if (!ev.dataTransfer) return;
  // The folder answers for itself: the listing around it would upload into the open folder.
  ev.stopPropagation();
  if (fromDesktop(view, ev)) {
    ev.preventDefault();
    ev.dataTransfer.dropEffect = 'copy';
    view.dropTarget = { path: dest, op: 'copy' };
    return;
  }
  const op = view.dragging.length ? dropVerdict(view.dragging, dest, ev, view.rights, onMac()) : null;
  if (!op) {
    ev.dataTransfer.dropEffect = 'none';
    if (view.dropTarget?.path === dest) view.dropTarget = null;
    return;
  }
  ev.preventDefault();
  ev.dataTransfer.dropEffect = op;
  view.dropTarget = { path: dest, op };
}

export function dragLeave(view: FileView, ev: DragEvent, dest: string): void {
  const into = ev.relatedTarget as Node | null;
  if (into && (ev.currentTarget as Node).contains(into)) return;
  if (view.dropTarget?.path === dest) view.dropTarget = null;
}

/** A drop onto the folder `dest`: moves or copies the dragged items, or uploads the files dropped. */
export async function drop(view: FileView, ev: DragEvent, dest: string): Promise<void> {
  ev.preventDefault();
  ev.stopPropagation();
  view.dropTarget = null;
  if (!ev.dataTransfer) return;
  if (fromDesktop(view, ev)) {
    const p = await fromDataTransfer(ev.dataTransfer);
    if (p.files.length || p.dirs.length) await view.uploads.add(dest, p);
    return;
  }
  const items = view.dragging;
  const op = dropVerdict(items, dest, ev, view.rights, onMac());
  view.dragging = [];
  if (!op) return;
  const byPath = new Map(view.items.map((e) => [e.path, e]));
  const entries = items.map((d) => byPath.get(d.path)).filter((e) => e !== undefined);
  await transferItems(view, op, entries, dest);
}

/** What an item or a breadcrumb spreads onto its element to take part in dragging. */
export interface DragHandlers {
  draggable?: boolean;
  ondragstart?: (ev: DragEvent) => void;
  ondragend?: (ev: DragEvent) => void;
  ondragover?: (ev: DragEvent) => void;
  ondragleave?: (ev: DragEvent) => void;
  ondrop?: (ev: DragEvent) => void;
  onpointerdown?: (ev: PointerEvent) => void;
}

/** The handlers of dropping onto the folder `dest`. */
export function dropHandlers(view: FileView, dest: string): DragHandlers {
  return {
    ondragover: (ev) => dragOver(view, ev, dest),
    ondragleave: (ev) => dragLeave(view, ev, dest),
    ondrop: (ev) => void drop(view, ev, dest),
  };
}
