import { describe, expect, it } from 'vitest';
import { colorOk, fieldId, homeDirName, hostOk, passwordLength, passwordProblems, problemText, proxyOk, regexProblem, ruleProblem, settingsProblems, userProblems } from './validate';
import { newUserFrom, normalizeSettings } from './settings';
import { loadLanguage, setLocale } from './i18n';

describe('regexProblem', () => {
  it.each([
    ['\\.secret$', null],
    ['^/private/', null],
    ['(?i)^/photos/.*\\.jpe?g$', null],
    ['(?P<year>\\d{4})-\\d\\d', null],
    ['\\A/tmp\\z', null],
    ['\\Q(a+b)\\E$', null],
    ['[]a]', null],
    ['[^]a]x', null],
    ['(?s:a.b)', null],
    ['', 'errRegexEmpty'],
    ['a)|(b', 'errRegexInvalid'],
    ['([a-z]', 'errRegexInvalid'],
    ['x**', 'errRegexInvalid'],
    ['[abc', 'errRegexInvalid'],
    ['trailing\\', 'errRegexInvalid'],
    ['(a)\\1', 'errRegexUnsupported'],
    ['(?<n>a)\\k<n>', 'errRegexUnsupported'],
    ['foo(?=bar)', 'errRegexUnsupported'],
    ['(?<!x)y', 'errRegexUnsupported'],
    ['(?!x)y', 'errRegexUnsupported'],
  ])('%s → %s', (raw, want) => {
    expect(regexProblem(raw)).toBe(want);
  });

  it('treats an escaped backslash before a digit as a literal', () => {
    expect(regexProblem('a\\\\1')).toBe(null);
  });

  it('keeps parentheses inside a class literal', () => {
    expect(regexProblem('[(?=]x')).toBe(null);
  });
});

describe('ruleProblem', () => {
  it.each([
    [{ regex: false, allow: false, path: '/private', regexp: null }, null],
    [{ regex: false, allow: false, path: '', regexp: null }, 'errRuleEmpty'],
    [{ regex: false, allow: true, path: 'private', regexp: null }, 'errRulePath'],
    [{ regex: true, allow: false, path: '', regexp: { raw: '\\.env$' } }, null],
    [{ regex: true, allow: false, path: '', regexp: { raw: '(' } }, 'errRegexInvalid'],
    [{ regex: true, allow: false, path: '/x', regexp: null }, 'errRegexEmpty'],
  ])('%j → %s', (rule, want) => {
    expect(ruleProblem(rule)).toBe(want);
  });
});

describe('userProblems', () => {
  const valid = { ...newUserFrom(null), username: 'alice', password: 'pw' };
  const opts = { creating: true, confirm: 'pw', createUserDir: true };

  it('accepts a complete new user', () => {
    expect(userProblems(valid, opts)).toEqual([]);
  });

  it.each([
    ['empty username', { username: '  ' }, {}, 'username', 'errEmptyUsername'],
    ['name without a home folder', { username: '..' }, {}, 'username', 'errHomeDirName'],
    ['empty password on create', { password: '' }, { confirm: '' }, 'password', 'errEmptyPassword'],
    ['confirmation differs', {}, { confirm: 'px' }, 'confirm', 'passwordsDiffer'],
    ['invalid command pattern', { commands: ['ls', '(('] }, {}, 'commands', 'errCommandInvalid'],
    ['invalid second rule', { rules: [{ regex: false, allow: false, path: '/a', regexp: null }, { regex: true, allow: false, path: '', regexp: { raw: '[' } }] }, {}, 'rules.1', 'errRegexInvalid'],
  ])('%s', (_name, patch, optPatch, field, error) => {
    expect(userProblems({ ...valid, ...patch }, { ...opts, ...optPatch })).toContainEqual({ field, error });
  });

  it('holds a new password to the minimum, on create and edit', () => {
    const short = { field: 'password', error: 'errPasswordShort', params: { n: 12 } };
    expect(userProblems(valid, { ...opts, minimumLength: 12 })).toContainEqual(short);
    expect(userProblems(valid, { ...opts, creating: false, minimumLength: 12 })).toContainEqual(short);
    const long = { ...valid, password: 'é'.repeat(12) };
    expect(userProblems(long, { ...opts, confirm: long.password, minimumLength: 12 })).toEqual([]);
    // An edit that keeps the stored password has nothing to measure.
    expect(userProblems({ ...valid, password: '' }, { ...opts, creating: false, confirm: '', minimumLength: 12 })).toEqual([]);
  });

  it('lets an edit keep the stored password', () => {
    expect(userProblems({ ...valid, password: '' }, { ...opts, creating: false, confirm: '' })).toEqual([]);
  });

  it('accepts a name without a home folder when a scope is given or folders are off', () => {
    expect(userProblems({ ...valid, username: '..', scope: '/shared' }, opts)).toEqual([]);
    expect(userProblems({ ...valid, username: '..' }, { ...opts, createUserDir: false })).toEqual([]);
  });
});

