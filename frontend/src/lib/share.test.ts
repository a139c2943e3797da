import { describe, expect, test } from 'vitest';
import {
  editShareBody,
  expiryText,
  lifetimeSeconds,
  parseShareRoute,
  passwordHeader,
  publicDownloadUrl,
  publicInfoUrl,
  publicPreviewUrl,
  publicViewer,
  remaining,
  shareBody,
  sharePageUrl,
  shareRouteUrl,
} from './share';

describe('shareBody', () => {
  test.each([
    ['', 'hours', '', { ok: true, body: {} }],
    ['  ', 'days', 'pw', { ok: true, body: { password: 'pw' } }],
    ['2', 'minutes', '', { ok: true, body: { expires: '2', unit: 'minutes' } }],
    [' 7 ', 'days', 'x y', { ok: true, body: { password: 'x y', expires: '7', unit: 'days' } }],
    ['0', 'hours', '', { ok: false, reason: 'notPositive' }],
    ['-1', 'hours', '', { ok: false, reason: 'notNumber' }],
    ['1.5', 'hours', '', { ok: false, reason: 'notNumber' }],
    ['1e3', 'hours', '', { ok: false, reason: 'notNumber' }],
    ['99999999999999999999', 'hours', '', { ok: false, reason: 'notPositive' }],
  ] as const)('%j %s %j', (amount, unit, password, want) => {
    expect(shareBody(amount, unit, password)).toEqual(want);
  });
});

describe('editShareBody', () => {
  const untouched = { amount: '3', unit: 'days', expiryChanged: false, password: 'keep', newPassword: 'typed' } as const;
  test.each([
    ['nothing changed', {}, { ok: true, body: {} }],
    ['a new lifetime', { expiryChanged: true, amount: ' 2 ', unit: 'minutes' }, { ok: true, body: { expires: '2', unit: 'minutes' } }],
    ['the lifetime emptied', { expiryChanged: true, amount: '' }, { ok: true, body: { expires: '' } }],
    ['a lifetime of zero', { expiryChanged: true, amount: '0' }, { ok: false, reason: 'notPositive' }],
    ['a lifetime not a number', { expiryChanged: true, amount: 'soon' }, { ok: false, reason: 'notNumber' }],
    ['a bad lifetime left alone', { amount: 'soon' }, { ok: true, body: {} }],
    ['a new password', { password: 'set', newPassword: 'p w' }, { ok: true, body: { password: 'p w' } }],
    ['a new password left empty', { password: 'set', newPassword: '' }, { ok: false, reason: 'noPassword' }],
    ['the password taken away', { password: 'remove' }, { ok: true, body: { password: '' } }],
    [
      'both',
      { expiryChanged: true, amount: '1', unit: 'hours', password: 'remove' },
      { ok: true, body: { expires: '1', unit: 'hours', password: '' } },
    ],
  ] as const)('%s', (_name, change, want) => {
    expect(editShareBody({ ...untouched, ...change })).toEqual(want);
  });
});

describe('expiry units', () => {
  test.each([
    [2, 'minutes', 120],
    [2, 'hours', 7200],
    [1, 'days', 86400],
    [5, 'seconds', 5],
  ] as const)('%d %s', (n, unit, want) => expect(lifetimeSeconds(n, unit)).toBe(want));

  test.each([
    [0, 1_000_000_000, null],
    [1_000 + 3 * 86400 + 5, 1_000_000, { amount: 3, unit: 'days' }],
    [1_000 + 7200, 1_000_000, { amount: 2, unit: 'hours' }],
    [1_000 + 59, 1_000_000, { amount: 59, unit: 'seconds' }],
    [1_000 + 61, 1_000_999, { amount: 1, unit: 'minutes' }],
    [900, 1_000_000, { amount: 0, unit: 'seconds' }],
  ] as const)('remaining(%d) at %d ms', (expire, now, want) => expect(remaining(expire, now)).toEqual(want));

  test.each([
    [0, 1_000_000, 'never expires'],
    [900, 1_000_000, 'expired'],
    [1_000 + 7200, 1_000_000, 'expires in 2 hours'],
  ] as const)('expiryText(%d) at %d ms', (expire, now, want) => expect(expiryText(expire, now).toLowerCase()).toContain(want));
});

