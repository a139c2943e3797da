// The state of the file view: the open folder and file, their order and
// layout, the selection, and which dialog or panel is open. The screen's
// components read and change it; the work behind its dialogs is in fileops.ts.

import { actionsFor, type Actions, type Permissions } from './actions';
import type { KeyCommand } from './filekeys';
import { ApiError, type FileEntry, type Resource } from './api';
import { config } from './config';
import { describeError } from './errors';
import { t } from './i18n';
import { parentPath } from './paths';
import type { Dragged } from './dragdrop';
import { clipOf, pasteOperation, type Clip } from './fileclip';
import { click, emptySelection, move, selectAll, type Selection } from './selection';
import { session } from './session.svelte';
import { ascFor, foldersFirst, sortItems, visiblyAscending, type SortKey } from './sort';
import { Notice } from './notice.svelte';
import { Tasks } from './tasks.svelte';
import { Uploads, type Decision } from './uploads.svelte';

export type DialogState =
  /** `value` is the name the dialog starts with. */
  | { kind: 'newFolder' | 'newFile' | 'rename'; value: string; error: string; isDir?: boolean }
  | { kind: 'delete' }
  | { kind: 'copy' | 'move' }
  | { kind: 'download' }
  | { kind: 'compress' }
  | { kind: 'shortcuts' }
  | { kind: 'error'; message: string };

export type ConflictAnswer = { decision: Decision; all: boolean };

/** What a conflict question shows of each of the two items. */
export interface ItemFacts {
  size: number;
  modified: string;
  isDir: boolean;
}

/** The item a share link is being made for. */
export interface SharingTarget {
  path: string;
  name: string;
  isDir: boolean;
}

/** Error texts of the file view: a missing item and a taken name say so. */
export function describe(e: unknown): string {
  return describeError(e, { 404: t('notFound'), 409: t('exists') });
}

export class FileView {
  readonly api = session.api;
  user = $derived(session.user!);

  dir = $state<Resource | null>(null);
  file = $state<Resource | null>(null);
  loadError = $state('');
  loading = $state(false);
  sortBy = $state<string>('name');
  sortAsc = $state(false);
  mosaic = $state(false);
  sel = $state<Selection>(emptySelection());
  usage = $state<{ total: number; used: number } | null>(null);
  listWidth = $state(800);
  /** Scrolls a row of the listing into view; set by the listing while it shows. */
  revealRow: (row: number) => void = () => {};

  dialog = $state<DialogState | null>(null);
  // Share dialog, search and terminal: loaded the first time they are opened.
  sharing = $state<SharingTarget | null>(null);
  searching = $state(false);
  terminalOpen = $state(false);
  /** The details panel of the selection, beside the listing or, on a phone, below it. */
  details = $state(false);
  /** The open context menu: where, and whether for the selection or the folder's empty space. */
  menu = $state<{ x: number; y: number; where: 'items' | 'empty' } | null>(null);
  /** What was cut or copied, waiting for a paste. */
  clip = $state<Clip | null>(null);
  /** The listing's items being dragged, while they are (a drag's data cannot be read before the drop). */
  dragging = $state<Dragged[]>([]);
  /** The folder a drag is over that takes the drop, and what the drop would do there. */
  dropTarget = $state<{ path: string; op: 'move' | 'copy' } | null>(null);
  /** Opens the file picker of an upload; set by the toolbar, which holds it. */
  pickUpload: () => void = () => {};
  /** Pastes the clipboard; set by the screen, since fileops (which does the work) imports this module. */
  onpaste: () => void = () => {};
  /** A copy or move onto an existing name asks, like an upload does. */
  transferConflict = $state<{ name: string; target?: string; incoming?: ItemFacts; resolve: (d: ConflictAnswer) => void } | null>(null);

