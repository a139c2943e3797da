import { describe, expect, it, test } from 'vitest';
import { formatDate, formatDuration, formatInstant, formatSize } from './format';

describe('format', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [10 * 1024 * 1024, '10 MB'],
    [150.4 * 1024 * 1024 * 1024, '150 GB'],
    [-1, '—'],
  ])('size %d is %j', (n, want) => expect(formatSize(n)).toBe(want));

  it.each([
    [7, '0:07'],
    [249, '4:09'],
    [3909, '1:05:09'],
    [Infinity, '—'],
  ])('duration %d is %j', (n, want) => expect(formatDuration(n)).toBe(want));

  it('shows recent times relatively and old ones as dates', () => {
    const now = new Date('2024-05-10T12:00:00Z');
    expect(formatDate('2024-05-10T11:59:30Z', now, 'en', false)).toBe('just now');
    expect(formatDate('2024-05-10T11:15:00Z', now, 'en', false)).toBe('45 min ago');
    expect(formatDate('2024-05-10T07:00:00Z', now, 'en', false)).toBe('5 h ago');
    expect(formatDate('2023-01-02T00:00:00Z', now, 'en', false)).toMatch(/2023/);
    expect(formatDate('not a date', now, 'en', false)).toBe('');
  });
});

describe('formatInstant', () => {
  test.each([
    ['2027-01-03T10:00:00Z', 'en', /Jan 3, 2027/],
    ['2027-01-03T10:00:00Z', 'de', /03\.01\.2027/],
    ['', 'en', /^—$/],
    ['soon', 'en', /^—$/],
  ])('%s in %s', (iso, locale, want) => {
    expect(formatInstant(iso, locale)).toMatch(want);
  });
});