describe('homeDirName', () => {
  it.each([
    ['Bob Smith!!', 'Bob-Smith-'],
    ['../bob', '-bob'],
    ['..', ''],
    ['alice@example.org', 'alice@example.org'],
  ])('%s → %s', (name, want) => {
    expect(homeDirName(name)).toBe(want);
  });
});

describe('passwordProblems', () => {
  it('needs a password and a matching confirmation', () => {
    expect(passwordProblems('', '')).toEqual([{ field: 'password', error: 'errEmptyPassword' }]);
    expect(passwordProblems('a', 'b')).toEqual([{ field: 'confirm', error: 'passwordsDiffer' }]);
    expect(passwordProblems('a', 'a')).toEqual([]);
  });

  const short = (n: number) => [{ field: 'password', error: 'errPasswordShort', params: { n } }];
  // Code points, as the server counts: "é" is one, an emoji outside the first plane one (two
  // UTF-16 units), "e" with a combining accent two.
  it.each([
    ['abcdefghijk', 12, short(12)],
    ['abcdefghijkl', 12, []],
    ['é'.repeat(12), 12, []],
    ['é'.repeat(11), 12, short(12)],
    ['🔑'.repeat(6), 12, short(12)],
    ['🔑'.repeat(12), 12, []],
    ['e\u0301'.repeat(6), 12, []],
    ['a', 0, []],
  ])('%j at a minimum of %d', (password, minimum, want) => {
    expect(passwordProblems(password, password, minimum)).toEqual(want);
  });

  it('checks the length before the confirmation', () => {
    expect(passwordProblems('short', 'other', 12)).toEqual(short(12));
  });

  it('names the minimum in the message', () => {
    expect(problemText(passwordProblems('abc', 'abc', 12), 'password')).toBe('The password must have at least 12 characters.');
  });

  it('gives the minimum the form its count takes', async () => {
    await loadLanguage('pl');
    try {
      expect(problemText(passwordProblems('abc', 'abc', 12), 'password')).toBe('Hasło musi mieć co najmniej 12 znaków.');
      expect(problemText(passwordProblems('abc', 'abc', 22), 'password')).toBe('Hasło musi mieć co najmniej 22 znaki.');
    } finally {
      setLocale('en');
    }
  });

  it('counts code points', () => {
    expect(passwordLength('🔑é')).toBe(2);
  });
});