  readonly uploads = new Uploads(
    this.api,
    () => void this.refresh(),
    () => !!session.user?.perm.rename,
    () => Number(config.TusChunkSize) || 0,
  );
  /** Copies, moves, deletes, extracts and compresses that went on as tasks. */
  readonly tasks = new Tasks(this.api, () => void this.refresh());
  /** The passing message of the view, such as a delete's undo. */
  readonly notice = new Notice();
  /** Whether a delete goes into the trash, as the page says. */
  readonly trashOn = config.Trash;

  items = $derived.by(() => {
    const all = this.dir?.items ?? [];
    const visible = this.user.hideDotfiles ? all.filter((e) => !e.name.startsWith('.')) : all;
    const sent = this.dir?.sorting;
    if (sent && (sent.by || 'name') === this.sortBy && sent.asc === this.sortAsc) return foldersFirst(visible);
    return sortItems(visible, this.sortBy, this.sortAsc);
  });
  selected = $derived(
    [...this.sel.selected]
      .filter((i) => i < this.items.length)
      .sort((a, b) => a - b)
      .map((i) => this.items[i]),
  );
  dirPath = $derived(this.dir?.path ?? '/');
  cols = $derived(this.mosaic ? Math.max(2, Math.floor(this.listWidth / (this.listWidth < 600 ? 120 : 170))) : 1);
  images = $derived(this.items.filter((e) => e.type === 'image'));
  ascending = $derived(visiblyAscending(this.sortBy, this.sortAsc));

  permissions = $derived<Permissions>({ perm: this.user.perm, commands: this.user.commands, execEnabled: config.EnableExec });
  /** What may be done with the selection, or with the open folder when nothing is selected. */
  actions = $derived<Actions>(actionsFor(this.permissions, { items: this.selected, folder: this.dir }));

  /** What a drop or paste may do, whatever is selected: moving is renaming, copying is creating. */
  rights = $derived({ move: this.user.perm.rename, copy: this.user.perm.create });
  /** What a paste into the open folder would do, if it is offered. */
  pasteOp = $derived(pasteOperation(this.clip, this.dirPath, this.rights));

  async load(path: string): Promise<void> {
    this.loading = true;
    this.loadError = '';
    try {
      const res = await this.api.resource(path);
      if (res.isDir) {
        this.setDir(res);
        this.file = null;
      } else {
        this.file = res;
        if (!this.dir || this.dir.path !== parentPath(res.path)) {
          try {
            this.setDir(await this.api.resource(parentPath(res.path)));
          } catch {
            this.dir = null;
          }
        }
      }
    } catch (e) {
      if (!(e instanceof ApiError && e.status === 401)) this.loadError = describe(e);
      this.dir = null;
      this.file = null;
    } finally {
      this.loading = false;
    }
  }

  private setDir(res: Resource): void {
    const changed = this.dir?.path !== res.path;
    this.dir = res;
    if (res.sorting) {
      this.sortBy = res.sorting.by || 'name';
      this.sortAsc = res.sorting.asc;
    }
    if (changed) {
      this.sel = emptySelection();
      this.mosaic = this.user.viewMode.startsWith('mosaic');
      if (!config.DisableUsedPercentage) {
        this.api.usage(res.path).then(
          (u) => (this.usage = u),
          () => (this.usage = null),
        );
      }
    }
  }

  /** Reads the open folder again, keeping what was selected by name. */
  async refresh(): Promise<void> {
    try {
      const res = await this.api.resource(this.dirPath);
      const keep = new Set(this.selected.map((e) => e.name));
      this.setDir(res);
      const next = new Set<number>();
      this.items.forEach((e, i) => keep.has(e.name) && next.add(i));
      this.sel = { selected: next, anchor: this.sel.anchor, focus: this.sel.focus };
    } catch (e) {
      this.loadError = describe(e);
    }
  }

  open(entry: FileEntry): void {
    if (entry.type === 'invalid_link') {
      this.dialog = { kind: 'error', message: t('linkUnusable', { name: entry.name }) };
      return;
    }
    session.navigate(entry.path, entry.isDir);
  }

