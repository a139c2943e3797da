// The upload queue: raw file bodies sent one after another with progress,
// cancel, retry and the conflict decision for files that already exist.

import { ApiError, type Api } from './api';
import { encodePath, joinPath, parentPath, baseName, splitExtension } from './paths';
import { rate, type Picked } from './transfer';
import { TusUpload, useTus } from './tus';

export type UploadState = 'queued' | 'running' | 'conflict' | 'done' | 'failed' | 'skipped' | 'cancelled';
export type Decision = 'replace' | 'keep' | 'skip';

export interface UploadItem {
  id: number;
  target: string;
  file: File;
  loaded: number;
  state: UploadState;
  error: string;
  override: boolean;
  keepBoth: boolean;
  /** Bytes the server already held when a resumable upload went on. */
  resumed: number;
}

export interface ConflictRequest {
  item: UploadItem;
  resolve: (d: { decision: Decision; all: boolean }) => void;
}

let nextId = 1;

export class Uploads {
  items = $state<UploadItem[]>([]);
  conflict = $state<ConflictRequest | null>(null);
  speed = $state(0);
  eta = $state(Infinity);
  private xhr: XMLHttpRequest | null = null;
  private tus: TusUpload | null = null;
  private running = false;
  private forAll: Decision | null = null;
  private samples: { t: number; bytes: number }[] = [];

  constructor(
    private readonly api: Api,
    private readonly onFinished: () => void,
    /** Whether the user may rename, which the server-picked versioned name needs. */
    private readonly canRename: () => boolean = () => true,
    /** Bytes per request of resumable uploads; 0 sends every file in one request. */
    private readonly tusChunkSize: () => number = () => 0,
  ) {}

  get totalBytes(): number {
    return this.items.filter((i) => i.state !== 'skipped' && i.state !== 'cancelled').reduce((s, i) => s + i.file.size, 0);
  }

  get doneBytes(): number {
    return this.items.filter((i) => i.state !== 'skipped' && i.state !== 'cancelled').reduce((s, i) => s + i.loaded, 0);
  }

  get active(): boolean {
    return this.items.some((i) => i.state === 'queued' || i.state === 'running' || i.state === 'conflict');
  }

  /** Queues what was picked below folder `dir` and starts sending. */
  async add(dir: string, picked: Picked): Promise<void> {
    for (const d of picked.dirs) {
      try {
        await this.api.createDir(joinPath(dir, d));
      } catch {
        // The file uploads below create their folders anyway; only empty
        // folders depend on this call.
      }
    }
    for (const p of picked.files) {
      this.items.push({
        id: nextId++,
        target: joinPath(dir, p.relPath),
        file: p.file,
        loaded: 0,
        state: 'queued',
        error: '',
        override: false,
        keepBoth: false,
        resumed: 0,
      });
    }
    this.forAll = null;
    void this.pump();
  }

  retry(id: number): void {
    const item = this.items.find((i) => i.id === id);
    if (!item || (item.state !== 'failed' && item.state !== 'cancelled')) return;
    item.state = 'queued';
    item.loaded = 0;
    item.error = '';
    void this.pump();
  }

  cancel(id: number): void {
    const item = this.items.find((i) => i.id === id);
    if (!item) return;
    if (item.state === 'running') {
      this.xhr?.abort();
      this.tus?.abort();
    }
    else if (item.state === 'queued') item.state = 'cancelled';
  }

  cancelAll(): void {
    for (const i of this.items) if (i.state === 'queued') i.state = 'cancelled';
    this.xhr?.abort();
    this.tus?.abort();
  }

  clearFinished(): void {
    this.items = this.items.filter((i) => i.state === 'queued' || i.state === 'running' || i.state === 'conflict');
  }

