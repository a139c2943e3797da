// Share links: their record, the lifetime a user picks, and the addresses of
// the public page and its downloads.

import { formatIn } from './format';
import { t } from './i18n';
import { cleanPath, encodeFilesParam, encodePath } from './paths';

export interface ShareLink {
  hash: string;
  path: string;
  userID: number;
  /** Unix seconds; 0 never expires. */
  expire: number;
  password_hash?: string;
  token?: string;
}

export type ExpiryUnit = 'seconds' | 'minutes' | 'hours' | 'days';

export const expiryUnits: readonly ExpiryUnit[] = ['seconds', 'minutes', 'hours', 'days'];

const unitSeconds: Record<ExpiryUnit, number> = { seconds: 1, minutes: 60, hours: 3600, days: 86400 };
const relativeUnits: Record<ExpiryUnit, Intl.RelativeTimeFormatUnit> = { seconds: 'second', minutes: 'minute', hours: 'hour', days: 'day' };

export interface CreateShareBody {
  password?: string;
  expires?: string;
  unit?: ExpiryUnit;
}

export type ExpiryCheck = { ok: true; body: CreateShareBody } | { ok: false; reason: 'notNumber' | 'notPositive' };

/**
 * The creation body for a lifetime typed by the user: empty means no expiry.
 * The server reads only whole numbers and takes zero or less as "already
 * expired", so those never leave the form.
 */
export function shareBody(amount: string, unit: ExpiryUnit, password: string): ExpiryCheck {
  const body: CreateShareBody = {};
  if (password) body.password = password;
  const lifetime = lifetimeOf(amount);
  if (typeof lifetime !== 'number') return lifetime === null ? { ok: true, body } : { ok: false, reason: lifetime };
  body.expires = String(lifetime);
  body.unit = unit;
  return { ok: true, body };
}

/** The whole positive amount typed, null for none, or why it is no lifetime. */
function lifetimeOf(amount: string): number | null | 'notNumber' | 'notPositive' {
  const text = amount.trim();
  if (text === '') return null;
  if (!/^\d+$/.test(text)) return 'notNumber';
  const n = Number(text);
  if (!Number.isSafeInteger(n) || n <= 0) return 'notPositive';
  return n;
}

/** What an edit does to a link's password: leaves it, replaces it, or takes it away. */
export type PasswordChange = 'keep' | 'set' | 'remove';

export interface ShareEdit {
  /** The lifetime typed, counted from now; empty for none. Sent only when `expiryChanged`. */
  amount: string;
  unit: ExpiryUnit;
  expiryChanged: boolean;
  password: PasswordChange;
  newPassword: string;
}

export type EditCheck = { ok: true; body: CreateShareBody } | { ok: false; reason: 'notNumber' | 'notPositive' | 'noPassword' };

/**
 * The body of an edit of an existing link. The server keeps what the body
 * leaves out, so an untouched lifetime is not sent (it would start again from
 * now), and an empty "expires" or "password" clears it.
 */
export function editShareBody(e: ShareEdit): EditCheck {
  const body: CreateShareBody = {};
  if (e.expiryChanged) {
    const lifetime = lifetimeOf(e.amount);
    if (lifetime === null) body.expires = '';
    else if (typeof lifetime !== 'number') return { ok: false, reason: lifetime };
    else {
      body.expires = String(lifetime);
      body.unit = e.unit;
    }
  }
  if (e.password === 'remove') body.password = '';
  if (e.password === 'set') {
    if (e.newPassword === '') return { ok: false, reason: 'noPassword' };
    body.password = e.newPassword;
  }
  return { ok: true, body };
}

/** The lifetime in seconds of an amount of a unit. */
export function lifetimeSeconds(amount: number, unit: ExpiryUnit): number {
  return amount * unitSeconds[unit];
}

/** How long until `expire` (Unix seconds), in the largest unit that fits; null for never. */
export function remaining(expire: number, nowMs: number): { amount: number; unit: ExpiryUnit } | null {
  if (!expire) return null;
  const left = Math.max(0, expire - Math.floor(nowMs / 1000));
  for (const unit of ['days', 'hours', 'minutes'] as const) {
    if (left >= unitSeconds[unit]) return { amount: Math.floor(left / unitSeconds[unit]), unit };
  }
  return { amount: left, unit: 'seconds' };
}

