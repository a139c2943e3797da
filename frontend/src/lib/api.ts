// The API client: every call carries the token in "X-Auth", follows the
// server's renewal hint, and turns failures into ApiError values.

import { encodeFilesParam, encodePath } from './paths';
import type { CreateShareBody, ShareLink } from './share';

export interface Perms {
  admin: boolean;
  execute: boolean;
  create: boolean;
  rename: boolean;
  modify: boolean;
  delete: boolean;
  share: boolean;
  download: boolean;
  /** Whether the account may reach its files over WebDAV; older servers leave it out. */
  webdav?: boolean;
}

export interface UserInfo {
  id: number;
  locale: string;
  viewMode: string;
  singleClick: boolean;
  perm: Perms;
  commands: string[];
  lockPassword: boolean;
  hideDotfiles: boolean;
  dateFormat: boolean;
}

export interface FileEntry {
  path: string;
  name: string;
  size: number;
  extension: string;
  modified: string;
  mode: number;
  isDir: boolean;
  isSymlink: boolean;
  type: string;
  subtitles?: string[];
  content?: string;
}

export interface Resource extends FileEntry {
  items?: FileEntry[];
  numDirs?: number;
  numFiles?: number;
  sorting?: { by: string; asc: boolean };
}

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly retryAfter = 0,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

export interface TokenClaims {
  user: UserInfo;
  exp: number;
  iat: number;
}

function base64UrlDecode(part: string): string {
  const b64 = part.replace(/-/g, '+').replace(/_/g, '/');
  const pad = b64.length % 4 === 0 ? '' : '='.repeat(4 - (b64.length % 4));
  const bin = atob(b64 + pad);
  const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
  return new TextDecoder().decode(bytes);
}

/** The claims of a compact token, or null when it is not one. */
export function decodeToken(token: string): TokenClaims | null {
  const parts = token.split('.');
  if (parts.length !== 3) return null;
  try {
    const claims = JSON.parse(base64UrlDecode(parts[1])) as Partial<TokenClaims>;
    if (!claims.user || typeof claims.user.id !== 'number') return null;
    return { user: claims.user, exp: claims.exp ?? 0, iat: claims.iat ?? 0 };
  } catch {
    return null;
  }
}

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

export interface ClientHooks {
  /** A new token arrived (login or renewal). */
  onToken(token: string): void;
  /** The server refused the token: the session is over. */
  onExpired(): void;
}

/** The archive formats of a folder download: the "algo" value and its label. */
export const archiveFormats: readonly (readonly [algo: string, label: string])[] = [
  ['zip', 'zip'],
  ['tar', 'tar'],
  ['targz', 'tar.gz'],
  ['tarbz2', 'tar.bz2'],
  ['tarxz', 'tar.xz'],
  ['tarlz4', 'tar.lz4'],
  ['tarsz', 'tar.sz'],
];

/** The body of an answer that says the work goes on as a task (202 Accepted), else null. */
export async function accepted(res: Response): Promise<unknown> {
  if (res.status !== 202) return null;
  return res.json().catch(() => null);
}

export interface RawOptions {
  inline?: boolean;
  files?: string[];
  algo?: string;
}

export class Api {
  token = '';
  private renewing: Promise<void> | null = null;

  constructor(
    readonly baseUrl: string,
    private readonly hooks: ClientHooks,
    private readonly fetchFn: FetchLike = (i, o) => fetch(i, o),
  ) {}

