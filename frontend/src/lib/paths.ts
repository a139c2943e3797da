// Paths inside the user's scope are slash-separated and absolute ("/" is the root).

/** Cleans a scope path: one leading slash, no empty, "." or ".." segments. */
export function cleanPath(path: string): string {
  const out: string[] = [];
  for (const seg of path.split('/')) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') out.pop();
    else out.push(seg);
  }
  return '/' + out.join('/');
}

export function joinPath(dir: string, name: string): string {
  return cleanPath(`${dir}/${name}`);
}

export function parentPath(path: string): string {
  const clean = cleanPath(path);
  const i = clean.lastIndexOf('/');
  return i <= 0 ? '/' : clean.slice(0, i);
}

export function baseName(path: string): string {
  const clean = cleanPath(path);
  return clean.slice(clean.lastIndexOf('/') + 1);
}

/** Percent-encodes every segment so that names with "#", "?", "%" or spaces survive a URL. */
export function encodePath(path: string): string {
  return path
    .split('/')
    .map((seg) => encodeURIComponent(seg))
    .join('/');
}

export interface Crumb {
  name: string;
  path: string;
}

/** The chain of folders from the root to `path`, the root first. */
export function breadcrumbs(path: string): Crumb[] {
  const crumbs: Crumb[] = [{ name: '', path: '/' }];
  let acc = '';
  for (const seg of cleanPath(path).split('/')) {
    if (!seg) continue;
    acc += '/' + seg;
    crumbs.push({ name: seg, path: acc });
  }
  return crumbs;
}

/** The browser path that shows `path` of the scope; directories end in "/". */
export function clientUrl(baseUrl: string, path: string, isDir: boolean): string {
  const clean = cleanPath(path);
  const tail = isDir && clean !== '/' ? clean + '/' : clean;
  return `${baseUrl}/files${encodePath(tail)}`;
}

/** The scope path a browser path names, or null when it is not a file view. */
export function pathFromClientUrl(baseUrl: string, pathname: string): string | null {
  if (!pathname.startsWith(baseUrl)) return null;
  const rest = pathname.slice(baseUrl.length);
  if (rest !== '/files' && !rest.startsWith('/files/')) return null;
  let decoded: string;
  try {
    decoded = decodeURIComponent(rest.slice('/files'.length));
  } catch {
    return null;
  }
  return cleanPath(decoded);
}

/** Splits a name into base and extension the way the server does (last dot). */
export function splitExtension(name: string): [string, string] {
  const i = name.lastIndexOf('.');
  if (i < 0) return [name, ''];
  return [name.slice(0, i), name.slice(i)];
}

/**
 * Where the part of a name to retype ends, as a rename selects it: before the
 * extension of a file, the whole name of a folder or of a dot-file like ".bashrc".
 */
export function stemLength(name: string, isDir: boolean): number {
  const i = name.lastIndexOf('.');
  return isDir || i <= 0 ? name.length : i;
}

/** Encodes a selection for the "files" key: commas inside names are encoded twice. */
export function encodeFilesParam(names: string[]): string {
  return names.map((n) => encodeURIComponent(encodeURIComponent(n))).join(',');
}
