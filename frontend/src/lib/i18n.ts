// Every text the application shows, in one catalogue per language (locales/).

import { de } from './locales/de';
import { en, type Catalogue, type MessageKey } from './locales/en';

export type { MessageKey };

export const catalogues: Record<string, Partial<Catalogue>> = { en, de };

let current: Partial<Catalogue> = en;

/** Picks the catalogue for a locale such as "de" or "de_DE"; English otherwise. */
export function setLocale(locale: string): void {
  const lang = (locale || '').toLowerCase().split(/[-_]/)[0];
  current = catalogues[lang] ?? en;
}

/** The text of `key` with {name} placeholders filled in. */
export function t(key: MessageKey, params: Record<string, string | number> = {}): string {
  const text = current[key] ?? en[key];
  return text.replace(/\{(\w+)\}/g, (m, p: string) => (p in params ? String(params[p]) : m));
}