  /** One request with the token; a failure status throws an ApiError. Feature modules build on it. */
  async send(
    method: string,
    url: string,
    body?: BodyInit,
    headers: Record<string, string> = {},
    signal?: AbortSignal,
  ): Promise<Response> {
    const h: Record<string, string> = { ...headers };
    if (this.token) h['X-Auth'] = this.token;
    let res: Response;
    try {
      res = await this.fetchFn(this.baseUrl + url, { method, body, headers: h, signal });
    } catch (e) {
      throw new ApiError(0, e instanceof Error ? e.message : String(e));
    }
    if (res.status === 401 && this.token) {
      this.hooks.onExpired();
      throw new ApiError(401, 'session expired');
    }
    if (res.headers.get('X-Renew-Token') === 'true' && this.token && !url.startsWith('/api/renew')) {
      void this.renew();
    }
    if (!res.ok) {
      const text = (await res.text().catch(() => '')).trim();
      const retry = Number(res.headers.get('Retry-After') ?? 0);
      throw new ApiError(res.status, text || res.statusText, Number.isFinite(retry) ? retry : 0);
    }
    return res;
  }

  /** Exchanges the current token for a fresh one; concurrent hints share one request. */
  renew(): Promise<void> {
    if (!this.renewing) {
      this.renewing = this.send('POST', '/api/renew')
        .then((r) => r.text())
        .then((t) => this.setToken(t.trim()))
        .catch(() => undefined)
        .finally(() => {
          this.renewing = null;
        });
    }
    return this.renewing;
  }

  setToken(token: string): void {
    this.token = token;
    this.hooks.onToken(token);
  }

  async login(username: string, password: string, recaptcha = ''): Promise<string> {
    const res = await this.send('POST', '/api/login', JSON.stringify({ username, password, recaptcha }), {
      'Content-Type': 'application/json',
    });
    const token = (await res.text()).trim();
    this.setToken(token);
    return token;
  }

  async signup(username: string, password: string): Promise<void> {
    await this.send('POST', '/api/signup', JSON.stringify({ username, password }), { 'Content-Type': 'application/json' });
  }

  async resource(path: string): Promise<Resource> {
    const res = await this.send('GET', `/api/resources${encodePath(path)}`);
    return (await res.json()) as Resource;
  }

  /** The file's record with one digest: "md5", "sha1", "sha256" or "sha512". */
  async checksum(path: string, algo: string): Promise<string> {
    const res = await this.send('GET', `/api/resources${encodePath(path)}?checksum=${encodeURIComponent(algo)}`);
    const info = (await res.json()) as Resource & { checksums?: Record<string, string> };
    return info.checksums?.[algo] ?? '';
  }

  async createDir(path: string): Promise<void> {
    const p = path.endsWith('/') ? path : path + '/';
    await this.send('POST', `/api/resources${encodePath(p)}`);
  }

  async createFile(path: string, content = '', override = false): Promise<void> {
    await this.send('POST', `/api/resources${encodePath(path)}?override=${override}`, content);
  }

  async save(path: string, content: string): Promise<void> {
    await this.send('PUT', `/api/resources${encodePath(path)}`, content);
  }

  /**
   * Deletes an item (into the trash, where the server keeps one, unless `permanent`).
   * Answers the task's JSON when the server took it on as a task (202), else null.
   */
  async remove(path: string, permanent = false): Promise<unknown> {
    return accepted(await this.send('DELETE', `/api/resources${encodePath(path)}${permanent ? '?permanent=true' : ''}`));
  }

  /** Copies or moves; answers the task's JSON when it goes on as a task (202), else null. */
  async patch(action: 'copy' | 'rename', from: string, to: string, opts: { override?: boolean; rename?: boolean } = {}): Promise<unknown> {
    const q = new URLSearchParams({
      action,
      destination: encodePath(to),
      override: String(!!opts.override),
      rename: String(!!opts.rename),
    });
    return accepted(await this.send('PATCH', `/api/resources${encodePath(from)}?${q.toString()}`));
  }

  async usage(path: string): Promise<{ total: number; used: number }> {
    const res = await this.send('GET', `/api/usage${encodePath(path)}`);
    return (await res.json()) as { total: number; used: number };
  }

  async updateUser(user: Partial<UserInfo> & { id: number }, which: string[]): Promise<void> {
    await this.send('PUT', `/api/users/${user.id}`, JSON.stringify({ what: 'user', which, data: user }), {
      'Content-Type': 'application/json',
    });
  }