/** The lifetime left to a link at `nowMs`, as the link lists show it. */
export function expiryText(expire: number, nowMs: number): string {
  const left = remaining(expire, nowMs);
  if (!left) return t('neverExpires');
  if (left.amount === 0) return t('expiredNow');
  return t('expiresIn', { when: formatIn(left.amount, relativeUnits[left.unit]) });
}

/** The page address of a link, as visitors open it. */
export function sharePageUrl(origin: string, baseUrl: string, hash: string): string {
  return `${origin}${baseUrl}/share/${encodeURIComponent(hash)}`;
}

export interface ShareRoute {
  hash: string;
  /** The path below the shared item, "/" for the item itself. */
  path: string;
}

/** The link and sub-path a page address names, or null when it is no share page. */
export function parseShareRoute(baseUrl: string, pathname: string): ShareRoute | null {
  if (!pathname.startsWith(`${baseUrl}/share/`)) return null;
  const rest = pathname.slice(baseUrl.length + '/share/'.length);
  const slash = rest.indexOf('/');
  const rawHash = slash < 0 ? rest : rest.slice(0, slash);
  try {
    const hash = decodeURIComponent(rawHash);
    if (!hash) return null;
    const path = slash < 0 ? '/' : cleanPath(decodeURIComponent(rest.slice(slash)));
    return { hash, path };
  } catch {
    return null;
  }
}

/** The page address of a path below a link; directories end in "/". */
export function shareRouteUrl(baseUrl: string, route: ShareRoute, isDir: boolean): string {
  const clean = cleanPath(route.path);
  const tail = clean === '/' ? '' : isDir ? `${clean}/` : clean;
  return `${baseUrl}/share/${encodeURIComponent(route.hash)}${encodePath(tail)}`;
}

export interface PublicDownload {
  token?: string;
  inline?: boolean;
  algo?: string;
  files?: string[];
}

function publicPath(hash: string, path: string): string {
  const clean = cleanPath(path);
  return `/${encodeURIComponent(hash)}${clean === '/' ? '' : encodePath(clean)}`;
}

/** The information endpoint of a path below a link. */
export function publicInfoUrl(baseUrl: string, route: ShareRoute, token = ''): string {
  const q = token ? `?token=${encodeURIComponent(token)}` : '';
  return `${baseUrl}/api/public/share${publicPath(route.hash, route.path)}${q}`;
}

/**
 * The download of a path below a link: the file itself, or an archive of a
 * directory or of a selection inside it. The token stands for the password,
 * since a plain link cannot carry the password header.
 */
export function publicDownloadUrl(baseUrl: string, route: ShareRoute, opts: PublicDownload = {}): string {
  const q = new URLSearchParams();
  if (opts.token) q.set('token', opts.token);
  if (opts.inline) q.set('inline', 'true');
  if (opts.algo) q.set('algo', opts.algo);
  const parts = [q.toString()];
  if (opts.files && opts.files.length) parts.push(`files=${encodeFilesParam(opts.files)}`);
  const query = parts.filter(Boolean).join('&');
  return `${baseUrl}/api/public/dl${publicPath(route.hash, route.path)}${query ? `?${query}` : ''}`;
}

/**
 * The preview of an image below a link; the modification time, when given,
 * makes a changed file a new address for caches.
 */
export function publicPreviewUrl(
  baseUrl: string,
  route: ShareRoute,
  size: 'thumb' | 'big' | 'large',
  opts: { token?: string; modified?: string } = {},
): string {
  const q = new URLSearchParams();
  if (opts.token) q.set('token', opts.token);
  if (opts.modified) q.set('k', opts.modified);
  const query = q.toString();
  return `${baseUrl}/api/public/preview/${size}${publicPath(route.hash, route.path)}${query ? `?${query}` : ''}`;
}

export type PublicViewer = 'image' | 'pdf' | 'audio' | 'video' | 'markdown';

/**
 * How a share page shows a file: in the image viewer, the PDF viewer, a
 * player, as rendered Markdown, or not at all (null: it downloads).
 */
export function publicViewer(entry: { isDir: boolean; type: string; name: string }): PublicViewer | null {
  if (entry.isDir) return null;
  if (entry.type === 'image' || entry.type === 'pdf' || entry.type === 'audio' || entry.type === 'video') return entry.type;
  if ((entry.type === 'text' || entry.type === 'textImmutable') && /\.(md|markdown)$/i.test(entry.name)) return 'markdown';
  return null;
}

/** The header value of a share password: the server decodes it as a query component. */
export function passwordHeader(password: string): string {
  return encodeURIComponent(password);
}
