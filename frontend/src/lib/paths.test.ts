import { describe, expect, it } from 'vitest';
import { breadcrumbs, cleanPath, clientUrl, encodeFilesParam, encodePath, parentPath, pathFromClientUrl, splitExtension, stemLength } from './paths';

describe('paths', () => {
  it.each([
    ['', '/'],
    ['/', '/'],
    ['a//b/', '/a/b'],
    ['/a/./b/../c', '/a/c'],
    ['/../../etc', '/etc'],
  ])('cleans %j to %j', (input, want) => expect(cleanPath(input)).toBe(want));

  it('encodes every segment so URL syntax in names survives', () => {
    expect(encodePath('/a b/c#d?e%f/ü')).toBe('/a%20b/c%23d%3Fe%25f/%C3%BC');
  });

  it('round-trips client URLs under a base URL, names with URL syntax included', () => {
    for (const p of ['/', '/docs', '/a b/c#1?%/ü']) {
      const url = clientUrl('/files-app', p, true);
      expect(pathFromClientUrl('/files-app', url)).toBe(p);
    }
    expect(clientUrl('', '/docs', true)).toBe('/files/docs/');
    expect(clientUrl('', '/docs/a.txt', false)).toBe('/files/docs/a.txt');
    expect(pathFromClientUrl('', '/login')).toBeNull();
    expect(pathFromClientUrl('', '/filesystem')).toBeNull();
    expect(pathFromClientUrl('', '/files/%E0%A4%A')).toBeNull();
  });

  it('builds breadcrumbs from the root', () => {
    expect(breadcrumbs('/a/b')).toEqual([
      { name: '', path: '/' },
      { name: 'a', path: '/a' },
      { name: 'b', path: '/a/b' },
    ]);
    expect(breadcrumbs('/')).toEqual([{ name: '', path: '/' }]);
  });

  it('finds parents and extensions', () => {
    expect(parentPath('/a/b')).toBe('/a');
    expect(parentPath('/a')).toBe('/');
    expect(parentPath('/')).toBe('/');
    expect(splitExtension('report.tar.gz')).toEqual(['report.tar', '.gz']);
    expect(splitExtension('.profile')).toEqual(['', '.profile']);
    expect(splitExtension('README')).toEqual(['README', '']);
  });

  it('encodes a selection with commas twice', () => {
    const param = encodeFilesParam(['a,b.txt', 'c d']);
    const pieces = decodeURIComponent(param).split(',');
    expect(pieces.map((p) => decodeURIComponent(p.replace(/\+/g, '%2B')))).toEqual(['a,b.txt', 'c d']);
  });
});

describe('stemLength', () => {
  it.each([
    ['report.pdf', false, 'report'],
    ['report.tar.gz', false, 'report.tar'],
    ['README', false, 'README'],
    ['.bashrc', false, '.bashrc'],
    ['.config.json', false, '.config'],
    ['photos.2024', true, 'photos.2024'],
    ['.git', true, '.git'],
    ['', false, ''],
  ])('%j (folder %j) selects %j', (name, isDir, want) => expect(name.slice(0, stemLength(name, isDir))).toBe(want));
});
