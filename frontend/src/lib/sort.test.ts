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

  const mixed = [
    e('big', false, 500, '2024-03-01T00:00:00Z'),
    e('old', true, 4096, '2020-01-01T00:00:00Z'),
    e('small', false, 5, '2022-01-01T00:00:00.5+02:00'),
    e('new', true, 8192, '2025-01-01T00:00:00Z'),
  ];

  it.each([
    ['size', true, ['old', 'new', 'small', 'big']],
    ['size', false, ['new', 'old', 'big', 'small']],
    ['modified', true, ['old', 'new', 'small', 'big']],
    ['modified', false, ['new', 'old', 'big', 'small']],
    ['name', false, ['new', 'old', 'big', 'small']],
    ['name', true, ['old', 'new', 'small', 'big']],
  ] as const)('by %s with asc %j keeps folders first', (by, asc, want) => {
    expect(names(sortItems(mixed, by, asc))).toEqual(want);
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