describe('share addresses', () => {
  test('page address and its parsing round-trip below a base URL', () => {
    expect(sharePageUrl('http://h:1', '/fm', 'aB-_9xyz')).toBe('http://h:1/fm/share/aB-_9xyz');
    const route = { hash: 'aB-_9xyz', path: '/a dir/b#c' };
    const url = shareRouteUrl('/fm', route, true);
    expect(url).toBe('/fm/share/aB-_9xyz/a%20dir/b%23c/');
    expect(parseShareRoute('/fm', url)).toEqual(route);
    expect(shareRouteUrl('/fm', { hash: 'h', path: '/' }, true)).toBe('/fm/share/h');
  });

  test.each([
    ['/fm/share/abc', { hash: 'abc', path: '/' }],
    ['/fm/share/abc/', { hash: 'abc', path: '/' }],
    ['/fm/share/abc/x/../../..', { hash: 'abc', path: '/' }],
    ['/fm/share/abc/%E2%82%AC', { hash: 'abc', path: '/€' }],
    ['/fm/share/', null],
    ['/fm/shares', null],
    ['/share/abc', null],
    ['/fm/share/abc/%zz', null],
  ])('parse %s', (path, want) => expect(parseShareRoute('/fm', path)).toEqual(want));

  test('public calls carry the token, downloads their archive and selection', () => {
    const r = { hash: 'h1', path: '/sub dir' };
    expect(publicInfoUrl('/fm', r)).toBe('/fm/api/public/share/h1/sub%20dir');
    expect(publicInfoUrl('/fm', { hash: 'h1', path: '/' }, 't+/=')).toBe('/fm/api/public/share/h1?token=t%2B%2F%3D');
    expect(publicDownloadUrl('', r, { token: 'tok', algo: 'zip', files: ['a,b', 'c d'] })).toBe(
      '/api/public/dl/h1/sub%20dir?token=tok&algo=zip&files=a%252Cb,c%2520d',
    );
    expect(publicDownloadUrl('', { hash: 'h1', path: '/f.txt' }, { inline: true })).toBe('/api/public/dl/h1/f.txt?inline=true');
  });

  test.each<[string, Parameters<typeof publicPreviewUrl>, string]>([
    ['a shared file', ['', { hash: 'h1', path: '/' }, 'big'], '/api/public/preview/big/h1'],
    ['below a folder, with token and time', ['/fm', { hash: 'h1', path: '/a b/c.jpg' }, 'thumb', { token: 't k', modified: '2024-01-01T00:00:00Z' }],
      '/fm/api/public/preview/thumb/h1/a%20b/c.jpg?token=t+k&k=2024-01-01T00%3A00%3A00Z'],
    ['a hash that needs encoding', ['', { hash: 'a/b', path: '/x.png' }, 'large'], '/api/public/preview/large/a%2Fb/x.png'],
  ])('the preview of %s', (_n, args, want) => expect(publicPreviewUrl(...args)).toBe(want));

  test.each<[string, boolean, string, string | null]>([
    ['a.jpg', false, 'image', 'image'],
    ['doc.pdf', false, 'pdf', 'pdf'],
    ['song.mp3', false, 'audio', 'audio'],
    ['clip.mp4', false, 'video', 'video'],
    ['README.md', false, 'text', 'markdown'],
    ['notes.MARKDOWN', false, 'textImmutable', 'markdown'],
    ['notes.txt', false, 'text', null],
    ['data.bin', false, 'blob', null],
    ['photos.jpg', true, '', null],
  ])('%s (folder %s, %s) shows as %s', (name, isDir, type, want) => expect(publicViewer({ name, isDir, type })).toBe(want));

  test('the password header survives what the server decodes', () => {
    for (const pw of ['plain', 'a+b c', 'ü%20&=', '']) {
      const decoded = decodeURIComponent(passwordHeader(pw).replace(/\+/g, ' '));
      expect(decoded).toBe(pw);
    }
  });
});
