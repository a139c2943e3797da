// What the server would refuse or silently mishandle, caught before a form is sent.
// Each problem names the field it belongs to and a message key of the catalogue.

import { t, type MessageKey } from './i18n';
import type { Rule, SettingsData, UserRecord } from './api';

export interface Problem {
  field: string;
  error: MessageKey;
  /** The values the message names, such as the minimum length of a password. */
  params?: Record<string, number>;
}

/**
 * Why a pattern would not work as a server-side expression, or null when it does.
 * The server's engine has the Perl-like syntax without back-references or
 * look-around, and has a few forms of its own ((?P<name>…), \A, \z, \Q…\E, (?i)).
 * Those are rewritten into their JavaScript equivalents before the browser's
 * engine judges the rest.
 */
export function regexProblem(raw: string): MessageKey | null {
  if (raw === '') return 'errRegexEmpty';
  let out = '';
  let inClass = false;
  for (let i = 0; i < raw.length; i++) {
    const c = raw[i];
    if (c === '\\') {
      const n = raw[i + 1];
      if (n === undefined) return 'errRegexInvalid';
      if (/[1-9]/.test(n) || (n === 'k' && raw[i + 2] === '<')) return 'errRegexUnsupported';
      if (!inClass && n === 'A') out += '^';
      else if (!inClass && n === 'z') out += '$';
      else if (n === 'Q') {
        const end = raw.indexOf('\\E', i + 2);
        const literal = raw.slice(i + 2, end < 0 ? raw.length : end);
        out += literal.replace(/[\\^$.*+?()[\]{}|/-]/g, '\\$&');
        i = end < 0 ? raw.length : end + 1;
        continue;
      } else out += c + n;
      i++;
      continue;
    }
    if (inClass) {
      if (c === ']') inClass = false;
      out += c;
      continue;
    }
    if (c === '[') {
      inClass = true;
      out += c;
      // A "]" right after the opening (or after "^") is a literal member.
      if (raw[i + 1] === '^') out += raw[++i];
      if (raw[i + 1] === ']') out += '\\' + raw[++i];
      continue;
    }
    if (c === '(' && raw[i + 1] === '?') {
      const rest = raw.slice(i);
      if (/^\(\?<?[=!]/.test(rest)) return 'errRegexUnsupported';
      if (rest.startsWith('(?P<')) {
        out += '(?<';
        i += 3;
        continue;
      }
      const flags = /^\(\?[imsU-]+([):])/.exec(rest);
      if (flags) {
        if (flags[1] === ':') out += '(?:';
        i += flags[0].length - 1;
        continue;
      }
    }
    out += c;
  }
  if (inClass) return 'errRegexInvalid';
  try {
    new RegExp(out);
  } catch {
    return 'errRegexInvalid';
  }
  return null;
}

/** The problem of one rule: a prefix must be an absolute path, an expression must compile. */
export function ruleProblem(r: Rule): MessageKey | null {
  if (r.regex) return regexProblem(r.regexp?.raw ?? '');
  if (r.path === '') return 'errRuleEmpty';
  // Paths are tested in their canonical form, which always begins with "/".
  if (!r.path.startsWith('/')) return 'errRulePath';
  return null;
}

function ruleProblems(rules: readonly Rule[], prefix: string): Problem[] {
  const out: Problem[] = [];
  rules.forEach((r, i) => {
    const error = ruleProblem(r);
    if (error) out.push({ field: `${prefix}.${i}`, error });
  });
  return out;
}

function commandProblems(commands: readonly string[], field: string): Problem[] {
  for (const c of commands) {
    if (regexProblem(c)) return [{ field, error: 'errCommandInvalid' }];
  }
  return [];
}

/** The name the server derives for a home directory, as it cleans a user name. */
export function homeDirName(username: string): string {
  return username
    .trim()
    .split('..')
    .join('')
    .replace(/[^A-Za-z0-9@_.-]/g, '-')
    .replace(/-+/g, '-');
}

/** A password's length as the server counts it: in code points, so "é" and "🔑" are one each. */
export function passwordLength(password: string): number {
  return [...password].length;
}

/** The problem of a new password shorter than the installation's minimum (0: none), or null. */
export function passwordLengthProblem(password: string, minimum: number): Problem | null {
  if (minimum > 0 && passwordLength(password) < minimum) return { field: 'password', error: 'errPasswordShort', params: { n: minimum } };
  return null;
}

export interface UserCheck {
  creating: boolean;
  /** The second entry of the password; compared only when a password is given. */
  confirm: string;
  /** The server makes a home directory for a new user without a scope. */
  createUserDir: boolean;
  /** The installation's minimum length of account passwords; 0 or absent: none. */
  minimumLength?: number;
}

export function userProblems(u: UserRecord, opts: UserCheck): Problem[] {
  const out: Problem[] = [];
  if (u.username.trim() === '') out.push({ field: 'username', error: 'errEmptyUsername' });
  else if (opts.creating && opts.createUserDir && u.scope.trim() === '' && ['', '-', '.'].includes(homeDirName(u.username))) {
    out.push({ field: 'username', error: 'errHomeDirName' });
  }
  if (opts.creating && u.password === '') out.push({ field: 'password', error: 'errEmptyPassword' });
  else if (u.password !== '') {
    const short = passwordLengthProblem(u.password, opts.minimumLength ?? 0);
    if (short) out.push(short);
  }
  if (u.password !== '' && u.password !== opts.confirm) out.push({ field: 'confirm', error: 'passwordsDiffer' });
  out.push(...commandProblems(u.commands, 'commands'));
  out.push(...ruleProblems(u.rules, 'rules'));
  return out;
}

export function passwordProblems(password: string, confirm: string, minimumLength = 0): Problem[] {
  if (password === '') return [{ field: 'password', error: 'errEmptyPassword' }];
  const short = passwordLengthProblem(password, minimumLength);
  if (short) return [short];
  if (password !== confirm) return [{ field: 'confirm', error: 'passwordsDiffer' }];
  return [];
}

/** The colours the page applies: hex, a colour name, or an rgb() form. */
export function colorOk(color: string): boolean {
  return color === '' || /^#([0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i.test(color) || /^[a-z]+$/i.test(color) || /^rgba?\([\d\s.,%/]+\)$/i.test(color);
}

/** A whole number of at least `least`, as the counts and limits of the settings take. */
export function wholeNumberOk(v: unknown, least = 0): boolean {
  return typeof v === 'number' && Number.isInteger(v) && v >= least;
}

/** A host name as a request names it, optionally with a port: "files.example.org", "[::1]:8080". */
export function hostOk(host: string): boolean {
  if (host.length > 261) return false;
  const m = /^(\[[0-9a-f:.]+\]|[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*\.?)(:(\d{1,5}))?$/i.exec(host);
  if (!m) return false;
  if (m[6] !== undefined && Number(m[6]) > 65535) return false;
  return !m[1].startsWith('[') || ipv6Ok(m[1].slice(1, -1));
}

// The URL parser is the browser's own address parser: an IPv4 address comes
// back unchanged only when written in full, dotted decimal.
function ipv4Ok(addr: string): boolean {
  if (!/^[0-9.]+$/.test(addr)) return false;
  try {
    return new URL(`http://${addr}/`).hostname === addr;
  } catch {
    return false;
  }
}

function ipv6Ok(addr: string): boolean {
  if (!addr.includes(':') || !/^[0-9a-f:.]+$/i.test(addr)) return false;
  try {
    new URL(`http://[${addr}]/`);
    return true;
  } catch {
    return false;
  }
}

/** An address or a prefix of addresses: "10.0.0.0/8", "192.0.2.7", "2001:db8::/32". */
export function proxyOk(entry: string): boolean {
  const [addr, bits, ...rest] = entry.split('/');
  if (rest.length) return false;
  const v6 = addr.includes(':');
  if (!(v6 ? ipv6Ok(addr) : ipv4Ok(addr))) return false;
  if (bits === undefined) return true;
  return /^\d{1,3}$/.test(bits) && Number(bits) <= (v6 ? 128 : 32);
}

export function settingsProblems(s: SettingsData): Problem[] {
  const out: Problem[] = [];
  // A cap of no commands at all would be the execute permission taken from everyone; the
  // server refuses it, so the screen says so first.
  const counts: [string, unknown, number, MessageKey][] = [
    ['maxSharesPerUser', s.maxSharesPerUser, 0, 'errWholeNumber'],
    ['minimumPasswordLength', s.minimumPasswordLength, 0, 'errWholeNumber'],
    ['exec.maxPerUser', s.exec.maxPerUser, 1, 'errPositiveNumber'],
    ['exec.timeLimit', s.exec.timeLimit, 0, 'errWholeNumber'],
  ];
  for (const [field, v, least, error] of counts) if (!wholeNumberOk(v, least)) out.push({ field, error });
  if (s.allowedHosts.some((h) => !hostOk(h))) out.push({ field: 'allowedHosts', error: 'errHost' });
  if (s.trustedProxies.some((p) => !proxyOk(p))) out.push({ field: 'trustedProxies', error: 'errProxy' });
  if (s.userHomeBasePath !== '' && !s.userHomeBasePath.startsWith('/')) out.push({ field: 'userHomeBasePath', error: 'errBasePath' });
  if (!colorOk(s.branding.color)) out.push({ field: 'branding.color', error: 'errColor' });
  if (!['', 'light', 'dark'].includes(s.branding.theme)) out.push({ field: 'branding.theme', error: 'errTheme' });
  out.push(...commandProblems(s.defaults.commands, 'defaults.commands'));
  out.push(...ruleProblems(s.rules, 'rules'));
  return out;
}

/** The first problem of a field, for the message under it. */
export function problemFor(problems: readonly Problem[], field: string): MessageKey | null {
  return problems.find((p) => p.field === field)?.error ?? null;
}

/** The message shown under a field: its first problem, or nothing. */
export function problemText(problems: readonly Problem[], field: string): string {
  const problem = problems.find((p) => p.field === field);
  return problem ? t(problem.error, problem.params) : '';
}

/** The element ID of a field's input: dots of nested fields become dashes. */
export function fieldId(prefix: string, field: string): string {
  return `${prefix}-${field.replace(/\./g, '-')}`;
}
