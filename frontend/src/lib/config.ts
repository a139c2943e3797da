// Page configuration, as the server injects it into the page template.

export interface PageConfig {
  Name: string;
  DisableExternal: boolean;
  DisableUsedPercentage: boolean;
  Color: string;
  BaseURL: string;
  Version: string;
  StaticURL: string;
  Signup: boolean;
  NoAuth: boolean;
  AuthMethod: string;
  LoginPage: boolean;
  CSS: boolean;
  ReCaptcha: boolean;
  Theme: string;
  EnableThumbs: boolean;
  ResizePreview: boolean;
  EnableExec: boolean;
  /** Whether a delete goes into the user's trash rather than away for good. */
  Trash: boolean;
  /** The minimum length of account passwords, in characters, as decimal text; "0": none. */
  MinimumPasswordLength: string;
  /** Bytes per request of a resumable upload, as a decimal string; "0" when they are off. */
  TusChunkSize: string;
  ReCaptchaHost?: string;
  ReCaptchaKey?: string;
}

export const defaults: PageConfig = {
  Name: '',
  DisableExternal: false,
  DisableUsedPercentage: false,
  Color: '',
  BaseURL: '',
  Version: '(untracked)',
  StaticURL: '/static',
  Signup: false,
  NoAuth: false,
  AuthMethod: 'json',
  LoginPage: true,
  CSS: false,
  ReCaptcha: false,
  Theme: '',
  EnableThumbs: true,
  ResizePreview: true,
  EnableExec: false,
  Trash: false,
  MinimumPasswordLength: '0',
  TusChunkSize: '0',
};

/** Merges what the page carried over the defaults, keeping only values of the expected type. */
export function readConfig(raw: unknown): PageConfig {
  const out: PageConfig = { ...defaults };
  if (!raw || typeof raw !== 'object') return out;
  const src = raw as Record<string, unknown>;
  const target = out as unknown as Record<string, unknown>;
  for (const key of Object.keys(defaults)) {
    const v = src[key];
    if (v !== undefined && typeof v === typeof target[key]) target[key] = v;
  }
  for (const key of ['ReCaptchaHost', 'ReCaptchaKey']) {
    if (typeof src[key] === 'string') target[key] = src[key];
  }
  out.BaseURL = out.BaseURL.replace(/\/+$/, '');
  out.StaticURL = out.StaticURL.replace(/\/+$/, '');
  return out;
}

/** The minimum length of account passwords the page carries; 0 when it names none. */
export function minimumPasswordLength(c: Pick<PageConfig, 'MinimumPasswordLength'>): number {
  const n = Number(c.MinimumPasswordLength);
  return /^\d+$/.test(c.MinimumPasswordLength) && Number.isSafeInteger(n) ? n : 0;
}

/** The page's JSON data block, parsed; null when it is missing or holds no JSON (unrendered). */
export function readDataBlock(doc: Pick<Document, 'getElementById'>): unknown {
  const text = doc.getElementById('dv-config')?.textContent;
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/**
 * Where the bundle was served from, when the page data could not be read (the
 * page was not rendered by the server): the static
 * URL is the folder above the bundle's assets, the base URL the one above that.
 */
export function locateFromScript(scriptUrl: string): Partial<PageConfig> {
  let path: string;
  try {
    path = new URL(scriptUrl).pathname;
  } catch {
    return {};
  }
  const m = /^(.*)\/static\/assets\/[^/]+$/.exec(path);
  if (!m) return {};
  return { BaseURL: m[1], StaticURL: `${m[1]}/static` };
}

function load(): PageConfig {
  if (typeof document === 'undefined') return readConfig(null);
  const data = readDataBlock(document);
  if (data) return readConfig(data);
  return readConfig({ ...defaults, ...locateFromScript(import.meta.url) });
}

export const config: PageConfig = load();