describe('settingsProblems', () => {
  const base = normalizeSettings({});

  it('accepts the defaults', () => {
    expect(settingsProblems(base)).toEqual([]);
  });

  it.each([
    ['relative home base', { userHomeBasePath: 'users' }, 'userHomeBasePath', 'errBasePath'],
    ['bad colour', { branding: { ...base.branding, color: 'red; background: url(x)' } }, 'branding.color', 'errColor'],
    ['unknown theme', { branding: { ...base.branding, theme: 'neon' } }, 'branding.theme', 'errTheme'],
    ['bad default command', { defaults: { ...base.defaults, commands: ['[x'] } }, 'defaults.commands', 'errCommandInvalid'],
    ['bad global rule', { rules: [{ regex: false, allow: false, path: 'x', regexp: null }] }, 'rules.0', 'errRulePath'],
    ['negative share cap', { maxSharesPerUser: -1 }, 'maxSharesPerUser', 'errWholeNumber'],
    ['emptied share cap', { maxSharesPerUser: null as unknown as number }, 'maxSharesPerUser', 'errWholeNumber'],
    ['fractional commands per user', { exec: { ...base.exec, maxPerUser: 1.5 } }, 'exec.maxPerUser', 'errPositiveNumber'],
    ['no commands per user', { exec: { ...base.exec, maxPerUser: 0 } }, 'exec.maxPerUser', 'errPositiveNumber'],
    ['negative time limit', { exec: { ...base.exec, timeLimit: -5 } }, 'exec.timeLimit', 'errWholeNumber'],
    ['a URL for a host', { allowedHosts: ['files.example.org', 'https://files.example.org/'] }, 'allowedHosts', 'errHost'],
    ['a host name for a proxy', { trustedProxies: ['proxy.local'] }, 'trustedProxies', 'errProxy'],
  ])('%s', (_name, patch, field, error) => {
    expect(settingsProblems({ ...base, ...patch })).toContainEqual({ field, error });
  });
});

describe('hostOk', () => {
  it.each([
    ['files.example.org', true],
    ['localhost', true],
    ['files.example.org:8080', true],
    ['127.0.0.1', true],
    ['[::1]', true],
    ['[::1]:443', true],
    ['xn--bcher-kva.example', true],
    ['', false],
    ['https://files.example.org', false],
    ['files.example.org/path', false],
    ['files example.org', false],
    ['-bad.example', false],
    ['a..b', false],
    ['host:99999', false],
    ['[zz::1]', false],
    ['*.example.org', false],
  ])('%s → %s', (h, want) => {
    expect(hostOk(h)).toBe(want);
  });
});

describe('proxyOk', () => {
  it.each([
    ['10.0.0.0/8', true],
    ['192.0.2.7', true],
    ['127.0.0.1/32', true],
    ['0.0.0.0/0', true],
    ['::1', true],
    ['2001:db8::/32', true],
    ['fd00::/128', true],
    ['10.0.0.0/33', false],
    ['2001:db8::/129', false],
    ['10.1', false],
    ['256.1.1.1', false],
    ['010.0.0.1', false],
    ['10.0.0.0/8/8', false],
    ['10.0.0.0/', false],
    ['proxy.local', false],
    ['', false],
  ])('%s → %s', (p, want) => {
    expect(proxyOk(p)).toBe(want);
  });
});

describe('colorOk', () => {
  it.each([
    ['', true],
    ['#2563eb', true],
    ['#abc', true],
    ['teal', true],
    ['rgb(10, 20, 30)', true],
    ['#12345', false],
    ['red;', false],
    ['url(x)', false],
  ])('%s → %s', (c, want) => {
    expect(colorOk(c)).toBe(want);
  });
});

describe('field messages', () => {
  const problems = passwordProblems('a', 'b');
  it('shows the first problem of a field and nothing for a field without one', () => {
    expect(problems.length).toBeGreaterThan(0);
    expect(problemText(problems, problems[0].field)).not.toBe('');
    expect(problemText(problems, 'no-such-field')).toBe('');
  });

  it.each([
    ['f', 'username', 'f-username'],
    ['f', 'branding.color', 'f-branding-color'],
    ['pw', 'defaults.perm.admin', 'pw-defaults-perm-admin'],
  ])('fieldId(%s, %s)', (prefix, field, want) => expect(fieldId(prefix, field)).toBe(want));
});
