import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { catalogues, currentLanguage, languages, loadLanguage, matchLanguage, preferredLanguage, setLocale, t, type MessageKey } from './i18n';
import { locales } from './settings';

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
beforeAll(async () => {
  for (const lang of languages) await loadLanguage(lang);
  setLocale('en');
});

const englishForms = (key: MessageKey): Record<string, string> | string => catalogues.en[key] as Record<string, string> | string;

describe('catalogues', () => {
  afterEach(() => setLocale('en'));

  it.each(languages)('%s has every key, and a count has exactly its language’s plural forms', (lang) => {
    const catalogue = catalogues[lang];
    const categories = [...new Intl.PluralRules(lang).resolvedOptions().pluralCategories].sort();
    for (const key of Object.keys(catalogues.en) as MessageKey[]) {
      const want = englishForms(key);
      const got = catalogue[key] as Record<string, string> | string | undefined;
      expect(got, `${lang}.${key}`).toBeDefined();
      if (typeof want === 'string') {
        expect(typeof got, `${lang}.${key}`).toBe('string');
        expect(placeholders(got as string), `${lang}.${key}`).toEqual(placeholders(want));
        continue;
      }
      expect(Object.keys(got as object).sort(), `${lang}.${key}`).toEqual(categories);
      for (const [form, text] of Object.entries(got as Record<string, string>)) {
        expect(placeholders(text), `${lang}.${key}.${form}`).toEqual(placeholders(want.other));
      }
    }
    expect(Object.keys(catalogue).sort()).toEqual(Object.keys(catalogues.en).sort());
  });

  it('offers every catalogue in the language setting, and nothing else', () => {
    expect(locales.map((l) => l.code).sort()).toEqual([...languages].sort());
    expect(Object.keys(catalogues).sort()).toEqual([...languages].sort());
  });

  it.each([
    ['de', 'Anmelden'],
    ['de_DE', 'Anmelden'],
    ['DE-at', 'Anmelden'],
    ['en', 'Sign in'],
    ['fr', 'Se connecter'],
    ['pt_BR', 'Entrar'],
    ['sv', 'Sign in'],
    ['en_US', 'Sign in'],
  ])('locale %j signs in with %j', (locale, text) => {
    setLocale(locale);
    expect(t('login')).toBe(text);
  });

  it('fills the placeholders it is given and leaves the others', () => {
    setLocale('de');
    expect(t('items', { dirs: t('folderCount', { n: 2 }), files: t('fileCount', { n: 5 }) })).toBe('2 Ordner, 5 Dateien');
    expect(t('deleteOne')).toBe('„{name}“ löschen? Das lässt sich nicht rückgängig machen.');
  });
});

describe('plurals', () => {
  afterEach(() => setLocale('en'));

  it.each([
    ['en', 'fileCount', 1, '1 file'],
    ['en', 'fileCount', 0, '0 files'],
    ['en', 'fileCount', 7, '7 files'],
    ['en', 'folderCount', 1, '1 folder'],
    ['en', 'fileCount', 12345, '12,345 files'],
    ['de', 'fileCount', 1, '1 Datei'],
    ['de', 'fileCount', 2, '2 Dateien'],
    ['de', 'fileCount', 12345, '12.345 Dateien'],
    ['de', 'tasksRunning', 1, '1 läuft'],
    ['de', 'tasksRunning', 3, '3 laufen'],
    ['fr', 'fileCount', 0, '0 fichier'],
    ['fr', 'fileCount', 1, '1 fichier'],
    ['fr', 'fileCount', 2, '2 fichiers'],
    ['fr', 'fileCount', 1000000, '1 000 000 de fichiers'],
    ['es', 'folderCount', 1, '1 carpeta'],
    ['es', 'folderCount', 3, '3 carpetas'],
    ['pt-BR', 'fileCount', 1, '1 arquivo'],
    ['pt-BR', 'fileCount', 0, '0 arquivo'],
    ['it', 'fileCount', 4, '4 file'],
    ['nl', 'folderCount', 2, '2 mappen'],
    ['pl', 'fileCount', 1, '1 plik'],
    ['pl', 'fileCount', 2, '2 pliki'],
    ['pl', 'fileCount', 4, '4 pliki'],
    ['pl', 'fileCount', 5, '5 plików'],
    ['pl', 'fileCount', 12, '12 plików'],
    ['pl', 'fileCount', 22, '22 pliki'],
    ['pl', 'fileCount', 25, '25 plików'],
    ['pl', 'fileCount', 0, '0 plików'],
    ['pl', 'fileCount', 1.5, '1,5 pliku'],
    ['ja', 'fileCount', 1, 'ファイル 1 個'],
    ['zh-CN', 'fileCount', 3, '3 个文件'],
  ] as const)('%s %s with %d is %j', (lang, key, n, want) => {
    setLocale(lang);
    expect(t(key, { n }).replace(/\u202f|\u00a0/g, ' ')).toBe(want);
  });

  it('chooses the form by the count n, not by the other numbers it shows', () => {
    setLocale('en');
    expect(t('taskEntriesOf', { done: '3', n: 1 })).toBe('3 of 1 item');
    expect(t('taskEntriesOf', { done: '3', n: 9 })).toBe('3 of 9 items');
  });
});

describe('language choice', () => {
  afterEach(() => setLocale('en'));

  it.each([
    ['pt-BR', 'pt-BR'],
    ['pt', 'pt-BR'],
    ['pt_PT', 'pt-BR'],
    ['zh-CN', 'zh-CN'],
    ['zh-Hans', 'zh-CN'],
    ['zh-Hans-SG', 'zh-CN'],
    ['zh', 'zh-CN'],
    ['zh-TW', null],
    ['zh-Hant', null],
    ['ja-JP', 'ja'],
    ['nl-BE', 'nl'],
    ['PL', 'pl'],
    ['sv-SE', null],
    ['', null],
  ])('%j matches %j', (locale, want) => expect(matchLanguage(locale)).toBe(want));

  it.each([
    [['sv-SE', 'fr-CA', 'en'], 'fr'],
    [['zh-TW', 'zh-Hans'], 'zh-CN'],
    [['en-GB', 'de'], 'en'],
    [['sv', 'no'], 'en'],
    [[], 'en'],
  ])('browser languages %j pick %j', (wanted, want) => expect(preferredLanguage(wanted)).toBe(want));

  it('follows the browser when no language is set, and the setting when one is', () => {
    vi.stubGlobal('navigator', { languages: ['sv-SE', 'pl-PL', 'en'], language: 'sv-SE' });
    try {
      setLocale('');
      expect(currentLanguage()).toBe('pl');
      setLocale('en');
      expect(currentLanguage()).toBe('en');
    } finally {
      vi.unstubAllGlobals();
    }
    setLocale('ja');
    expect(currentLanguage()).toBe('ja');
    expect(t('login')).toBe('ログイン');
  });
});

describe('loading a language', () => {
  afterEach(() => setLocale('en'));

  it('has English and German at once, fetches the others, and falls back to English meanwhile', async () => {
    // A new instance of the module, as a page starts with.
    vi.resetModules();
    const { catalogues: fresh, languageLoaded: loaded, loadLanguage: load, setLocale: set, t: text } = await import('./i18n');
    expect(loaded('de')).toBe(true);
    expect(loaded('ja')).toBe(false);
    set('ja');
    expect(text('login')).toBe('Sign in');
    await load('ja');
    expect(text('login')).toBe('ログイン');
    expect(Object.keys(fresh)).toContain('ja');
  });
});
