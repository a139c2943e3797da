import { describe, expect, it } from 'vitest';
import { encodeMetadata, fingerprint, parallelPieces, pieces, retryable, tusThreshold, useTus } from './tus';

describe('tus', () => {
  it('sends only large files in chunks, and only when the server offers it', () => {
    const cases: [size: number, chunk: number, want: boolean][] = [
      [tusThreshold, 50 << 20, true],
      [tusThreshold - 1, 50 << 20, false],
      [10 * tusThreshold, 0, false],
    ];
    for (const [size, chunk, want] of cases) expect(useTus(size, chunk), `${size} ${chunk}`).toBe(want);
  });

  it('remembers an upload per file and destination', () => {
    const f = { name: 'a.bin', size: 10, lastModified: 5 };
    const keys = new Set([
      fingerprint(f, '/x/a.bin'),
      fingerprint(f, '/y/a.bin'),
      fingerprint({ ...f, size: 11 }, '/x/a.bin'),
      fingerprint({ ...f, lastModified: 6 }, '/x/a.bin'),
    ]);
    expect(keys.size).toBe(4);
    expect(fingerprint(f, '/x/a.bin')).toBe(fingerprint({ ...f }, '/x/a.bin'));
  });

  it('encodes metadata values as UTF-8 Base64', () => {
    expect(encodeMetadata({ filename: 'ä b.txt', override: 'true' })).toBe('filename w6QgYi50eHQ=,override dHJ1ZQ==');
  });

  it('retries the network, the server and races, never a refusal', () => {
    const cases: [number, boolean][] = [
      [0, true],
      [500, true],
      [503, true],
      [409, true],
      [423, true],
      [403, false],
      [404, false],
      [413, false],
      [460, false],
    ];
    for (const [status, want] of cases) expect(retryable(status), `${status}`).toBe(want);
  });

  it('splits only files of several chunks a piece, into ranges that cover the file once', () => {
    const MiB = 1 << 20;
    expect(pieces(10 * MiB, 4 * MiB)).toEqual([[0, 10 * MiB]]);
    expect(pieces(100, 0)).toEqual([[0, 100]]);
    const size = 60 * MiB + 1;
    const got = pieces(size, 4 * MiB);
    expect(got.length).toBe(parallelPieces);
    expect(got[0][0]).toBe(0);
    expect(got[got.length - 1][1]).toBe(size);
    for (let i = 1; i < got.length; i++) expect(got[i][0]).toBe(got[i - 1][1]);
  });
});
