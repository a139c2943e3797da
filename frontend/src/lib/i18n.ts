// Every text the application shows, in one catalogue per language (locales/).
// A count's text has one form per plural category of its language; which one
// applies is Intl.PluralRules' choice, so no code here knows a language's rules.

import { de } from './locales/de';
import { en, type MessageKey, type PluralKey } from './locales/en';

export type { MessageKey, PluralKey };

type Forms = Partial<Record<Intl.LDMLPluralRule, string>>;
type AnyCatalogue = Record<MessageKey, string | Forms>;

// English and German come with the page; the others are fetched when chosen,
// so that the first load does not carry every language.
const loaders: Record<string, () => Promise<object>> = {
  fr: () => import('./locales/fr').then((m) => m.fr),
  es: () => import('./locales/es').then((m) => m.es),
  it: () => import('./locales/it').then((m) => m.it),
  'pt-BR': () => import('./locales/pt-BR').then((m) => m.ptBR),
  nl: () => import('./locales/nl').then((m) => m.nl),
  pl: () => import('./locales/pl').then((m) => m.pl),
  'zh-CN': () => import('./locales/zh-CN').then((m) => m.zhCN),
  ja: () => import('./locales/ja').then((m) => m.ja),
};

/** The tags of every language with a catalogue, as the settings store them. */
export const languages: readonly string[] = ['en', 'de', ...Object.keys(loaders)];

/** The catalogues at hand, under their tags; `loadLanguage` adds the others. */
export const catalogues: Record<string, Partial<AnyCatalogue>> = { en, de };

/** The tag of a catalogue for `locale`, or null: "pt_br" → "pt-BR", "zh-Hans" → "zh-CN", "de-AT" → "de". */
export function matchLanguage(locale: string): string | null {
  const parts = (locale || '').trim().replace(/_/g, '-').toLowerCase().split('-');
  const lang = parts[0];
  if (!lang) return null;
  if (lang === 'zh') {
    // Traditional script and the regions that write it get no simplified text.
    const rest = parts.slice(1);
    if (rest.includes('hant') || rest.some((p) => p === 'tw' || p === 'hk' || p === 'mo')) return null;
    return 'zh-CN';
  }
  if (lang === 'pt') return 'pt-BR';
  return languages.includes(lang) ? lang : null;
}

/** The first of the browser's preferred languages that has a catalogue; English otherwise. */
export function preferredLanguage(wanted: readonly string[]): string {
  for (const w of wanted) {
    const tag = matchLanguage(w);
    if (tag) return tag;
  }
  return 'en';
}

/** The browser's languages in its order of preference. */
export function browserLanguages(): readonly string[] {
  if (typeof navigator === 'undefined') return [];
  return navigator.languages?.length ? navigator.languages : [navigator.language];
}

let currentTag = 'en';
let current: Partial<AnyCatalogue> = en;
let plurals = new Intl.PluralRules('en');
let numbers = new Intl.NumberFormat('en');

function resolve(locale: string): string {
  return locale ? (matchLanguage(locale) ?? 'en') : preferredLanguage(browserLanguages());
}

/**
 * Picks the catalogue for a locale such as "de" or "pt_BR". An empty locale
 * takes the browser's preference; one without a catalogue, or whose catalogue
 * is not loaded yet, takes English.
 */
export function setLocale(locale: string): void {
  const tag = resolve(locale);
  currentTag = tag in catalogues ? tag : 'en';
  current = catalogues[currentTag] ?? en;
  plurals = new Intl.PluralRules(currentTag);
  numbers = new Intl.NumberFormat(currentTag);
}

/** Whether the texts of `locale` are at hand, so that `setLocale` gives them at once. */
export function languageLoaded(locale: string): boolean {
  return resolve(locale) in catalogues;
}

/** Fetches the catalogue of `locale` if need be, then picks it; English if it cannot be had. */
export async function loadLanguage(locale: string): Promise<void> {
  const tag = resolve(locale);
  const load = loaders[tag];
  if (!(tag in catalogues) && load) {
    try {
      catalogues[tag] = (await load()) as AnyCatalogue;
    } catch {
      // Offline or a stale page: the English texts stand in.
    }
  }
  setLocale(locale);
}

/** The language tag the texts, numbers and dates currently follow. */
export function currentLanguage(): string {
  return currentTag;
}

function fill(text: string, params: Record<string, string | number>, show: (v: string | number) => string): string {
  return text.replace(/\{(\w+)\}/g, (m, p: string) => (p in params ? show(params[p]) : m));
}

type Params = Record<string, string | number>;
/** A count's text needs its count, `n`, to choose its form. */
type ParamsOf<K extends MessageKey> = K extends PluralKey ? [params: Params & { n: number }] : [params?: Params];

/**
 * The text of `key` with {name} placeholders filled in. A count's text picks
 * its form by `n`, and shows its numbers in the language's digits grouping.
 */
export function t<K extends MessageKey>(key: K, ...args: ParamsOf<K>): string {
  const params: Record<string, string | number> = args[0] ?? {};
  const value: string | Forms = current[key] ?? en[key];
  if (typeof value === 'string') return fill(value, params, String);
  const n = typeof params.n === 'number' ? params.n : Number(params.n);
  const category = Number.isFinite(n) ? plurals.select(n) : 'other';
  const fallback = (en[key] as Forms).other ?? '';
  const form = value[category] ?? value.other ?? fallback;
  return fill(form, params, (v) => (typeof v === 'number' ? numbers.format(v) : v));
}
