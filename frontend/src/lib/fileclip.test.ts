import { describe, expect, test } from 'vitest';
import { afterPaste, clipOf, isCut, pasteOperation, type Clip, type ClipItem } from './fileclip';

const a: ClipItem = { path: '/docs/a.txt', name: 'a.txt', isDir: false };
const docs: ClipItem = { path: '/docs', name: 'docs', isDir: true };
const cut = clipOf('cut', [a])!;
const copied = clipOf('copy', [a])!;
const cutDir = clipOf('cut', [docs])!;
const copiedDir = clipOf('copy', [docs])!;
const both = { move: true, copy: true };

describe('clip', () => {
  test('an empty selection makes no clip', () => {
    expect(clipOf('cut', [])).toBeNull();
  });

  test.each([
    ['a cut item', cut, a.path, true],
    ['another item', cut, '/docs/b.txt', false],
    ['a copied item', copied, a.path, false],
    ['an empty clipboard', null, a.path, false],
  ] as [string, Clip | null, string, boolean][])('isCut: %s', (_name, clip, path, want) => {
    expect(isCut(clip, path)).toBe(want);
  });

  test.each([
    ['a cut into another folder moves', cut, '/pics', both, 'move'],
    ['a cut into its own folder is not offered', cut, '/docs', both, null],
    ['a cut without the right to move', cut, '/pics', { move: false, copy: true }, null],
    ['a copy into another folder copies', copied, '/pics', both, 'copy'],
    ['a copy beside its original copies', copied, '/docs', both, 'copy'],
    ['a copy without the right to copy', copied, '/pics', { move: true, copy: false }, null],
    ['a folder copied into itself', copiedDir, '/docs', both, null],
    ['a folder copied into its child', copiedDir, '/docs/sub', both, null],
    ['a folder cut into its child', cutDir, '/docs/sub', both, null],
    ['a folder copied beside itself', copiedDir, '/', both, 'copy'],
    ['nothing on the clipboard', null, '/pics', both, null],
  ] as [string, Clip | null, string, { move: boolean; copy: boolean }, string | null][])('pasteOperation: %s', (_name, clip, dest, rights, want) => {
    expect(pasteOperation(clip, dest, rights)).toBe(want);
  });

  test.each([
    ['a cut is used up', cut, null],
    ['a copy stays', copied, copied],
    ['nothing stays nothing', null, null],
  ] as [string, Clip | null, Clip | null][])('afterPaste: %s', (_name, clip, want) => {
    expect(afterPaste(clip)).toBe(want);
  });
});
