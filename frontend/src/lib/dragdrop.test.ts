import { describe, expect, test } from 'vitest';
import { dropAllowed, dropOperation, dropVerdict, type DragKeys, type Dragged } from './dragdrop';

const file: Dragged = { path: '/docs/a.txt', isDir: false };
const other: Dragged = { path: '/pics/b.png', isDir: false };
const docs: Dragged = { path: '/docs', isDir: true };
// A name that starts like another folder's is not inside it.
const docsOld: Dragged = { path: '/docs-old', isDir: true };
const plain: DragKeys = { ctrlKey: false, altKey: false, metaKey: false };
const ctrl: DragKeys = { ...plain, ctrlKey: true };
const alt: DragKeys = { ...plain, altKey: true };

describe('dropAllowed', () => {
  test.each([
    ['a file into another folder', [file], '/pics', true],
    ['a file into the folder it is in', [file], '/docs', false],
    ['a folder onto itself', [docs], '/docs', false],
    ['a folder into its child', [docs], '/docs/sub', false],
    ['a folder into its grandchild', [docs], '/docs/sub/deeper', false],
    ['a folder into a sibling that shares its prefix', [docs], '/docs-old', true],
    ['a folder into its own parent', [docsOld], '/', false],
    ['items from two folders into one of them', [file, other], '/docs', true],
    ['one of several onto itself', [file, docs], '/docs', false],
    ['nothing', [], '/pics', false],
  ] as [string, Dragged[], string, boolean][])('%s', (_name, items, dest, want) => {
    expect(dropAllowed(items, dest)).toBe(want);
  });
});

describe('dropOperation and dropVerdict', () => {
  test.each([
    ['no key moves', plain, false, 'move'],
    ['Ctrl copies', ctrl, false, 'copy'],
    ['Alt alone moves off a Mac', alt, false, 'move'],
    ['Option copies on a Mac', alt, true, 'copy'],
    ['Ctrl moves on a Mac', ctrl, true, 'move'],
  ] as [string, DragKeys, boolean, string][])('%s', (_name, keys, mac, want) => {
    expect(dropOperation(keys, mac)).toBe(want);
  });

  const both = { move: true, copy: true };
  test.each([
    ['a move where moving is allowed', plain, both, '/pics', 'move'],
    ['a copy where copying is allowed', ctrl, both, '/pics', 'copy'],
    ['a move without the right to move', plain, { move: false, copy: true }, '/pics', null],
    ['a copy without the right to copy', ctrl, { move: true, copy: false }, '/pics', null],
    ['a refused target whatever the rights', ctrl, both, '/docs', null],
  ] as [string, DragKeys, { move: boolean; copy: boolean }, string, string | null][])('%s', (_name, keys, rights, dest, want) => {
    expect(dropVerdict([file], dest, keys, rights)).toBe(want);
  });
});
