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

const decoder = new TextDecoder();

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
    const nx = BigInt(decoder.decode(x.subarray(0, dx)));
    const ny = BigInt(decoder.decode(y.subarray(0, dy)));
    const max = 18446744073709551615n;
    if (nx > max || ny > max) return bytesLess(x, y);
    if (nx !== ny) return nx < ny;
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

/** Whether the visible order of a column runs upwards (A→Z, small→big, old→new). */
export function visiblyAscending(by: string, asc: boolean): boolean {
  return by === 'size' || by === 'modified' ? asc : !asc;
}

/** The `asc` flag that gives the wanted visible direction for a column. */
export function ascFor(by: string, upwards: boolean): boolean {
  return by === 'size' || by === 'modified' ? upwards : !upwards;
}
