import { describe, expect, test } from 'vitest';
import { actionsFor, type Actions, type ActionSelection, type Item, type Permissions } from './actions';
import type { Perms } from './api';

type Perm = keyof Perms;
const none: Perms = { admin: false, execute: false, create: false, rename: false, modify: false, delete: false, share: false, download: false };
const all = Object.keys(none) as Perm[];

function who(granted: readonly Perm[], { commands = ['ls'], execEnabled = true } = {}): Permissions {
  const perm = { ...none };
  for (const p of granted) perm[p] = true;
  return { perm, commands, execEnabled };
}

const folder: Item = { isDir: true, type: '', name: 'docs' };
const text: Item = { isDir: false, type: 'text', name: 'a.txt' };
const fixed: Item = { isDir: false, type: 'textImmutable', name: 'b.txt' };
const image: Item = { isDir: false, type: 'image', name: 'c.png' };
const zip: Item = { isDir: false, type: 'blob', name: 'pack.ZIP' };
const tgz: Item = { isDir: false, type: 'blob', name: 'pack.tar.gz' };
// A folder whose name looks like an archive is still a folder.
const zipDir: Item = { isDir: true, type: '', name: 'old.zip' };

const nothing: ActionSelection = { items: [], folder };
const loading: ActionSelection = { items: [], folder: null };
const oneText: ActionSelection = { items: [text], folder };
const oneDir: ActionSelection = { items: [folder], folder };
const two: ActionSelection = { items: [text, image], folder };
const oneZip: ActionSelection = { items: [zip], folder };

function offered(a: Actions): string[] {
  return Object.entries(a)
    .filter(([, on]) => on)
    .map(([name]) => name)
    .sort();
}

// Each case lists every action offered, so one offered too many fails as well.
const cases: [string, Permissions, ActionSelection, string[]][] = [
  ['no permission, nothing selected', who([], { commands: [] }), nothing, []],
  ['no permission, one selected', who([], { commands: [] }), oneText, ['info']],
  ['no permission, two selected', who([], { commands: [] }), two, []],
  ['every permission, nothing selected', who(all), nothing, ['create', 'download', 'drop', 'share', 'sharedLinks', 'terminal', 'trash']],
  ['every permission, folder still loading', who(all), loading, ['create', 'drop', 'sharedLinks', 'terminal', 'trash']],
  [
    'every permission, one text file',
    who(all),
    oneText,
    ['compress', 'copy', 'delete', 'download', 'drop', 'edit', 'info', 'move', 'rename', 'restoreVersion', 'share', 'sharedLinks', 'terminal', 'trash', 'versions'],
  ],
  [
    'every permission, one folder',
    who(all),
    oneDir,
    ['compress', 'copy', 'delete', 'download', 'drop', 'info', 'move', 'rename', 'share', 'sharedLinks', 'terminal', 'trash'],
  ],
  ['every permission, two items', who(all), two, ['compress', 'copy', 'delete', 'download', 'drop', 'move', 'sharedLinks', 'terminal', 'trash']],
  [
    'every permission, one zip',
    who(all),
    oneZip,
    ['compress', 'copy', 'delete', 'download', 'drop', 'extract', 'info', 'move', 'rename', 'restoreVersion', 'share', 'sharedLinks', 'terminal', 'trash', 'versions'],
  ],
  ['create and download, one tar.gz', who(['create', 'download']), { items: [tgz], folder }, ['compress', 'copy', 'download', 'drop', 'extract', 'info', 'versions']],
  ['create and download, a folder named like an archive', who(['create', 'download']), { items: [zipDir], folder }, ['compress', 'copy', 'download', 'drop', 'info']],
  ['create and download, two archives: no extract', who(['create', 'download']), { items: [zip, tgz], folder }, ['compress', 'copy', 'download', 'drop']],
  ['create and download, nothing selected', who(['create', 'download']), nothing, ['create', 'download', 'drop']],
  ['create without download, one zip', who(['create']), oneZip, ['copy', 'drop', 'info']],
  ['download without create, one zip: its versions but no extract', who(['download']), oneZip, ['download', 'info', 'versions']],
  ['download only, one folder: no versions', who(['download']), oneDir, ['download', 'info']],
  ['download and modify, one file: restore a version', who(['download', 'modify']), { items: [image], folder }, ['download', 'info', 'restoreVersion', 'versions']],
  ['download and modify, one folder: none', who(['download', 'modify']), oneDir, ['download', 'info']],
  ['download only, two files: no versions', who(['download']), two, ['download']],
  ['create only, nothing selected', who(['create']), nothing, ['create', 'drop']],
  ['create only, two items: copy, and drop still uploads', who(['create']), two, ['copy', 'drop']],
  ['rename only, one item', who(['rename']), oneText, ['info', 'move', 'rename']],
  ['rename only, two items: move but no rename', who(['rename']), two, ['move']],
  ['delete only, two items', who(['delete']), two, ['delete', 'trash']],
  ['delete only, nothing selected: the trash', who(['delete']), nothing, ['trash']],
  ['download only, nothing selected: the folder as an archive', who(['download']), nothing, ['download']],
  ['download only, two items', who(['download']), two, ['download']],
  ['share only, nothing selected: the open folder', who(['share']), nothing, ['share', 'sharedLinks']],
  ['share only, folder still loading', who(['share']), loading, ['sharedLinks']],
  ['share only, two items: only the list of links', who(['share']), two, ['sharedLinks']],
  ['modify only, one text file', who(['modify']), oneText, ['edit', 'info']],
  ['modify only, a text file that may not change', who(['modify']), { items: [fixed], folder }, ['info']],
  ['modify only, an image', who(['modify']), { items: [image], folder }, ['info']],
  ['modify only, two text files', who(['modify']), { items: [text, text], folder }, []],
  ['admin alone adds nothing', who(['admin'], { commands: [] }), nothing, []],
  ['execute with commands', who(['execute']), nothing, ['terminal']],
  ['execute without commands', who(['execute'], { commands: [] }), nothing, []],
  ['execute, commands, but the server runs none', who(['execute'], { execEnabled: false }), nothing, []],
  ['commands without execute', who([]), nothing, []],
];

describe('actionsFor', () => {
  test.each(cases)('%s', (_name, permissions, selection, want) => {
    expect(offered(actionsFor(permissions, selection))).toEqual(want);
  });
});
