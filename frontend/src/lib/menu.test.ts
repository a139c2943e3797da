import { describe, expect, test } from 'vitest';
import { actionsFor, type ActionSelection, type Item, type Permissions } from './actions';
import type { Perms } from './api';
import { menuEntries, type MenuEntry } from './menu';

type Perm = keyof Perms;
const none: Perms = { admin: false, execute: false, create: false, rename: false, modify: false, delete: false, share: false, download: false };

function who(granted: readonly Perm[]): Permissions {
  const perm = { ...none };
  for (const p of granted) perm[p] = true;
  return { perm, commands: [], execEnabled: false };
}

const folder: Item = { isDir: true, type: '', name: 'docs' };
const text: Item = { isDir: false, type: 'text', name: 'a.txt' };
const zip: Item = { isDir: false, type: 'blob', name: 'pack.zip' };
const everything: Perm[] = ['admin', 'create', 'rename', 'modify', 'delete', 'share', 'download'];

describe('menuEntries', () => {
  test.each([
    ['every right on one file', everything, [text], false,
      ['open', 'download', 'share', 'copyLink', 'rename', 'cut', 'copy', 'copyTo', 'moveTo', 'compress', 'info', 'delete']],
    ['every right on one archive', everything, [zip], false,
      ['open', 'download', 'share', 'copyLink', 'rename', 'cut', 'copy', 'copyTo', 'moveTo', 'extract', 'compress', 'info', 'delete']],
    ['every right on two items', everything, [text, folder], false, ['download', 'cut', 'copy', 'copyTo', 'moveTo', 'compress', 'delete']],
    ['reading only', ['download'], [text], false, ['open', 'download', 'copyLink', 'info']],
    ['creating but neither renaming nor deleting', ['create', 'download'], [text], false,
      ['open', 'download', 'copyLink', 'copy', 'copyTo', 'compress', 'info']],
    ['no right at all', [], [text], false, ['open', 'copyLink', 'info']],
    ['the empty space with every right', everything, [], false, ['newFolder', 'newFile', 'upload']],
    ['the empty space with something to paste', everything, [], true, ['newFolder', 'newFile', 'upload', 'paste']],
    ['the empty space without the right to create', ['download', 'rename'], [], true, ['paste']],
    ['the empty space reading only', ['download'], [], false, []],
  ] as [string, Perm[], Item[], boolean, MenuEntry[]][])('%s', (_name, perms, items, paste, want) => {
    const sel: ActionSelection = { items, folder };
    const where = items.length ? 'items' : 'empty';
    expect(menuEntries(actionsFor(who(perms), sel), where, items.length, paste)).toEqual(want);
  });
});
