// Reading what the user picked or dropped into (relative path, file) pairs,
// and the arithmetic of progress reports.

export interface PickedFile {
  /** Path relative to the folder it is uploaded into, "/"-separated. */
  relPath: string;
  file: File;
}

export interface Picked {
  files: PickedFile[];
  /** Folders that were picked or dropped, empty ones included. */
  dirs: string[];
}

/** Files from an <input type=file>, folders keeping their structure. */
export function fromFileList(list: FileList | File[]): Picked {
  const files: PickedFile[] = [];
  const dirs = new Set<string>();
  for (const file of Array.from(list)) {
    const rel = (file as File & { webkitRelativePath?: string }).webkitRelativePath || file.name;
    files.push({ relPath: rel, file });
    const parts = rel.split('/');
    for (let i = 1; i < parts.length; i++) dirs.add(parts.slice(0, i).join('/'));
  }
  return { files, dirs: [...dirs] };
}

function readAllEntries(reader: FileSystemDirectoryReader): Promise<FileSystemEntry[]> {
  return new Promise((resolve, reject) => {
    const all: FileSystemEntry[] = [];
    const step = () =>
      reader.readEntries((batch) => {
        if (batch.length === 0) resolve(all);
        else {
          all.push(...batch);
          step();
        }
      }, reject);
    step();
  });
}

async function walk(entry: FileSystemEntry, prefix: string, out: Picked): Promise<void> {
  const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
  if (entry.isFile) {
    const file = await new Promise<File>((resolve, reject) => (entry as FileSystemFileEntry).file(resolve, reject));
    out.files.push({ relPath: rel, file });
  } else if (entry.isDirectory) {
    out.dirs.push(rel);
    const children = await readAllEntries((entry as FileSystemDirectoryEntry).createReader());
    for (const child of children) await walk(child, rel, out);
  }
}

/** What a drop carried; dropped folders are read recursively. */
export async function fromDataTransfer(dt: DataTransfer): Promise<Picked> {
  const out: Picked = { files: [], dirs: [] };
  const entries: FileSystemEntry[] = [];
  const loose: File[] = [];
  for (const item of Array.from(dt.items)) {
    if (item.kind !== 'file') continue;
    // Files that already know their place in a folder keep it; otherwise a
    // dropped folder is read through its entry.
    const f = item.getAsFile();
    const entry = item.webkitGetAsEntry?.();
    if (f && (f as File & { webkitRelativePath?: string }).webkitRelativePath) loose.push(f);
    else if (entry) entries.push(entry);
    else if (f) loose.push(f);
  }
  for (const e of entries) await walk(e, '', out);
  const more = fromFileList(loose);
  out.files.push(...more.files);
  out.dirs.push(...more.dirs);
  return out;
}

/** Speed and time left from a window of (time ms, bytes done) samples. */
export function rate(samples: { t: number; bytes: number }[], remaining: number): { speed: number; eta: number } {
  if (samples.length < 2) return { speed: 0, eta: Infinity };
  const first = samples[0];
  const last = samples[samples.length - 1];
  const dt = (last.t - first.t) / 1000;
  if (dt <= 0) return { speed: 0, eta: Infinity };
  const speed = (last.bytes - first.bytes) / dt;
  return { speed, eta: speed > 0 ? remaining / speed : Infinity };
}
