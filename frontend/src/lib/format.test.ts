import { afterEach, beforeAll, describe, expect, it, test } from 'vitest';
import { formatCount, formatDate, formatDuration, formatIn, formatInstant, formatSize } from './format';
import { languages, loadLanguage, setLocale } from './i18n';

beforeAll(async () => {
  for (const lang of languages) await loadLanguage(lang);
});

describe('format', () => {
  afterEach(() => setLocale('en'));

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

  const now = new Date('2024-05-10T12:00:00Z');
  const nbsp = (x: string) => x.replace(/\u202f|\u00a0/g, ' ');

  it.each([
    ['2024-05-10T11:59:30Z', 'en', 'now'],
    ['2024-05-10T11:15:00Z', 'en', '45 min. ago'],
    ['2024-05-10T07:00:00Z', 'en', '5 hr. ago'],
    ['2024-05-10T11:15:00Z', 'de', 'vor 45 Min.'],
    ['2024-05-10T07:00:00Z', 'de', 'vor 5 Std.'],
    ['2024-05-10T11:59:30Z', 'de', 'jetzt'],
    ['2024-05-10T11:15:00Z', 'fr', 'il y a 45 min'],
    ['2024-05-10T11:15:00Z', 'pl', '45 min temu'],
    ['2024-05-10T07:00:00Z', 'ja', '5 時間前'],
    ['2023-01-02T00:00:00Z', 'en', 'Jan 2, 2023'],
    ['2023-01-02T00:00:00Z', 'de', '2. Jan. 2023'],
    ['not a date', 'en', ''],
  ])('%s is %j in %s', (iso, lang, want) => {
    setLocale(lang);
    expect(nbsp(formatDate(iso, now, '', false))).toBe(want);
  });

  it.each([
    ['en', 1536, '1.5 KB'],
    ['de', 1536, '1,5 KB'],
    ['fr', 1536, '1,5 KB'],
    ['de', 1023, '1023 B'],
    ['en', 12345, '12,345'],
    ['de', 12345, '12.345'],
  ] as const)('%s writes %d as %j', (lang, n, want) => {
    setLocale(lang);
    expect(nbsp(n === 12345 ? formatCount(n) : formatSize(n))).toBe(want);
  });

  it.each([
    ['en', 3, 'hour', 'in 3 hours'],
    ['en', 1, 'hour', 'in 1 hour'],
    ['de', 1, 'day', 'in 1 Tag'],
    ['pl', 5, 'minute', 'za 5 minut'],
  ] as const)('%s: %d %s ahead is %j', (lang, n, unit, want) => {
    setLocale(lang);
    expect(formatIn(n, unit)).toBe(want);
  });
});

describe('formatInstant', () => {
  test.each([
    ['2027-01-03T10:00:00Z', 'en', /Jan 3, 2027/],
    ['2027-01-03T10:00:00Z', 'de', /03\.01\.2027/],
    ['2027-01-03T10:00:00Z', 'de_DE', /Jan 3, 2027/],
    ['', 'en', /^—$/],
    ['soon', 'en', /^—$/],
  ])('%s in %s', (iso, locale, want) => {
    expect(formatInstant(iso, locale)).toMatch(want);
  });
});
