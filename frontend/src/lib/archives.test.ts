import { describe, expect, test } from 'vitest';
import { archiveEnding, isArchiveName, suggestedArchiveName, withArchiveEnding } from './archives';
import { parseVersions } from './versions';

describe('isArchiveName', () => {
  const cases: [string, boolean][] = [
    ['a.zip', true],
    ['A.ZIP', true],
    ['a.tar', true],
    ['a.tar.gz', true],
    ['a.tgz', true],
    ['a.tar.bz2', true],
    ['a.tar.xz', true],
    ['a.tar.zst', true],
    ['a.7z', true],
    ['a.gz', false],
    ['a.zip.txt', false],
    ['zip', false],
    ['.zip', false],
    ['notes.txt', false],
    ['a.rar', false],
  ];
  test.each(cases)('%s → %s', (name, want) => {
    expect(isArchiveName(name)).toBe(want);
  });
});

describe('archive names', () => {
  test.each([
    ['zip', '.zip'],
    ['targz', '.tar.gz'],
    ['tarxz', '.tar.xz'],
    ['unknown', '.zip'],
  ])('%s ends in %s', (algo, want) => {
    expect(archiveEnding(algo)).toBe(want);
  });

  const suggestions: [string[], string, string, string][] = [
    [['photos'], 'docs', 'zip', 'photos.zip'],
    [['a.txt', 'b.txt'], 'docs', 'targz', 'docs.tar.gz'],
    [['a.txt', 'b.txt'], '', 'tar', 'archive.tar'],
  ];
  test.each(suggestions)('%j in %j as %s → %s', (names, folder, algo, want) => {
    expect(suggestedArchiveName(names, folder, algo)).toBe(want);
  });

  const typed: [string, string, string][] = [
    ['backup', 'zip', 'backup.zip'],
    ['backup.zip', 'zip', 'backup.zip'],
    ['Backup.ZIP', 'zip', 'Backup.ZIP'],
    ['backup.tar', 'targz', 'backup.tar.gz'],
    ['backup.tar.gz', 'targz', 'backup.tar.gz'],
    ['backup.tar.gz', 'zip', 'backup.zip'],
    ['backup.zip', 'tarxz', 'backup.tar.xz'],
    ['.zip', 'tar', '.zip.tar'],
    ['notes.txt', 'tar', 'notes.txt.tar'],
  ];
  test.each(typed)('typed %s as %s → %s', (name, algo, want) => {
    expect(withArchiveEnding(name, algo)).toBe(want);
  });
});

describe('parseVersions', () => {
  test('keeps versions in the order sent and drops what is not one', () => {
    const raw = {
      items: [
        { id: 'v2', size: 10, modified: '2027-01-03T10:00:00Z' },
        { id: '', size: 1, modified: 'x' },
        { size: 1 },
        null,
        { id: 'v1', size: -1 },
      ],
    };
    expect(parseVersions(raw)).toEqual([
      { id: 'v2', size: 10, modified: '2027-01-03T10:00:00Z' },
      { id: 'v1', size: 0, modified: '' },
    ]);
  });

  test.each([[null], [{}], [{ items: 'x' }], ['items']])('no versions in %j', (raw) => {
    expect(parseVersions(raw)).toEqual([]);
  });
});
