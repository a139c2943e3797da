// Editing accounts and settings: copies to edit, the "which" list of a profile
// change, the rule list's order, and the records sent back to the server.

import { ApiError, type Api, type ExecSettings, type Perms, type Rule, type SettingsData, type UserDefaults, type UserRecord } from './api';
import { refusalReason } from './errors';
import { t, type MessageKey } from './i18n';

export const permNames: (keyof Perms)[] = ['admin', 'execute', 'create', 'rename', 'modify', 'delete', 'share', 'download', 'webdav'];

/** The five events that carry hooks, each with a "before_" and an "after_" list. */
export const hookEvents = ['save', 'copy', 'rename', 'upload', 'delete'] as const;

export const locales: { code: string; name: string }[] = [
  { code: 'en', name: 'English' },
  { code: 'de', name: 'Deutsch' },
  { code: 'es', name: 'Español' },
  { code: 'fr', name: 'Français' },
  { code: 'it', name: 'Italiano' },
  { code: 'nl', name: 'Nederlands' },
  { code: 'pl', name: 'Polski' },
  { code: 'pt-BR', name: 'Português (Brasil)' },
  { code: 'ja', name: '日本語' },
  { code: 'zh-CN', name: '简体中文' },
];

export const viewModes = ['list', 'mosaic'] as const;

/** The own-profile fields a user may change, under the keys the server's "which" takes. */
export const profileFields = ['locale', 'viewMode', 'singleClick', 'hideDotfiles', 'dateFormat'] as const;
export type ProfileField = (typeof profileFields)[number];
export type Profile = Pick<UserRecord, ProfileField>;

/** The profile fields that differ between what was loaded and what the form holds. */
export function profileWhich(before: Profile, after: Profile): ProfileField[] {
  return profileFields.filter((f) => before[f] !== after[f]);
}

/** Moves the rule at `index` by `delta` places; out of range leaves the list as it is. */
export function moveRule<T>(list: readonly T[], index: number, delta: number): T[] {
  const to = index + delta;
  const out = [...list];
  if (index < 0 || index >= list.length || to < 0 || to >= list.length) return out;
  const [item] = out.splice(index, 1);
  out.splice(to, 0, item);
  return out;
}

/** A rule as the form edits it: one text, whichever kind it is. */
export interface RuleDraft {
  allow: boolean;
  regex: boolean;
  text: string;
}

export function ruleToDraft(r: Rule): RuleDraft {
  return { allow: r.allow, regex: r.regex, text: r.regex ? (r.regexp?.raw ?? '') : r.path };
}

export function draftToRule(d: RuleDraft): Rule {
  return d.regex
    ? { regex: true, allow: d.allow, path: '', regexp: { raw: d.text } }
    : { regex: false, allow: d.allow, path: d.text, regexp: null };
}

/** Lines of a text area as a list: blank lines dropped, surrounding blanks trimmed. */
export function linesToList(text: string): string[] {
  return text
    .split('\n')
    .map((l) => l.trim())
    .filter(Boolean);
}

export function listToLines(list: readonly string[] | null | undefined): string {
  return (list ?? []).join('\n');
}

/** The shell as words separated by blanks, e.g. "/bin/sh -c". */
export function shellToWords(text: string): string[] {
  return text.split(/\s+/).filter(Boolean);
}

export function noPerms(): Perms {
  return { admin: false, execute: false, create: false, rename: false, modify: false, delete: false, share: false, download: false };
}

/** A new account prefilled from the defaults for new users. */
export function newUserFrom(d: UserDefaults | null): UserRecord {
  return {
    id: 0,
    username: '',
    password: '',
    scope: d?.scope ?? '',
    locale: d?.locale || 'en',
    lockPassword: false,
    viewMode: d?.viewMode || 'list',
    singleClick: d?.singleClick ?? false,
    perm: { ...noPerms(), ...(d?.perm ?? {}) },
    commands: [...(d?.commands ?? [])],
    sorting: { by: d?.sorting?.by || 'name', asc: d?.sorting?.asc ?? false },
    rules: [],
    hideDotfiles: d?.hideDotfiles ?? false,
    dateFormat: d?.dateFormat ?? false,
  };
}

/** Fills what an older or sparse record may lack, so that the forms can bind to every field. */
export function normalizeUser(u: Partial<UserRecord>): UserRecord {
  const base = newUserFrom(null);
  return {
    ...base,
    ...u,
    password: '',
    perm: { ...noPerms(), ...(u.perm ?? {}) },
    commands: [...(u.commands ?? [])],
    rules: (u.rules ?? []).map((r) => ({ ...r })),
    sorting: { ...base.sorting, ...(u.sorting ?? {}) },
  };
}

