import { describe, expect, it } from 'vitest';
import { naturalLess, sortItems, visiblyAscending, ascFor } from './sort';

const e = (name: string, isDir = false, size = 0, modified = '2024-01-01T00:00:00Z') => ({ name, isDir, size, modified });
const names = (xs: { name: string }[]) => xs.map((x) => x.name);

describe('natural order', () => {
  it.each([
    ['file2', 'file10', true],
    ['file10', 'file2', false],
    ['a01', 'a1', true],
    ['a1', 'a01', false],
    ['a', 'b', true],
    ['abc', 'ab', false],
    ['x99999999999999999999a', 'x99999999999999999999b', true],
  ])('%j < %j is %j', (x, y, want) => expect(naturalLess(x, y)).toBe(want));
});

describe('sortItems', () => {
  const items = [e('b.txt'), e('Zeta', true), e('a10.txt'), e('a2.txt'), e('alpha', true)];

  it('keeps folders first and runs A to Z when asc is false, like the server', () => {
    expect(names(sortItems(items, 'name', false))).toEqual(['alpha', 'Zeta', 'a2.txt', 'a10.txt', 'b.txt']);
  });

  it('keeps folders first and runs Z to A when asc is true', () => {
    expect(names(sortItems(items, 'name', true))).toEqual(['Zeta', 'alpha', 'b.txt', 'a10.txt', 'a2.txt']);
  });

  it('sorts by size with folders before files, reversed last', () => {
    const xs = [e('big', false, 500), e('dir', true, 4096), e('small', false, 5)];
    expect(names(sortItems(xs, 'size', true))).toEqual(['dir', 'small', 'big']);
    expect(names(sortItems(xs, 'size', false))).toEqual(['big', 'small', 'dir']);
  });

  it('sorts by time without grouping folders', () => {
    const xs = [e('new', false, 0, '2024-03-01T00:00:00Z'), e('old', true, 0, '2020-01-01T00:00:00Z'), e('mid', false, 0, '2022-01-01T00:00:00.5+02:00')];
    expect(names(sortItems(xs, 'modified', true))).toEqual(['old', 'mid', 'new']);
    expect(names(sortItems(xs, 'modified', false))).toEqual(['new', 'mid', 'old']);
  });

  it('leaves the order alone for an unknown key with asc false, and does not touch its input', () => {
    const copy = items.slice();
    expect(names(sortItems(items, '', false))).toEqual(names(copy));
    sortItems(items, 'name', true);
    expect(items).toEqual(copy);
  });

  it('maps the visible direction to the flag and back', () => {
    for (const by of ['name', 'size', 'modified']) {
      for (const up of [true, false]) expect(visiblyAscending(by, ascFor(by, up))).toBe(up);
    }
    expect(ascFor('name', true)).toBe(false);
  });
});
