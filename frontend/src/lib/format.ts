const units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

/** A byte count in binary units with at most one decimal: 1536 → "1.5 KB". */
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '—';
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  const text = u === 0 || v >= 100 ? Math.round(v).toString() : (Math.round(v * 10) / 10).toString();
  return `${text} ${units[u]}`;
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

/** A modification time: relative when recent, the date otherwise (or always the full date). */
export function formatDate(iso: string, now: Date, locale: string, full: boolean): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  if (full) return d.toLocaleString(locale || undefined);
  const diff = (now.getTime() - d.getTime()) / 1000;
  if (diff >= 0 && diff < 60) return 'just now';
  if (diff >= 0 && diff < 3600) return `${Math.floor(diff / 60)} min ago`;
  if (diff >= 0 && diff < 86400) return `${Math.floor(diff / 3600)} h ago`;
  return d.toLocaleDateString(locale || undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

/** An instant as a date and a time of day in the locale's medium form; "—" when it is not one. */
export function formatInstant(iso: string, locale: string): string {
  const d = new Date(iso);
  if (!iso || Number.isNaN(d.getTime())) return '—';
  return d.toLocaleString(locale || undefined, { dateStyle: 'medium', timeStyle: 'short' });
}
