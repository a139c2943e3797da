import { describe, expect, test } from 'vitest';
import { asPlainItem, hasThumbnail, iconFor, sizeText } from './entries';

describe('entries', () => {
  test.each([
    [{ isDir: true, type: '' }, 'folder'],
    [{ isDir: true, type: 'invalid_link' }, 'link'],
    [{ isDir: false, type: 'invalid_link' }, 'link'],
    [{ isDir: false, type: 'image' }, 'image'],
    [{ isDir: false, type: 'video' }, 'video'],
    [{ isDir: false, type: 'audio' }, 'audio'],
    [{ isDir: false, type: 'pdf' }, 'pdf'],
    [{ isDir: false, type: 'text' }, 'text'],
    [{ isDir: false, type: 'textImmutable' }, 'text'],
    [{ isDir: false, type: 'blob' }, 'file'],
    [{ isDir: false, type: '' }, 'file'],
  ])('icon of %j is %s', (e, want) => expect(iconFor(e)).toBe(want));

  test.each([
    [{ isDir: false, type: 'text', size: 1536 }, '1.5 KB'],
    [{ isDir: false, type: '', size: 0 }, '0 B'],
    [{ isDir: true, type: '', size: 4096 }, '—'],
    [{ isDir: false, type: 'invalid_link', size: 12 }, '—'],
  ])('size of %j is %s', (e, want) => expect(sizeText(e)).toBe(want));

  test('the public page shows an unusable link as a plain item with its size', () => {
    const link = { isDir: false, type: 'invalid_link', size: 12 };
    expect([iconFor(asPlainItem(link)), sizeText(asPlainItem(link))]).toEqual(['file', '12 B']);
    const text = { isDir: false, type: 'text', size: 3 };
    expect(asPlainItem(text)).toBe(text);
  });
});

describe('hasThumbnail', () => {
  test.each([
    [{ isDir: false, type: 'image' }, true],
    [{ isDir: false, type: 'video' }, true],
    [{ isDir: false, type: 'pdf' }, true],
    [{ isDir: false, type: 'audio' }, false],
    [{ isDir: false, type: 'text' }, false],
    [{ isDir: false, type: 'blob' }, false],
    [{ isDir: true, type: '' }, false],
    [{ isDir: false, type: 'invalid_link' }, false],
  ])('%j: %j', (e, want) => expect(hasThumbnail(e)).toBe(want));
});
