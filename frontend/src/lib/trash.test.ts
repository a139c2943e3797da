import { describe, expect, test } from 'vitest';
import { Api, ApiError } from './api';
import { entriesMadeBy, listTrash, originalFolder, parseTrash, type TrashEntry } from './trash';

const entry = (id: string, path: string, over: Partial<TrashEntry> = {}): TrashEntry => ({
  id,
  path,
  name: path.slice(path.lastIndexOf('/') + 1),
  isDir: false,
  size: 1,
  deleted: '2027-01-03T10:00:00Z',
  expires: '2027-02-02T10:00:00Z',
  ...over,
});

describe('parseTrash', () => {
  test('reads entries, totals and the limit in the order sent', () => {
    const raw = {
      items: [
        { id: 'b', path: '/docs/b.txt', name: 'b.txt', isDir: false, size: 5, deleted: 'D', expires: 'E' },
        { id: 'a', path: '/pics', name: 'pics', isDir: true, size: 0, deleted: 'D0', expires: 'E0' },
      ],
      size: 5,
      maxBytes: 1000,
    };
    expect(parseTrash(raw)).toEqual({
      items: [entry('b', '/docs/b.txt', { size: 5, deleted: 'D', expires: 'E' }), entry('a', '/pics', { isDir: true, size: 0, deleted: 'D0', expires: 'E0' })],
      size: 5,
      maxBytes: 1000,
    });
  });

  const bad: [string, unknown][] = [
    ['no id', { path: '/a' }],
    ['a relative path', { id: 'x', path: 'a' }],
    ['not an object', 'x'],
    ['null', null],
  ];
  test.each(bad)('leaves out an entry with %s', (_name, item) => {
    expect(parseTrash({ items: [item, { id: 'ok', path: '/ok' }] }).items.map((e) => e.id)).toEqual(['ok']);
  });

  test('a missing name is the last element of the path; odd totals read as 0', () => {
    const got = parseTrash({ items: [{ id: 'x', path: '/d/e.txt', size: -3 }], size: 'many', maxBytes: null });
    expect(got.items[0].name).toBe('e.txt');
    expect(got.items[0].size).toBe(0);
    expect(got.size).toBe(0);
    expect(got.maxBytes).toBe(0);
    expect(parseTrash(undefined)).toEqual({ items: [], size: 0, maxBytes: 0 });
  });
});

describe('entriesMadeBy', () => {
  // Newest first, as the server lists them.
  const after = [entry('n2', '/a.txt'), entry('n1', '/b'), entry('o2', '/a.txt'), entry('o1', '/c.txt')];
  const cases: [string, string[], string[], string[]][] = [
    ['each deleted path finds its new entry', ['o2', 'o1'], ['/a.txt', '/b'], ['n2', 'n1']],
    ['an older entry of the same path is not this delete', ['o2', 'o1', 'n2'], ['/a.txt'], []],
    ['the newest of two new entries of one path', ['o1'], ['/a.txt'], ['n2']],
    ['a path deleted for good has none', ['o2', 'o1'], ['/gone.txt'], []],
    ['nothing new at all (the trash is off)', ['n2', 'n1', 'o2', 'o1'], ['/a.txt', '/b'], []],
    ['a path named twice gives its entry once', ['o2', 'o1'], ['/a.txt', '/a.txt'], ['n2']],
    ['paths match whole, not by prefix', ['o2', 'o1'], ['/b/'], []],
  ];
  test.each(cases)('%s', (_name, before, deleted, want) => {
    expect(entriesMadeBy(new Set(before), after, deleted).map((e) => e.id)).toEqual(want);
  });
});

test.each([
  ['/docs/a.txt', '/docs'],
  ['/a.txt', '/'],
  ['/x/y/z', '/x/y'],
])('the original folder of %s is %s', (path, want) => {
  expect(originalFolder({ path })).toBe(want);
});

describe('listTrash', () => {
  const api = (res: () => Response) => new Api('', { onToken: () => {}, onExpired: () => {} }, async () => res());
  const json = { 'Content-Type': 'application/json; charset=utf-8' };
  const cases: [string, () => Response, number | null][] = [
    ['a listing', () => new Response(JSON.stringify({ items: [{ id: 'a', path: '/a' }], size: 1, maxBytes: 0 }), { headers: json }), 1],
    ['an empty listing', () => new Response('{"items":[],"size":0,"maxBytes":0}', { headers: json }), 0],
    ['no such route', () => new Response('404 Not Found', { status: 404 }), null],
    ['the page, as an unknown path answers', () => new Response('<!doctype html><html></html>', { headers: { 'Content-Type': 'text/html' } }), null],
  ];
  test.each(cases)('%s', async (_name, res, want) => {
    const got = await listTrash(api(res));
    expect(got === null ? null : got.items.length).toBe(want);
  });

  test('a refusal is not taken for a missing trash', async () => {
    await expect(listTrash(api(() => new Response('403 Forbidden', { status: 403 })))).rejects.toBeInstanceOf(ApiError);
  });
});
