// What a user may do in the file view: which buttons, menu entries and keys
// are offered for what is selected. The server checks every request anyway;
// this only keeps refused actions out of sight.

import type { FileEntry, Perms } from './api';
import { isArchiveName } from './archives';

/** Who is acting: the account's permissions and what the server lets it run. */
export interface Permissions {
  perm: Perms;
  /** The commands the account may run. */
  commands: readonly string[];
  /** Whether the server runs commands at all. */
  execEnabled: boolean;
}

/** An item acted on, as much of it as the decisions need. */
export type Item = Pick<FileEntry, 'isDir' | 'type' | 'name'>;

/**
 * What the actions would act on: the selected items or, with none selected,
 * the open folder (null while it is not loaded).
 */
export interface ActionSelection {
  items: readonly Item[];
  folder: Item | null;
}

export interface Actions {
  /** New folder, new file and the upload of files or a folder, offered with nothing selected. */
  create: boolean;
  /** Files dropped onto the listing upload into the open folder, whatever is selected. */
  drop: boolean;
  /** A download of the selection, or of the open folder as an archive. */
  download: boolean;
  /** A share link for the one selected item, or for the open folder. */
  share: boolean;
  rename: boolean;
  info: boolean;
  copy: boolean;
  move: boolean;
  delete: boolean;
  /** Editing the one selected text file, rather than only reading it. */
  edit: boolean;
  /** The terminal panel. */
  terminal: boolean;
  /** The screen with the user's share links. */
  sharedLinks: boolean;
  /** Extracting the one selected archive beside it on the server. */
  extract: boolean;
  /** Compressing the selection into a new archive in the open folder. */
  compress: boolean;
  /** The screen with what the user deleted. */
  trash: boolean;
  /** The earlier contents of the one selected file, which download to be seen. */
  versions: boolean;
  /** Making one of them the file's content again. */
  restoreVersion: boolean;
}

export function actionsFor(permissions: Permissions, selection: ActionSelection): Actions {
  const { perm } = permissions;
  const n = selection.items.length;
  const one = n === 1 ? selection.items[0] : null;
  // With nothing selected the folder actions need the folder itself.
  const target = n > 0 || selection.folder !== null;
  return {
    create: perm.create && n === 0,
    drop: perm.create,
    download: perm.download && target,
    share: perm.share && (n === 0 ? selection.folder !== null : n === 1),
    rename: perm.rename && n === 1,
    info: n === 1,
    copy: perm.create && n > 0,
    move: perm.rename && n > 0,
    delete: perm.delete && n > 0,
    edit: perm.modify && one?.type === 'text',
    terminal: permissions.execEnabled && perm.execute && permissions.commands.length > 0,
    sharedLinks: perm.share,
    // Both read what they pack or unpack and create what they make.
    extract: perm.create && perm.download && one !== null && !one.isDir && isArchiveName(one.name),
    compress: perm.create && perm.download && n > 0,
    trash: perm.delete,
    versions: perm.download && one !== null && !one.isDir,
    restoreVersion: perm.download && perm.modify && one !== null && !one.isDir,
  };
}
