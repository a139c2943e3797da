// Every text the application shows, in one catalogue per language (locales/).
// A count's text has one form per plural category of its language; which one
// applies is Intl.PluralRules' choice, so no code here knows a language's rules.

import { de } from './locales/de';
import { en, type Catalogue, type MessageKey, type PluralKey } from './locales/en';
import { es } from './locales/es';
import { fr } from './locales/fr';
import { it } from './locales/it';
import { ja } from './locales/ja';
import { nl } from './locales/nl';
import { pl } from './locales/pl';
import { ptBR } from './locales/pt-BR';
import { zhCN } from './locales/zh-CN';

export type { MessageKey, PluralKey };

type Forms = Partial<Record<Intl.LDMLPluralRule, string>>;
type AnyCatalogue = Record<MessageKey, string | Forms>;

/** The catalogues under the language tags the settings store. */
export const catalogues: Record<string, Partial<AnyCatalogue>> = {
  en,
  de,
  fr,
  es,
  it,
  'pt-BR': ptBR,
  nl,
  pl,
  'zh-CN': zhCN,
  ja,
};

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
  return lang in catalogues ? lang : null;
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

/**
 * Picks the catalogue for a locale such as "de" or "pt_BR". An empty locale
 * takes the browser's preference; one without a catalogue takes English.
 */
export function setLocale(locale: string): void {
  currentTag = locale ? (matchLanguage(locale) ?? 'en') : preferredLanguage(browserLanguages());
  current = catalogues[currentTag] ?? en;
  plurals = new Intl.PluralRules(currentTag);
  numbers = new Intl.NumberFormat(currentTag);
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
