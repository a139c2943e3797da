import { afterEach, describe, expect, it } from 'vitest';
import { catalogues, setLocale, t, type MessageKey } from './i18n';

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('catalogues', () => {
  afterEach(() => setLocale('en'));

  it('every translation keeps the placeholders of the English text', () => {
    const en = catalogues.en;
    for (const [lang, catalogue] of Object.entries(catalogues)) {
      for (const [key, text] of Object.entries(catalogue)) {
        expect(placeholders(text as string), `${lang}.${key}`).toEqual(placeholders(en[key as MessageKey] as string));
      }
    }
  });

  it.each([
    ['de', 'Anmelden'],
    ['de_DE', 'Anmelden'],
    ['DE-at', 'Anmelden'],
    ['en', 'Sign in'],
    ['fr', 'Sign in'],
    ['', 'Sign in'],
  ])('locale %j signs in with %j', (locale, text) => {
    setLocale(locale);
    expect(t('login')).toBe(text);
  });

  it('fills the placeholders it is given and leaves the others', () => {
    setLocale('de');
    expect(t('items', { dirs: 2, files: 5 })).toBe('2 Ordner, 5 Dateien');
    expect(t('deleteOne')).toBe('„{name}“ löschen? Das lässt sich nicht rückgängig machen.');
  });
});
