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

/** One resumable upload; `run` gives the final HTTP status (200 done), 0 for the network, -1 when aborted. */
export class TusUpload {
  private xhr: XMLHttpRequest | null = null;
  private aborted = false;

  constructor(private readonly job: TusJob) {}

  abort(): void {
    this.aborted = true;
    this.xhr?.abort();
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

  /** The offset of a remembered upload, or null when the server no longer has it. */
  private async offsetOf(url: string): Promise<number | null | 'network'> {
    try {
      const res = await fetch(url, { method: 'HEAD', headers: this.headers(), cache: 'no-store' });
      if (!res.ok) return null;
      return Number(res.headers.get('Upload-Offset') ?? 'NaN');
    } catch {
      return 'network';
    }
  }

  private async create(): Promise<{ url: string } | { status: number }> {
    const meta: Record<string, string> = { filename: baseName(this.job.target) };
    if (this.job.override) meta.override = 'true';
    if (this.job.rename) meta.rename = 'true';
    const dir = parentPath(this.job.target);
    try {
      const res = await fetch(`${this.job.baseUrl}/api/tus${encodePath(dir)}${dir.endsWith('/') ? '' : '/'}`, {
        method: 'POST',
        headers: this.headers({ 'Upload-Length': String(this.job.file.size), 'Upload-Metadata': encodeMetadata(meta) }),
      });
      const location = res.headers.get('Location');
      if (res.status !== 201 || !location) return { status: res.status };
      return { url: new URL(location, window.location.href).href };
    } catch {
      return { status: 0 };
    }
  }

  private patch(url: string, offset: number, resumed: number): Promise<{ status: number; offset: number }> {
    const end = Math.min(offset + this.job.chunkSize, this.job.file.size);
    return new Promise((resolve) => {
      const xhr = new XMLHttpRequest();
      this.xhr = xhr;
      xhr.open('PATCH', url);
      for (const [k, v] of Object.entries(this.headers({ 'Content-Type': 'application/offset+octet-stream', 'Upload-Offset': String(offset) }))) {
        xhr.setRequestHeader(k, v);
      }
      xhr.upload.onprogress = (e) => this.job.onProgress(offset + e.loaded, resumed);
      xhr.onload = () => resolve({ status: xhr.status, offset: Number(xhr.getResponseHeader('Upload-Offset') ?? offset) });
      xhr.onerror = () => resolve({ status: 0, offset });
      xhr.onabort = () => resolve({ status: -1, offset });
      xhr.send(this.job.file.slice(offset, end));
    });
  }

  async run(): Promise<number> {
    const key = fingerprint(this.job.file, this.job.target);
    const wait = this.job.wait ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
    let url = this.store?.getItem(key) ?? null;
    let offset = 0;
    let resumed = 0;
    let attempt = 0;
    for (;;) {
      if (this.aborted) return -1;
      if (url) {
        const at = await this.offsetOf(url);
        if (at === 'network') {
          if (attempt >= retryDelays.length) return 0;
          await wait(retryDelays[attempt++]);
          continue;
        }
        if (at === null || Number.isNaN(at)) {
          this.store?.removeItem(key);
          url = null;
          continue;
        }
        offset = at;
        resumed = resumed || at;
      } else {
        const made = await this.create();
        if ('status' in made) {
          if (retryable(made.status) && made.status !== 409 && attempt < retryDelays.length) {
            await wait(retryDelays[attempt++]);
            continue;
          }
          return made.status;
        }
        url = made.url;
        this.store?.setItem(key, url);
        offset = 0;
      }
      this.job.onProgress(offset, resumed);
      // Chunks until the end, or a failure that sends us back to ask the offset.
      while (offset < this.job.file.size) {
        const sent = await this.patch(url, offset, resumed);
        if (sent.status === -1) return -1;
        if (sent.status === 204) {
          offset = sent.offset;
          attempt = 0;
          continue;
        }
        if (sent.status === 404 || sent.status === 410) {
          this.store?.removeItem(key);
          url = null;
        }
        if (!retryable(sent.status) && url) {
          this.store?.removeItem(key);
          return sent.status;
        }
        break;
      }
      if (url && offset >= this.job.file.size) {
        this.store?.removeItem(key);
        return 200;
      }
      if (attempt >= retryDelays.length) return 0;
      await wait(retryDelays[attempt++]);
    }
  }
}
