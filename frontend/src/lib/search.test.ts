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

// A name may hold any character JSON escapes or uses for structure. One quote
// alone is the case a reader that skips over backslashes gets wrong: it takes
// the escaped quote for the end of the string, and every later element is lost.
describe('JsonArrayStream on names with escapes and brackets', () => {
  const names = [
    'one " quote',
    '"',
    'ends in a backslash \\',
    '\\',
    'backslash then quote \\"',
    'a \\\\" b',
    'closing } brace',
    'closing ] bracket',
    '"}], {"dir":true,"path":"forged"}',
    'tab\tand newline\n',
  ];

  function answer(name: string): { hits: SearchHit[]; text: string } {
    const hits = [
      { dir: false, path: name },
      { dir: true, path: 'after' },
    ];
    return { hits, text: JSON.stringify(hits) };
  }

  test.each(names)('%j survives every cut into two chunks', (name) => {
    const { hits, text } = answer(name);
    for (let cut = 0; cut <= text.length; cut++) {
      const p = new JsonArrayStream();
      expect([...p.push(text.slice(0, cut)), ...p.push(text.slice(cut))]).toEqual(hits);
      expect(p.done).toBe(true);
    }
  });

  test.each(names)('%j survives one character at a time', (name) => {
    const { hits, text } = answer(name);
    const p = new JsonArrayStream();
    const got: unknown[] = [];
    for (const c of text) got.push(...p.push(c));
    expect(got).toEqual(hits);
    expect(p.done).toBe(true);
  });

  test('a chunk that ends inside an escape', () => {
    const text = JSON.stringify([{ dir: false, path: 'say "hi' }, { dir: true, path: 'next' }]);
    const p = new JsonArrayStream();
    // The backslash ends the first chunk; the quote it escapes begins the next.
    const first = p.push(text.slice(0, text.indexOf('\\') + 1));
    expect(first).toEqual([]);
    const rest = p.push(text.slice(text.indexOf('\\') + 1));
    expect(rest).toEqual([
      { dir: false, path: 'say "hi' },
      { dir: true, path: 'next' },
    ]);
  });

  test('a streamed answer with one quote in a name gives every hit', async () => {
    const hits = [
      { dir: false, path: 'a"b.txt' },
      { dir: false, path: 'c.txt' },
      { dir: true, path: 'd' },
    ];
    const bytes = new TextEncoder().encode(JSON.stringify(hits));
    const chunks = [];
    for (let i = 0; i < bytes.length; i += 5) chunks.push(bytes.slice(i, i + 5));
    const got: SearchHit[] = [];
    expect(await readHits(streamOf(chunks), (h) => got.push(...h))).toBe(3);
    expect(got).toEqual(hits);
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
