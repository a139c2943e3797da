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

const folder: Item = { isDir: true, type: '' };
const text: Item = { isDir: false, type: 'text' };
const fixed: Item = { isDir: false, type: 'textImmutable' };
const image: Item = { isDir: false, type: 'image' };

const nothing: ActionSelection = { items: [], folder };
const loading: ActionSelection = { items: [], folder: null };
const oneText: ActionSelection = { items: [text], folder };
const oneDir: ActionSelection = { items: [folder], folder };
const two: ActionSelection = { items: [text, image], folder };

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
  ['every permission, nothing selected', who(all), nothing, ['create', 'download', 'drop', 'share', 'sharedLinks', 'terminal']],
  ['every permission, folder still loading', who(all), loading, ['create', 'drop', 'sharedLinks', 'terminal']],
  [
    'every permission, one text file',
    who(all),
    oneText,
    ['copy', 'delete', 'download', 'drop', 'edit', 'info', 'move', 'rename', 'share', 'sharedLinks', 'terminal'],
  ],
  ['every permission, one folder', who(all), oneDir, ['copy', 'delete', 'download', 'drop', 'info', 'move', 'rename', 'share', 'sharedLinks', 'terminal']],
  ['every permission, two items', who(all), two, ['copy', 'delete', 'download', 'drop', 'move', 'sharedLinks', 'terminal']],
  ['create only, nothing selected', who(['create']), nothing, ['create', 'drop']],
  ['create only, two items: copy, and drop still uploads', who(['create']), two, ['copy', 'drop']],
  ['rename only, one item', who(['rename']), oneText, ['info', 'move', 'rename']],
  ['rename only, two items: move but no rename', who(['rename']), two, ['move']],
  ['delete only, two items', who(['delete']), two, ['delete']],
  ['delete only, nothing selected', who(['delete']), nothing, []],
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