  // Links and media elements cannot send headers: they authenticate with the
  // "auth" cookie the session sets, which keeps tokens out of URLs and logs.

  /** A URL of /api/raw for a file, or an archive of a folder or a selection in it. */
  rawUrl(path: string, opts: RawOptions = {}): string {
    const q = new URLSearchParams();
    if (opts.inline) q.set('inline', 'true');
    if (opts.algo) q.set('algo', opts.algo);
    const parts = [q.toString()];
    if (opts.files && opts.files.length) parts.push(`files=${encodeFilesParam(opts.files)}`);
    const query = parts.filter(Boolean).join('&');
    return `${this.baseUrl}/api/raw${encodePath(path)}${query ? `?${query}` : ''}`;
  }

  /** A preview URL; the modification time makes a changed file a new URL for caches. */
  previewUrl(size: 'thumb' | 'big' | 'large', path: string, modified: string): string {
    const q = new URLSearchParams({ k: modified });
    return `${this.baseUrl}/api/preview/${size}${encodePath(path)}?${q.toString()}`;
  }

  resourceUrl(path: string, query = ''): string {
    return `${this.baseUrl}/api/resources${encodePath(path)}${query}`;
  }
  // Accounts and global settings: the administration screens and the own profile.

  async users(): Promise<UserRecord[]> {
    const res = await this.send('GET', '/api/users');
    return (await res.json()) as UserRecord[];
  }

  async user(id: number): Promise<UserRecord> {
    const res = await this.send('GET', `/api/users/${id}`);
    return (await res.json()) as UserRecord;
  }

  /** Creates a user and answers its new ID, read from the "Location" the server sets. */
  async createUser(user: UserRecord): Promise<number> {
    const res = await this.send('POST', '/api/users', JSON.stringify({ what: 'user', which: [], data: user }), {
      'Content-Type': 'application/json',
    });
    const m = /\/(\d+)$/.exec(res.headers.get('Location') ?? '');
    return m ? Number(m[1]) : 0;
  }

  /** Replaces a whole record; an empty password keeps the stored one. */
  async replaceUser(user: UserRecord): Promise<void> {
    await this.send('PUT', `/api/users/${user.id}`, JSON.stringify({ what: 'user', which: ['all'], data: user }), {
      'Content-Type': 'application/json',
    });
  }

  async deleteUser(id: number): Promise<void> {
    await this.send('DELETE', `/api/users/${id}`);
  }

  async settings(): Promise<SettingsData> {
    const res = await this.send('GET', '/api/settings');
    return (await res.json()) as SettingsData;
  }

  async saveSettings(settings: SettingsData): Promise<void> {
    await this.send('PUT', '/api/settings', JSON.stringify(settings), { 'Content-Type': 'application/json' });
  }


  // Share links, search and the names of users.

  /** Every link of the user; an administrator gets everyone's. */
  async shares(): Promise<ShareLink[]> {
    const res = await this.send('GET', '/api/shares');
    return ((await res.json()) as ShareLink[] | null) ?? [];
  }

  /** The user's links of one file or folder. */
  async sharesOf(path: string): Promise<ShareLink[]> {
    const res = await this.send('GET', `/api/share${encodePath(path)}`);
    return ((await res.json()) as ShareLink[] | null) ?? [];
  }

  async createShare(path: string, body: CreateShareBody): Promise<ShareLink> {
    const res = await this.send('POST', `/api/share${encodePath(path)}`, JSON.stringify(body), {
      'Content-Type': 'application/json',
    });
    return (await res.json()) as ShareLink;
  }

  /** Changes a link's lifetime or password; what the body leaves out stays. */
  async editShare(hash: string, body: CreateShareBody): Promise<ShareLink> {
    const res = await this.send('PUT', `/api/share/${encodeURIComponent(hash)}`, JSON.stringify(body), {
      'Content-Type': 'application/json',
    });
    return (await res.json()) as ShareLink;
  }

