// Resumable uploads in the tus protocol (/api/tus): a large file goes in
// chunks, and after a dropped connection, a restart of the server or a reload
// of the page it goes on from what the server holds. The upload's URL is
// remembered per file and destination in localStorage, so choosing the same
// file again continues it.

import { encodePath, parentPath, baseName } from './paths';

/** Files from this size on go in chunks; smaller ones in one request. */
export const tusThreshold = 20 * 1024 * 1024;

/** Waits before the attempts after a failed chunk, in milliseconds; then it gives up. */
export const retryDelays = [0, 1000, 3000, 5000, 10000, 20000, 30000];

/** Pieces a large file is split into, each sent as an upload of its own at the same time and joined on the server. */
export const parallelPieces = 3;

/** The byte ranges a file of `size` goes in: one, or parallelPieces when it spans several chunks each. */
export function pieces(size: number, chunkSize: number): [start: number, end: number][] {
  if (chunkSize <= 0 || size < parallelPieces * 2 * chunkSize) return [[0, size]];
  const each = Math.ceil(size / parallelPieces);
  const out: [number, number][] = [];
  for (let start = 0; start < size; start += each) out.push([start, Math.min(start + each, size)]);
  return out;
}

/** Whether a file of `size` bytes goes through tus, given the server's chunk size (0: off). */
export function useTus(size: number, chunkSize: number): boolean {
  return chunkSize > 0 && size >= tusThreshold;
}

/** The key under which the upload of `file` to `target` is remembered. */
export function fingerprint(file: Pick<File, 'name' | 'size' | 'lastModified'>, target: string): string {
  return ['dirvane-tus', target, file.name, file.size, file.lastModified].join('\u0000');
}

/** "key base64,key base64" of the protocol's Upload-Metadata (values UTF-8). */
export function encodeMetadata(pairs: Record<string, string>): string {
  return Object.entries(pairs)
    .map(([k, v]) => {
      const bytes = new TextEncoder().encode(v);
      let bin = '';
      for (const b of bytes) bin += String.fromCharCode(b);
      return `${k} ${btoa(bin)}`;
    })
    .join(',');
}

/** Whether a failed request is worth another attempt: the network, the server's trouble, or a race. */
export function retryable(status: number): boolean {
  return status === 0 || status === 409 || status === 423 || status >= 500;
}

export interface TusJob {
  file: File;
  /** The file's path in the user's view. */
  target: string;
  override: boolean;
  /** Ask the server for a free versioned name when the target exists. */
  rename: boolean;
  baseUrl: string;
  token: () => string;
  chunkSize: number;
  /** Bytes the server holds: what was resumed, then each chunk's progress. */
  onProgress: (loaded: number, resumed: number) => void;
  storage?: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;
  wait?: (ms: number) => Promise<void>;
}

const V = { 'Tus-Resumable': '1.0.0' };

/** One piece of an upload: a byte range of the file sent as one tus upload. */
interface Piece {
  key: string;
  start: number;
  end: number;
  /** The creation request's headers beside the length. */
  create: Record<string, string>;
  loaded: number;
  resumed: number;
  url: string;
}

/** One resumable upload; `run` gives the final HTTP status (200 done), 0 for the network, -1 when aborted. */
export class TusUpload {
  private readonly xhrs = new Set<XMLHttpRequest>();
  private aborted = false;

  constructor(private readonly job: TusJob) {}

  abort(): void {
    this.aborted = true;
    for (const xhr of this.xhrs) xhr.abort();
  }

  private headers(extra: Record<string, string> = {}): Record<string, string> {
    const h: Record<string, string> = { ...V, ...extra };
    const token = this.job.token();
    if (token) h['X-Auth'] = token;
    return h;
  }

  private get store() {
    return this.job.storage ?? (typeof localStorage !== 'undefined' ? localStorage : undefined);
  }

  private get wait() {
    return this.job.wait ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  }

  private get endpoint(): string {
    const dir = parentPath(this.job.target);
    return `${this.job.baseUrl}/api/tus${encodePath(dir)}${dir.endsWith('/') ? '' : '/'}`;
  }

  private metadata(): string {
    const meta: Record<string, string> = { filename: baseName(this.job.target) };
    if (this.job.override) meta.override = 'true';
    if (this.job.rename) meta.rename = 'true';
    return encodeMetadata(meta);
  }

  /** The offset of a remembered upload, or null when the server no longer has it. */
  private async offsetOf(url: string): Promise<number | null | 'network'> {
    try {
      const res = await fetch(url, { method: 'HEAD', headers: this.headers(), cache: 'no-store' });
      if (!res.ok) return null;
      const at = Number(res.headers.get('Upload-Offset') ?? 'NaN');
      return Number.isNaN(at) ? null : at;
    } catch {
      return 'network';
    }
  }

  private async post(headers: Record<string, string>): Promise<{ url: string } | { status: number }> {
    try {
      const res = await fetch(this.endpoint, { method: 'POST', headers: this.headers(headers) });
      const location = res.headers.get('Location');
      if (res.status !== 201 || !location) return { status: res.status };
      return { url: new URL(location, window.location.href).href };
    } catch {
      return { status: 0 };
    }
  }

