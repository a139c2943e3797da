import { describe, expect, test } from 'vitest';
import { buildQuery, JsonArrayStream, readHits, type SearchHit } from './search';

describe('buildQuery', () => {
  test.each([
    ['report', {}, 'report'],
    ['  report 2023 ', { types: ['image'] }, 'type:image report 2023'],
    ['holiday', { types: ['image', 'video'], caseSensitive: true }, 'type:image type:video case:sensitive holiday'],
    ['type:pdf x', { types: ['pdf'] }, 'type:pdf x'],
    ['case:insensitive Report', { caseSensitive: true }, 'case:sensitive Report'],
    ['case:sensitive Report', {}, 'Report'],
    ['"two words"', {}, '"two words"'],
    ['', { types: ['audio'] }, 'type:audio'],
    ['', {}, ''],
  ] as const)('%j %j', (text, opts, want) => expect(buildQuery(text, opts)).toBe(want));
});

describe('JsonArrayStream', () => {
  const sample = [
    { dir: true, path: 'a' },
    { dir: false, path: 'a/b "quoted" \\ ] } , [ {' },
    { dir: false, path: 'ünï/€' },
    { dir: false, path: 'x', extra: [1, { y: [2] }] },
  ];
  const text = JSON.stringify(sample, null, 1);

  test('every way of cutting the text gives the same elements', () => {
    for (let cut = 0; cut <= text.length; cut++) {
      const p = new JsonArrayStream();
      const first = p.push(text.slice(0, cut));
      const rest = p.push(text.slice(cut));
      expect([...first, ...rest]).toEqual(sample);
      expect(p.done).toBe(true);
    }
  });

  test('one character at a time', () => {
    const p = new JsonArrayStream();
    const got: unknown[] = [];
    const counts: number[] = [];
    for (const c of text) {
      got.push(...p.push(c));
      counts.push(got.length);
    }
    expect(got).toEqual(sample);
    // The first element is out before the text of the second has arrived.
    const secondStart = text.indexOf('{', text.indexOf('}'));
    expect(counts[secondStart - 1]).toBe(1);
  });

  test.each([['[]'], [' [ ] '], ['[\n]']])('empty array %j', (t) => {
    const p = new JsonArrayStream();
    expect(p.push(t)).toEqual([]);
    expect(p.done).toBe(true);
  });

  test('primitive elements', () => {
    const p = new JsonArrayStream();
    expect([...p.push('[1, "a,b", tr'), ...p.push('ue, null]')]).toEqual([1, 'a,b', true, null]);
  });

  test.each([['{"dir":true}'], ['[1,,2]'], ['[1] x'], ['404 page not found'], ['[{"a":1}}']])('refuses %j', (t) => {
    expect(() => new JsonArrayStream().push(t)).toThrow(SyntaxError);
  });
});

function streamOf(chunks: Uint8Array[]): ReadableStream<Uint8Array> {
  return new ReadableStream({
    start(c) {
      for (const ch of chunks) c.enqueue(ch);
      c.close();
    },
  });
}

describe('readHits', () => {
  test('batches arrive per chunk, a character split across chunks included', async () => {
    const bytes = new TextEncoder().encode('[{"dir":false,"path":"é.txt"},{"dir":true,"path":"d"}]');
    const split = bytes.indexOf(0xc3) + 1; // inside the two bytes of "é"
    const batches: SearchHit[][] = [];
    const n = await readHits(streamOf([bytes.slice(0, split), bytes.slice(split, 40), bytes.slice(40)]), (h) => batches.push(h));
    expect(n).toBe(2);
    expect(batches.flat()).toEqual([
      { dir: false, path: 'é.txt' },
      { dir: true, path: 'd' },
    ]);
  });

  test('an answer cut short is an error', async () => {
    const bytes = new TextEncoder().encode('[{"dir":false,"path":"a"},{"dir"');
    const got: SearchHit[] = [];
    await expect(readHits(streamOf([bytes]), (h) => got.push(...h))).rejects.toThrow(SyntaxError);
    expect(got).toEqual([{ dir: false, path: 'a' }]);
  });
});