/** Every hook key with its list: the ten of the five events first, then any others stored. */
export function hookKeys(commands: Record<string, string[]> | null | undefined): string[] {
  const keys: string[] = [];
  for (const e of hookEvents) keys.push(`before_${e}`, `after_${e}`);
  for (const k of Object.keys(commands ?? {}).sort()) if (!keys.includes(k)) keys.push(k);
  return keys;
}

export const execDefaults: ExecSettings = { network: false, sandboxHooks: false, maxPerUser: 4, timeLimit: 0, allowRegexpRules: false };
export const maxSharesDefault = 1000;

/** A whole number of at least zero as stored, else `fallback`. */
function count(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : fallback;
}

function strings(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

/**
 * The settings as the form edits them, with every member present; what an
 * older server lacks takes its default. Members this screen does not know
 * stay as they came, so that saving keeps them.
 */
export function normalizeSettings(s: Partial<SettingsData>): SettingsData {
  const d = s.defaults;
  const exec: Partial<ExecSettings> = s.exec ?? {};
  return {
    ...s,
    signup: !!s.signup,
    createUserDir: !!s.createUserDir,
    userHomeBasePath: s.userHomeBasePath ?? '/users',
    defaults: {
      ...d,
      scope: d?.scope ?? '',
      locale: d?.locale || 'en',
      viewMode: d?.viewMode || 'mosaic',
      singleClick: !!d?.singleClick,
      sorting: { ...d?.sorting, by: d?.sorting?.by || 'name', asc: !!d?.sorting?.asc },
      perm: { ...noPerms(), ...(d?.perm ?? {}) },
      commands: [...(d?.commands ?? [])],
      hideDotfiles: !!d?.hideDotfiles,
      dateFormat: !!d?.dateFormat,
    },
    rules: (s.rules ?? []).map((r) => ({ ...r })),
    branding: {
      ...s.branding,
      name: s.branding?.name ?? '',
      disableExternal: !!s.branding?.disableExternal,
      disableUsedPercentage: !!s.branding?.disableUsedPercentage,
      files: s.branding?.files ?? '',
      theme: s.branding?.theme ?? '',
      color: s.branding?.color ?? '',
    },
    shell: [...(s.shell ?? [])],
    commands: Object.fromEntries(Object.entries(s.commands ?? {}).map(([k, v]) => [k, [...(v ?? [])]])),
    allowLinksInRoot: !!s.allowLinksInRoot,
    exec: {
      ...exec,
      network: !!exec.network,
      sandboxHooks: !!exec.sandboxHooks,
      maxPerUser: count(exec.maxPerUser, execDefaults.maxPerUser),
      timeLimit: count(exec.timeLimit, execDefaults.timeLimit),
      allowRegexpRules: !!exec.allowRegexpRules,
    },
    maxSharesPerUser: count(s.maxSharesPerUser, maxSharesDefault),
    // A server from before the minimum sends none, and has none.
    minimumPasswordLength: count(s.minimumPasswordLength, 0),
    allowedHosts: strings(s.allowedHosts),
    trustedProxies: strings(s.trustedProxies),
  };
}

/**
 * Whether sign-up would give each new account the whole server root: on, no
 * home folders, and the root as the default scope. The server refuses such
 * sign-ups, so the screen says why next to the switch.
 */
export function signupGivesRoot(s: Pick<SettingsData, 'signup' | 'createUserDir'> & { defaults: Pick<UserDefaults, 'scope'> }): boolean {
  return s.signup && !s.createUserDir && ['', '.', '/'].includes(s.defaults.scope);
}

/**
 * The text for a refused request. The server answers failures with their
 * status alone, so the status picks the message; `refusal` says what a
 * refusal of this request most likely means.
 */
export function describeFailure(e: unknown, refusal: MessageKey = 'refused'): string {
  if (e instanceof ApiError) {
    if (e.status === 0) return t('networkError');
    const reason = refusalReason(e);
    if (e.status === 403 && !reason) return t('forbidden');
    if (e.status === 404) return t('notFound');
    return t(refusal, { status: `${e.status}` + (reason ? `: ${reason}` : '') });
  }
  return String(e);
}


/**
 * A new password ends every session opened before it, this one included; the
 * new password opens the next. Where that sign-in fails (a method that takes
 * no password, a challenge), the next request asks for the form instead.
 */
export async function signInAgain(api: Api, username: string, password: string): Promise<void> {
  try {
    await api.login(username, password);
  } catch {
    // Nothing to do: the session ends at its next request.
  }
}