  private progress(all: Piece[]): void {
    this.job.onProgress(
      all.reduce((s, p) => s + p.loaded, 0),
      all.reduce((s, p) => s + p.resumed, 0),
    );
  }

  private patch(p: Piece, offset: number, all: Piece[]): Promise<{ status: number; offset: number }> {
    const end = Math.min(p.start + offset + this.job.chunkSize, p.end);
    return new Promise((resolve) => {
      const xhr = new XMLHttpRequest();
      this.xhrs.add(xhr);
      const done = (r: { status: number; offset: number }) => {
        this.xhrs.delete(xhr);
        resolve(r);
      };
      xhr.open('PATCH', p.url);
      for (const [k, v] of Object.entries(this.headers({ 'Content-Type': 'application/offset+octet-stream', 'Upload-Offset': String(offset) }))) {
        xhr.setRequestHeader(k, v);
      }
      xhr.upload.onprogress = (e) => {
        p.loaded = offset + e.loaded;
        this.progress(all);
      };
      xhr.onload = () => done({ status: xhr.status, offset: Number(xhr.getResponseHeader('Upload-Offset') ?? offset) });
      xhr.onerror = () => done({ status: 0, offset });
      xhr.onabort = () => done({ status: -1, offset });
      xhr.send(this.job.file.slice(p.start + offset, end));
    });
  }

  /** Sends one piece to its end: 200 once the server holds all of it, else the status that stopped it. */
  private async send(p: Piece, all: Piece[]): Promise<number> {
    const length = p.end - p.start;
    let url = this.store?.getItem(p.key) ?? null;
    let offset = 0;
    let attempt = 0;
    for (;;) {
      if (this.aborted) return -1;
      if (url) {
        const at = await this.offsetOf(url);
        if (at === 'network') {
          if (attempt >= retryDelays.length) return 0;
          await this.wait(retryDelays[attempt++]);
          continue;
        }
        if (at === null) {
          this.store?.removeItem(p.key);
          url = null;
          continue;
        }
        offset = at;
        p.resumed = p.resumed || at;
      } else {
        const made = await this.post({ ...p.create, 'Upload-Length': String(length) });
        if ('status' in made) {
          if (retryable(made.status) && made.status !== 409 && attempt < retryDelays.length) {
            await this.wait(retryDelays[attempt++]);
            continue;
          }
          return made.status;
        }
        url = made.url;
        this.store?.setItem(p.key, url);
        offset = 0;
      }
      p.url = url;
      p.loaded = offset;
      this.progress(all);
      // Chunks until the end, or a failure that sends us back to ask the offset.
      while (offset < length) {
        const sent = await this.patch(p, offset, all);
        if (sent.status === -1) return -1;
        if (sent.status === 204) {
          offset = sent.offset;
          p.loaded = offset;
          attempt = 0;
          continue;
        }
        if (sent.status === 404 || sent.status === 410) {
          this.store?.removeItem(p.key);
          url = null;
        } else if (!retryable(sent.status)) {
          this.store?.removeItem(p.key);
          return sent.status;
        }
        break;
      }
      if (url && offset >= length) return 200;
      if (attempt >= retryDelays.length) return 0;
      await this.wait(retryDelays[attempt++]);
    }
  }

  /** Whether the target exists already, asked before pieces are sent that would only be refused at the end. */
  private async exists(): Promise<boolean> {
    try {
      const res = await fetch(`${this.job.baseUrl}/api/resources${encodePath(this.job.target)}`, { headers: this.headers() });
      return res.status === 200;
    } catch {
      return false;
    }
  }

  async run(): Promise<number> {
    const key = fingerprint(this.job.file, this.job.target);
    const ranges = pieces(this.job.file.size, this.job.chunkSize);
    if (ranges.length === 1) {
      const whole: Piece = { key, start: 0, end: this.job.file.size, create: { 'Upload-Metadata': this.metadata() }, loaded: 0, resumed: 0, url: '' };
      const status = await this.send(whole, [whole]);
      if (status !== -1 && status !== 0) this.store?.removeItem(key);
      return status;
    }
    if (!this.job.override && !this.job.rename && (await this.exists())) return 409;
    const all: Piece[] = ranges.map(([start, end], i) => ({
      key: `${key}\u0000${i}/${ranges.length}`,
      start,
      end,
      create: { 'Upload-Concat': 'partial' },
      loaded: 0,
      resumed: 0,
      url: '',
    }));
    const statuses = await Promise.all(all.map((p) => this.send(p, all)));
    const failed = statuses.find((s) => s !== 200);
    if (failed !== undefined) {
      if (failed === -1) this.abort();
      return failed;
    }
    for (let attempt = 0; ; attempt++) {
      if (this.aborted) return -1;
      const made = await this.post({ 'Upload-Concat': `final;${all.map((p) => new URL(p.url).pathname).join(' ')}`, 'Upload-Metadata': this.metadata() });
      if ('url' in made || !retryable(made.status) || made.status === 409 || attempt >= retryDelays.length) {
        const status = 'url' in made ? 200 : made.status;
        // Pieces the server no longer has (joined, or refused) are not asked for again.
        if (status !== 0) for (const p of all) this.store?.removeItem(p.key);
        return status;
      }
      await this.wait(retryDelays[attempt]);
    }
  }
}