  private async pump(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      for (;;) {
        const item = this.items.find((i) => i.state === 'queued');
        if (!item) break;
        try {
          await this.run(item);
        } catch (e) {
          item.state = 'failed';
          item.error = e instanceof Error ? e.message : String(e);
        }
      }
    } finally {
      this.running = false;
      this.xhr = null;
      this.tus = null;
      this.onFinished();
    }
  }

  private async run(item: UploadItem): Promise<void> {
    item.state = 'running';
    if (useTus(item.file.size, this.tusChunkSize())) {
      // The server picks the free versioned name of a kept copy itself.
      return this.settle(item, await this.sendTus(item), '');
    }
    // A kept copy goes to a hidden temporary name first and is then renamed
    // to the free versioned name that the server picks.
    // Without the rename permission the free name is looked for here instead.
    const viaRename = item.keepBoth && this.canRename();
    if (item.keepBoth && !viaRename) item.target = await this.freeName(item.target);
    const tmp = viaRename ? joinPath(parentPath(item.target), `.${baseName(item.target)}.${item.id}.part`) : '';
    const status = await this.send(item, tmp || item.target, item.override);
    return this.settle(item, status, tmp);
  }

  /** What the answer `status` to the upload of `item` (sent to `tmp` when set) makes of it. */
  private async settle(item: UploadItem, status: number, tmp: string): Promise<void> {
    if (status === 200) {
      if (tmp) {
        try {
          await this.api.patch('rename', tmp, item.target, { rename: true });
        } catch (e) {
          await this.api.remove(tmp).catch(() => undefined);
          item.state = 'failed';
          item.error = e instanceof Error ? e.message : String(e);
          return;
        }
      }
      item.loaded = item.file.size;
      item.state = 'done';
      return;
    }
    if (status === 409) {
      const { decision } = await this.decide(item);
      item.loaded = 0;
      if (decision === 'skip') item.state = 'skipped';
      else {
        item.override = decision === 'replace';
        item.keepBoth = decision === 'keep';
        item.state = 'queued';
      }
      return;
    }
    if (status === -1) {
      item.state = 'cancelled';
      item.loaded = 0;
      return;
    }
    item.state = 'failed';
    item.error = status === 0 ? 'network error' : `HTTP ${status}`;
  }

  /** The first of name, name(1), name(2)… that does not exist yet, as the server counts. */
  private async freeName(path: string): Promise<string> {
    const dir = parentPath(path);
    const [base, ext] = splitExtension(baseName(path));
    for (let n = 1; n < 10000; n++) {
      const candidate = joinPath(dir, `${base}(${n})${ext}`);
      try {
        await this.api.resource(candidate);
      } catch (e) {
        if (e instanceof ApiError && e.status === 404) return candidate;
        throw e;
      }
    }
    return path;
  }

  private decide(item: UploadItem): Promise<{ decision: Decision; all: boolean }> {
    if (this.forAll) return Promise.resolve({ decision: this.forAll, all: true });
    item.state = 'conflict';
    return new Promise((resolve) => {
      this.conflict = {
        item,
        resolve: (d) => {
          this.conflict = null;
          if (d.all) this.forAll = d.decision;
          resolve(d);
        },
      };
    });
  }

  /** Sends the raw bytes; the HTTP status, 0 for a network failure, -1 when cancelled. */
  private send(item: UploadItem, path: string, override: boolean): Promise<number> {
    return new Promise((resolve) => {
      const xhr = new XMLHttpRequest();
      this.xhr = xhr;
      xhr.open('POST', `${this.api.baseUrl}/api/resources${encodePath(path)}?override=${override}`);
      if (this.api.token) xhr.setRequestHeader('X-Auth', this.api.token);
      xhr.upload.onprogress = (e) => {
        item.loaded = e.loaded;
        this.sample();
      };
      xhr.onload = () => resolve(xhr.status);
      xhr.onerror = () => resolve(0);
      xhr.onabort = () => resolve(-1);
      xhr.send(item.file);
    });
  }

  /** Sends `item` in resumable chunks; the same statuses as send. */
  private sendTus(item: UploadItem): Promise<number> {
    const upload = new TusUpload({
      file: item.file,
      target: item.target,
      override: item.override,
      rename: item.keepBoth,
      baseUrl: this.api.baseUrl,
      token: () => this.api.token,
      chunkSize: this.tusChunkSize(),
      onProgress: (loaded, resumed) => {
        item.loaded = loaded;
        item.resumed = resumed;
        this.sample();
      },
    });
    this.tus = upload;
    return upload.run();
  }

  private sample(): void {
    const now = performance.now();
    // Bytes the server held before a resumed upload went on were not sent now.
    const resumed = this.items.reduce((s, i) => s + i.resumed, 0);
    this.samples.push({ t: now, bytes: this.doneBytes - resumed });
    while (this.samples.length > 2 && now - this.samples[0].t > 5000) this.samples.shift();
    const r = rate(this.samples, this.totalBytes - this.doneBytes);
    this.speed = r.speed;
    this.eta = r.eta;
  }
}
