import { describe, expect, it } from 'vitest';
import { foldersFirst, naturalLess, sortItems, visiblyAscending, ascFor } from './sort';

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

// The order by the digits' values through BigInt, as the server reads runs of up to 19 digits.
function referenceLess(xs: string, ys: string): boolean {
  const enc = new TextEncoder();
  const dec = new TextDecoder();
  const digit = (c: number) => c >= 48 && c <= 57;
  const bytes = (a: Uint8Array, b: Uint8Array) => {
    for (let i = 0; i < Math.min(a.length, b.length); i++) if (a[i] !== b[i]) return a[i] < b[i];
    return a.length < b.length;
  };
  let x = enc.encode(xs);
  let y = enc.encode(ys);
  for (;;) {
    let i = 0;
    while (i < x.length && i < y.length && x[i] === y[i] && !digit(x[i])) i++;
    x = x.subarray(i);
    y = y.subarray(i);
    if (x.length === 0) return y.length !== 0;
    let dx = 0;
    while (dx < x.length && digit(x[dx])) dx++;
    let dy = 0;
    while (dy < y.length && digit(y[dy])) dy++;
    if (dx === 0 || dy === 0 || dx > 19 || dy > 19) return bytes(x, y);
    const nx = BigInt(dec.decode(x.subarray(0, dx)));
    const ny = BigInt(dec.decode(y.subarray(0, dy)));
    if (nx !== ny) return nx < ny;
    if (dx === x.length || dy === y.length) return bytes(x, y);
    x = x.subarray(dx);
    y = y.subarray(dy);
  }
}

describe('natural order by digit values', () => {
  it('agrees with reading the digits as numbers, for names of every shape', () => {
    // A fixed sequence, so a failure names the same pair on every run.
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
    const alphabet = ['0', '00', '1', '9', '10', '007', '1234567890123456789', '99999999999999999999', 'a', 'b', '.', 'é'];
    const name = () => Array.from({ length: 1 + (next() % 4) }, () => alphabet[next() % alphabet.length]).join('');
    for (let i = 0; i < 5000; i++) {
      const a = name();
      const b = name();
      expect(naturalLess(a, b), `${a} < ${b}`).toBe(referenceLess(a, b));
    }
  });
});

describe('foldersFirst', () => {
  it('puts the folders first and keeps the order of each kind', () => {
    const got = foldersFirst([e('z'), e('d2', true), e('a'), e('d1', true)]);
    expect(names(got)).toEqual(['d2', 'd1', 'z', 'a']);
  });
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