  async deleteShare(hash: string): Promise<void> {
    await this.send('DELETE', `/api/share/${encodeURIComponent(hash)}`);
  }

  /** The names of all users by ID (administrators only). */
  async userNames(): Promise<Map<number, string>> {
    const res = await this.send('GET', '/api/users');
    const list = (await res.json()) as { id: number; username: string }[];
    return new Map(list.map((u) => [u.id, u.username]));
  }

  /** Starts a search below `path`; the caller reads the answer as it streams in. */
  async searchStream(path: string, query: string, signal?: AbortSignal): Promise<ReadableStream<Uint8Array>> {
    const res = await this.send('GET', `/api/search${encodePath(path)}?query=${encodeURIComponent(query)}`, undefined, {}, signal);
    if (!res.body) throw new ApiError(0, 'no answer body');
    return res.body;
  }
}

export interface Rule {
  regex: boolean;
  allow: boolean;
  path: string;
  regexp: { raw: string } | null;
}

export interface Sorting {
  by: string;
  asc: boolean;
}

/** A user account as the users endpoints carry it; "password" is only ever sent, never received. */
export interface UserRecord {
  id: number;
  username: string;
  password: string;
  scope: string;
  locale: string;
  lockPassword: boolean;
  viewMode: string;
  singleClick: boolean;
  perm: Perms;
  commands: string[];
  sorting: Sorting;
  rules: Rule[];
  hideDotfiles: boolean;
  dateFormat: boolean;
}

export interface UserDefaults {
  scope: string;
  locale: string;
  viewMode: string;
  singleClick: boolean;
  sorting: Sorting;
  perm: Perms;
  commands: string[];
  hideDotfiles: boolean;
  dateFormat: boolean;
}

export interface Branding {
  name: string;
  disableExternal: boolean;
  disableUsedPercentage: boolean;
  files: string;
  theme: string;
  color: string;
}

/** How commands run: the terminal's and the event commands'. */
export interface ExecSettings {
  network: boolean;
  sandboxHooks: boolean;
  maxPerUser: number;
  /** Seconds; 0 is no limit. */
  timeLimit: number;
  allowRegexpRules: boolean;
}

/** Resumable uploads; 0 is no limit. */
export interface TusSettings {
  enabled: boolean;
  expiryHours: number;
  maxSize: number;
  maxUnfinishedPerUser: number;
  maxUnfinishedBytesPerUser: number;
  /** Bytes the front-end sends in one request. */
  chunkSize: number;
}

export interface SettingsData {
  signup: boolean;
  createUserDir: boolean;
  userHomeBasePath: string;
  defaults: UserDefaults;
  rules: Rule[];
  branding: Branding;
  shell: string[];
  commands: Record<string, string[]>;
  allowLinksInRoot: boolean;
  exec: ExecSettings;
  /** 0 is no cap. */
  maxSharesPerUser: number;
  /** Characters an account password must have at least; 0: no minimum. */
  minimumPasswordLength: number;
  /** Empty: any host. */
  allowedHosts: string[];
  /** Addresses and prefixes; empty trusts no proxy. */
  trustedProxies: string[];
  /** Absent from servers that have no resumable uploads. */
  tus?: TusSettings;
  /** Absent from servers from before the trash, the versions or WebDAV. */
  trash?: TrashSettings;
  versions?: VersionSettings;
  webdav?: WebDavSettings;
}

/** Deleted items kept aside; days and bytes 0 are no limit. */
export interface TrashSettings {
  enabled: boolean;
  retentionDays: number;
  maxBytesPerUser: number;
}

/** Earlier contents kept when a file is overwritten; keep 0 keeps none, days 0 no limit. */
export interface VersionSettings {
  keep: number;
  retentionDays: number;
}

export interface WebDavSettings {
  enabled: boolean;
  allowInfinityDepth: boolean;
  allowBasicOverHttp: boolean;
  hideMacMetadata: boolean;
}