  closeViewer(): void {
    session.navigate(this.dirPath);
  }

  async setSort(key: SortKey): Promise<void> {
    const up = this.sortBy === key ? !this.ascending : true;
    this.sortBy = key;
    this.sortAsc = ascFor(key, up);
    try {
      await this.api.updateUser({ id: this.user.id, sorting: { by: this.sortBy, asc: this.sortAsc } } as never, ['Sorting']);
    } catch {
      // The order still applies for this view; only remembering it failed.
    }
  }

  async toggleView(): Promise<void> {
    this.mosaic = !this.mosaic;
    try {
      await this.api.updateUser({ id: this.user.id, viewMode: this.mosaic ? 'mosaic' : 'list' } as never, ['ViewMode']);
    } catch {
      // Only remembering the choice failed.
    }
  }

  clearSelection(): void {
    this.sel = emptySelection();
  }

  /** Opens the dialog that asks for a name: of a new folder or file, or the selected item's new one. */
  askName(kind: 'newFolder' | 'newFile' | 'rename'): void {
    const item = kind === 'rename' ? this.selected[0] : undefined;
    this.dialog = { kind, value: item?.name ?? '', error: '', isDir: item?.isDir };
  }

  /** Shows what failed, one line per item, if anything did. */
  reportFailures(failures: string[]): void {
    if (failures.length) this.dialog = { kind: 'error', message: failures.join('\n') };
  }

  /**
   * Asks what to do with an existing name, and waits for the answer. Given the
   * target's path and the incoming item's facts, the question shows both items.
   */
  askConflict(name: string, target?: string, incoming?: ItemFacts): Promise<ConflictAnswer> {
    return new Promise((resolve) => {
      this.transferConflict = {
        name,
        target,
        incoming,
        resolve: (d) => {
          this.transferConflict = null;
          resolve(d);
        },
      };
    });
  }

  /** Carries out a command of the listing's keys. */
  run(command: KeyCommand): void {
    switch (command.kind) {
      case 'move':
        this.sel = move(this.sel, command.by, this.items.length, command.extend);
        this.revealRow(this.mosaic ? Math.floor(this.sel.focus / this.cols) : this.sel.focus);
        return;
      case 'open':
        this.open(this.items[this.sel.focus]);
        return;
      case 'parent':
        session.navigate(parentPath(this.dirPath));
        return;
      case 'clear':
        this.clearSelection();
        return;
      case 'delete':
        this.dialog = { kind: 'delete' };
        return;
      case 'rename':
        this.askName('rename');
        return;
      case 'selectAll':
        this.sel = selectAll(this.items.length);
        return;
      case 'cut':
      case 'copy':
        this.clip = clipOf(command.kind, this.selected);
        return;
      case 'paste':
        this.onpaste();
        return;
      case 'details':
        this.details = !this.details;
        return;
      case 'menu': {
        // The menu opens beside the item the keyboard is on, or in the listing's corner.
        const el = this.selected.length ? document.getElementById(`item-${this.sel.focus}`) : null;
        const box = (el ?? document.querySelector('.rows'))?.getBoundingClientRect() ?? new DOMRect();
        this.menu = { x: box.left + 24, y: el ? box.bottom : box.top + 8, where: this.selected.length ? 'items' : 'empty' };
        return;
      }
      case 'shortcuts':
        this.dialog = { kind: 'shortcuts' };
        return;
    }
  }

  /**
   * Opens the context menu at a point: over an item not selected, that item
   * alone is selected first; over empty space the selection is cleared.
   */
  openMenu(x: number, y: number, index: number | null, touch = false): void {
    if (index === null) this.clearSelection();
    // On a touch screen a long press adds to the selection, which taps go on changing.
    else if (!this.sel.selected.has(index)) this.sel = click(touch ? this.sel : emptySelection(), index, { toggle: touch, range: false });
    this.menu = { x, y, where: index === null ? 'empty' : 'items' };
  }
}
