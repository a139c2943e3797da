import { describe, expect, test } from 'vitest';
import type { FileEntry } from './api';
import { readmeOf } from './readme';

const entry = (name: string, isDir = false) => ({ name, isDir, path: `/d/${name}` }) as FileEntry;

describe('readmeOf', () => {
  test.each([
    ['the usual name', ['a.txt', 'README.md'], 'README.md'],
    ['in lower case', ['readme.md'], 'readme.md'],
    ['in mixed case', ['ReadMe.MD'], 'ReadMe.MD'],
    ['two cases of it, the first in byte order', ['readme.md', 'README.md'], 'README.md'],
    ['another extension', ['README.txt', 'README'], null],
    ['a longer name', ['README.md.bak', 'my-readme.md'], null],
    ['none', [], null],
  ] as [string, string[], string | null][])('%s', (_name, names, want) => {
    expect(readmeOf(names.map((n) => entry(n)))?.name ?? null).toBe(want);
  });

  test('a folder of that name is not read', () => {
    expect(readmeOf([entry('README.md', true)])).toBeNull();
  });
});
