// The entries of the listing's context menu: for the items under the
// pointer, or for the folder's empty space. Each shows only where the
// actions allow it, so the menu never offers what the toolbar would not.

import type { Actions } from './actions';

export type MenuEntry =
  | 'open'
  | 'download'
  | 'share'
  | 'copyLink'
  | 'rename'
  | 'cut'
  | 'copy'
  | 'paste'
  | 'copyTo'
  | 'moveTo'
  | 'extract'
  | 'compress'
  | 'info'
  | 'delete'
  | 'newFolder'
  | 'newFile'
  | 'upload';

/**
 * The menu's entries in order. `actions` are those of the selection the menu
 * acts on (the items, or nothing for the empty space); `paste` says whether
 * the clipboard may be pasted into the open folder.
 */
export function menuEntries(actions: Actions, where: 'items' | 'empty', count: number, paste: boolean): MenuEntry[] {
  const out: MenuEntry[] = [];
  const add = (entry: MenuEntry, shown: boolean) => shown && out.push(entry);
  if (where === 'empty') {
    add('newFolder', actions.create);
    add('newFile', actions.create);
    add('upload', actions.create);
    add('paste', paste);
    return out;
  }
  add('open', count === 1);
  add('download', actions.download);
  add('share', actions.share);
  add('copyLink', count === 1);
  add('rename', actions.rename);
  add('cut', actions.move);
  add('copy', actions.copy);
  add('copyTo', actions.copy);
  add('moveTo', actions.move);
  add('extract', actions.extract);
  add('compress', actions.compress);
  add('info', actions.info);
  add('delete', actions.delete);
  return out;
}

/** An entry as a menu shows it. */
export interface MenuItem {
  id: string;
  label: string;
  icon: string;
  danger?: boolean;
  run: () => void;
}
