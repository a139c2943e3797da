// Client-side ordering that matches the server's, so a listing keeps its
// order between a local re-sort and the next load.

export interface Sortable {
  name: string;
  size: number;
  modified: string;
  isDir: boolean;
}

export type SortKey = 'name' | 'size' | 'modified';

function isDigit(c: number): boolean {
  return c >= 48 && c <= 57;
}

const encoder = new TextEncoder();

function bytesLess(a: Uint8Array, b: Uint8Array): boolean {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return a[i] < b[i];
  return a.length < b.length;
}

/** Natural order over UTF-8 bytes: "file2" < "file10"; "a01" < "a1". */
export function naturalLess(xs: string, ys: string): boolean {
  return naturalLessBytes(encoder.encode(xs), encoder.encode(ys));
}

function compareDigits(a: Uint8Array, b: Uint8Array): number {
  let i = 0;
  while (i < a.length - 1 && a[i] === 48) i++;
  let j = 0;
  while (j < b.length - 1 && b[j] === 48) j++;
  if (a.length - i !== b.length - j) return a.length - i - (b.length - j);
  for (; i < a.length; i++, j++) if (a[i] !== b[j]) return a[i] - b[j];
  return 0;
}

function naturalLessBytes(x: Uint8Array, y: Uint8Array): boolean {
  for (;;) {
    let i = 0;
    while (i < x.length && i < y.length && x[i] === y[i] && !isDigit(x[i])) i++;
    x = x.subarray(i);
    y = y.subarray(i);
    if (x.length === 0) return y.length !== 0;
    let dx = 0;
    while (dx < x.length && isDigit(x[dx])) dx++;
    let dy = 0;
    while (dy < y.length && isDigit(y[dy])) dy++;
    if (dx === 0 || dy === 0 || dx > 19 || dy > 19) return bytesLess(x, y);
    // Runs of at most 19 digits are below 2^64, as the server reads them: compared by value,
    // which is their length once leading zeros go, then their digits.
    const byValue = compareDigits(x.subarray(0, dx), y.subarray(0, dy));
    if (byValue !== 0) return byValue < 0;
    if (dx === x.length || dy === y.length) return bytesLess(x, y);
    x = x.subarray(dx);
    y = y.subarray(dy);
  }
}

/**
 * Sorts a copy of `items` as the server does within each kind, with folders
 * before files in every order and direction (as every file manager shows them).
 * As on the server, `asc` true runs the names Z to A.
 */
export function sortItems<T extends Sortable>(items: readonly T[], by: string, asc: boolean): T[] {
  const out = items.slice();
  let less: (a: T, b: T) => boolean;
  if (by === 'size') {
    less = (a, b) => a.size < b.size;
  } else if (by === 'modified') {
    less = (a, b) => Date.parse(a.modified) < Date.parse(b.modified);
  } else if (by === 'name' || asc) {
    const lowered = new Map<T, Uint8Array>();
    for (const e of out) lowered.set(e, encoder.encode(e.name.toLowerCase()));
    less = (a, b) => naturalLessBytes(lowered.get(b)!, lowered.get(a)!);
  } else {
    return out;
  }
  const within = asc
    ? (a: T, b: T) => (less(a, b) ? -1 : less(b, a) ? 1 : 0)
    : (a: T, b: T) => (less(b, a) ? -1 : less(a, b) ? 1 : 0);
  return out.sort((a, b) => (a.isDir !== b.isDir ? (a.isDir ? -1 : 1) : within(a, b)));
}

/**
 * The folders of `items` before its files, each kind in the order it came: a listing the
 * server sorted in the order asked needs no more than this, which costs one pass where a sort
 * of a large folder costs a frame or more.
 */
export function foldersFirst<T extends Sortable>(items: readonly T[]): T[] {
  return [...items.filter((e) => e.isDir), ...items.filter((e) => !e.isDir)];
}

/** Whether the visible order of a column runs upwards (A→Z, small→big, old→new). */
export function visiblyAscending(by: string, asc: boolean): boolean {
  return by === 'size' || by === 'modified' ? asc : !asc;
}

/** The `asc` flag that gives the wanted visible direction for a column. */
export function ascFor(by: string, upwards: boolean): boolean {
  return by === 'size' || by === 'modified' ? upwards : !upwards;
}
