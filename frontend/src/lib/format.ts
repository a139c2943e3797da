// Sizes, counts and times in the current language's own way of writing them.

import { currentLanguage } from './i18n';

const units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

// A listing formats thousands of sizes and dates: one formatter per language and kind.
const formatters = new Map<string, Intl.NumberFormat | Intl.RelativeTimeFormat>();

function numberFormat(lang: string, digits: number | null): Intl.NumberFormat {
  const key = `n:${lang}:${digits}`;
  let f = formatters.get(key) as Intl.NumberFormat | undefined;
  if (!f) {
    f = new Intl.NumberFormat(lang, digits === null ? {} : { maximumFractionDigits: digits, useGrouping: false });
    formatters.set(key, f);
  }
  return f;
}

function relativeFormat(lang: string, numeric: 'auto' | 'always', style: 'short' | 'long'): Intl.RelativeTimeFormat {
  const key = `r:${lang}:${numeric}:${style}`;
  let f = formatters.get(key) as Intl.RelativeTimeFormat | undefined;
  if (!f) {
    f = new Intl.RelativeTimeFormat(lang, { numeric, style });
    formatters.set(key, f);
  }
  return f;
}

/** `locale` when Intl takes it ("de", "pt-BR"); the texts' language when it is empty or malformed ("pt_BR"). */
function intlTag(locale: string): string {
  if (!locale) return currentLanguage();
  try {
    return Intl.getCanonicalLocales(locale)[0] ?? currentLanguage();
  } catch {
    return currentLanguage();
  }
}

/** A byte count in binary units with at most one decimal: 1536 → "1.5 KB" ("1,5 KB" in German). */
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '—';
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  const digits = u === 0 || v >= 100 ? 0 : 1;
  const text = numberFormat(currentLanguage(), digits).format(v);
  return `${text} ${units[u]}`;
}

/** A whole count with the language's grouping: 12345 → "12,345" ("12.345" in German). */
export function formatCount(n: number): string {
  return numberFormat(currentLanguage(), null).format(n);
}

/** Seconds as "1:05:09", "4:09" or "0:07"; unknown as "—". */
export function formatDuration(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return '—';
  const s = Math.round(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = (s % 60).toString().padStart(2, '0');
  return h > 0 ? `${h}:${m.toString().padStart(2, '0')}:${sec}` : `${m}:${sec}`;
}

/** "in 3 hours", "dans 3 heures": an amount of a unit ahead, in the current language. */
export function formatIn(amount: number, unit: Intl.RelativeTimeFormatUnit): string {
  return relativeFormat(currentLanguage(), 'always', 'long').format(amount, unit);
}

/**
 * A modification time: relative when recent ("5 min. ago", "vor 5 Min."), the
 * date otherwise, or always the full date. `locale` empty follows the texts' language.
 */
export function formatDate(iso: string, now: Date, locale: string, full: boolean): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const lang = intlTag(locale);
  if (full) return d.toLocaleString(lang);
  const diff = (now.getTime() - d.getTime()) / 1000;
  const relative = relativeFormat(lang, 'auto', 'short');
  if (diff >= 0 && diff < 60) return relative.format(0, 'second');
  if (diff >= 0 && diff < 3600) return relative.format(-Math.floor(diff / 60), 'minute');
  if (diff >= 0 && diff < 86400) return relative.format(-Math.floor(diff / 3600), 'hour');
  return d.toLocaleDateString(lang, { year: 'numeric', month: 'short', day: 'numeric' });
}

/** An instant as a date and a time of day in the locale's medium form; "—" when it is not one. */
export function formatInstant(iso: string, locale: string): string {
  const d = new Date(iso);
  if (!iso || Number.isNaN(d.getTime())) return '—';
  return d.toLocaleString(intlTag(locale), { dateStyle: 'medium', timeStyle: 'short' });
}
