import { describe, expect, it } from 'vitest';
import { Api, ApiError, type SettingsData } from './api';
import {
  describeFailure,
  draftToRule,
  hookKeys,
  linesToList,
  moveRule,
  newUserFrom,
  normalizeSettings,
  normalizeUser,
  profileWhich,
  ruleToDraft,
  shellToWords,
  signInAgain,
  signupGivesRoot,
} from './settings';
import { settingsClientUrl, settingsFromClientUrl } from './settingsRoute';

describe('profileWhich', () => {
  const before = { locale: 'en', viewMode: 'list', singleClick: false, hideDotfiles: false, dateFormat: false };

  it.each([
    ['nothing changed', {}, []],
    ['locale only', { locale: 'de' }, ['locale']],
    ['two fields, in field order', { dateFormat: true, viewMode: 'mosaic' }, ['viewMode', 'dateFormat']],
    ['every field', { locale: 'de', viewMode: 'mosaic', singleClick: true, hideDotfiles: true, dateFormat: true }, ['locale', 'viewMode', 'singleClick', 'hideDotfiles', 'dateFormat']],
  ])('%s', (_name, patch, want) => {
    expect(profileWhich(before, { ...before, ...patch })).toEqual(want);
  });

  it('never names a field a user may not change', () => {
    const changed = { locale: 'de', viewMode: 'mosaic', singleClick: true, hideDotfiles: true, dateFormat: true };
    const which = profileWhich(before, changed).map((w) => w[0].toUpperCase() + w.slice(1));
    for (const f of ['Username', 'Scope', 'LockPassword', 'Perm', 'Commands', 'Rules']) expect(which).not.toContain(f);
  });
});

describe('moveRule', () => {
  const list = ['a', 'b', 'c', 'd'];
  it.each([
    [1, -1, ['b', 'a', 'c', 'd']],
    [1, 1, ['a', 'c', 'b', 'd']],
    [0, -1, ['a', 'b', 'c', 'd']],
    [3, 1, ['a', 'b', 'c', 'd']],
    [0, 3, ['b', 'c', 'd', 'a']],
    [7, -1, ['a', 'b', 'c', 'd']],
  ])('index %i by %i', (i, d, want) => {
    expect(moveRule(list, i, d)).toEqual(want);
  });

  it('leaves the given list alone', () => {
    moveRule(list, 0, 1);
    expect(list).toEqual(['a', 'b', 'c', 'd']);
  });
});

describe('rule drafts', () => {
  it('switches kinds without leaving the other kind behind', () => {
    const prefix = { regex: false, allow: false, path: '/private', regexp: null };
    const asRegex = draftToRule({ ...ruleToDraft(prefix), regex: true });
    expect(asRegex).toEqual({ regex: true, allow: false, path: '', regexp: { raw: '/private' } });
    expect(draftToRule(ruleToDraft(asRegex))).toEqual(asRegex);
    expect(draftToRule({ ...ruleToDraft(asRegex), regex: false, allow: true })).toEqual({ regex: false, allow: true, path: '/private', regexp: null });
  });
});

describe('lists in text', () => {
  it('drops blank lines and trims', () => {
    expect(linesToList('  ls \n\n^git .*$\n  ')).toEqual(['ls', '^git .*$']);
    expect(shellToWords('  /bin/sh   -c ')).toEqual(['/bin/sh', '-c']);
    expect(shellToWords('')).toEqual([]);
  });
});

describe('records', () => {
  it('prefills a new user from the defaults without sharing their lists', () => {
    const defaults = normalizeSettings({ defaults: { scope: '/s', locale: 'de', viewMode: 'list', singleClick: true, sorting: { by: 'size', asc: true }, perm: { admin: false, execute: false, create: true, rename: false, modify: true, delete: false, share: false, download: true }, commands: ['ls'], hideDotfiles: true, dateFormat: true } }).defaults;
    const u = newUserFrom(defaults);
    expect(u).toMatchObject({ id: 0, username: '', password: '', scope: '/s', locale: 'de', singleClick: true, hideDotfiles: true, dateFormat: true, sorting: { by: 'size', asc: true }, rules: [] });
    expect(u.perm.create && u.perm.modify && u.perm.download && !u.perm.delete).toBe(true);
    u.commands.push('rm');
    expect(defaults.commands).toEqual(['ls']);
  });

  it('fills what a sparse user lacks and never carries a password', () => {
    const u = normalizeUser({ id: 3, username: 'bob', password: 'x', perm: { admin: true } as never });
    expect(u.password).toBe('');
    expect(u.perm.admin).toBe(true);
    expect(u.perm.delete).toBe(false);
    expect(u.rules).toEqual([]);
    expect(u.commands).toEqual([]);
  });

  it('lists the ten hook keys, then the others stored', () => {
    expect(hookKeys({ zzz: ['x'], before_save: [] })).toEqual([
      'before_save', 'after_save', 'before_copy', 'after_copy', 'before_rename', 'after_rename',
      'before_upload', 'after_upload', 'before_delete', 'after_delete', 'zzz',
    ]);
  });

  it('gives every settings member, since a missing one would be stored empty', () => {
    const s = normalizeSettings({ signup: true });
    expect(Object.keys(s).sort()).toEqual([
      'allowLinksInRoot', 'allowedHosts', 'branding', 'commands', 'createUserDir', 'defaults', 'exec',
      'maxSharesPerUser', 'minimumPasswordLength', 'rules', 'shell', 'signup', 'trustedProxies', 'userHomeBasePath',
    ]);
    expect(s.userHomeBasePath).toBe('/users');
    // A server from before the minimum has none.
    expect(s.minimumPasswordLength).toBe(0);
    expect(normalizeSettings({ minimumPasswordLength: 12 }).minimumPasswordLength).toBe(12);
  });

  it('gives what an older server lacks its default', () => {
    const s = normalizeSettings({ signup: false });
    expect(s.allowLinksInRoot).toBe(false);
    expect(s.exec).toEqual({ network: false, sandboxHooks: false, maxPerUser: 4, timeLimit: 0, allowRegexpRules: false });
    expect(s.maxSharesPerUser).toBe(1000);
    expect(s.allowedHosts).toEqual([]);
    expect(s.trustedProxies).toEqual([]);
  });

  it('keeps what the server stored, zeros included', () => {
    const s = normalizeSettings({
      allowLinksInRoot: true,
      exec: { network: true, sandboxHooks: true, maxPerUser: 0, timeLimit: 30, allowRegexpRules: true },
      maxSharesPerUser: 0,
      allowedHosts: ['files.example.org'],
      trustedProxies: ['10.0.0.0/8'],
    });
    expect(s.allowLinksInRoot).toBe(true);
    expect(s.exec).toEqual({ network: true, sandboxHooks: true, maxPerUser: 0, timeLimit: 30, allowRegexpRules: true });
    expect(s.maxSharesPerUser).toBe(0);
    expect(s.allowedHosts).toEqual(['files.example.org']);
    expect(s.trustedProxies).toEqual(['10.0.0.0/8']);
  });

  it('keeps members it does not know, at every level, for the save', () => {
    const raw = {
      signup: true,
      tus: { chunkSize: 10 },
      defaults: { scope: '/s', quota: 5 },
      branding: { name: 'x', logo: 'l.svg' },
      exec: { maxPerUser: 2, cpu: 'low' },
    } as unknown as Partial<SettingsData>;
    const s = normalizeSettings(raw) as unknown as Record<string, Record<string, unknown>>;
    expect(s.tus).toEqual({ chunkSize: 10 });
    expect(s.defaults.quota).toBe(5);
    expect(s.branding.logo).toBe('l.svg');
    expect(s.exec.cpu).toBe('low');
    expect(s.exec.maxPerUser).toBe(2);
    expect(JSON.parse(JSON.stringify(normalizeSettings(JSON.parse(JSON.stringify(s)))))).toEqual(JSON.parse(JSON.stringify(s)));
  });
});

describe('signupGivesRoot', () => {
  it.each([
    ['sign-up off', false, false, '', false],
    ['empty scope', true, false, '', true],
    ['dot scope', true, false, '.', true],
    ['slash scope', true, false, '/', true],
    ['home folders on', true, true, '', false],
    ['home folders on, slash scope', true, true, '/', false],
    ['a default scope', true, false, '/people', false],
    ['a relative default scope', true, false, 'people', false],
  ])('%s', (_name, signup, createUserDir, scope, want) => {
    expect(signupGivesRoot({ signup, createUserDir, defaults: { scope } })).toBe(want);
  });
});

describe('settings routes', () => {
  it.each([
    ['/fm/settings', { page: 'profile' }],
    ['/fm/settings/', { page: 'profile' }],
    ['/fm/settings/profile', { page: 'profile' }],
    ['/fm/settings/global', { page: 'global' }],
    ['/fm/settings/users', { page: 'users' }],
    ['/fm/settings/users/new', { page: 'user', id: 'new' }],
    ['/fm/settings/users/12', { page: 'user', id: 12 }],
    ['/fm/settings/users/12/x', { page: 'profile' }],
    ['/fm/settings/nothing', { page: 'profile' }],
    ['/fm/settingsx', null],
    ['/fm/files/settings', null],
    ['/other/settings', null],
  ])('%s', (path, want) => {
    expect(settingsFromClientUrl('/fm', path)).toEqual(want);
  });

  it('round-trips every screen', () => {
    for (const r of [{ page: 'profile' }, { page: 'global' }, { page: 'users' }, { page: 'user', id: 5 }, { page: 'user', id: 'new' }] as const) {
      expect(settingsFromClientUrl('/fm', settingsClientUrl('/fm', r))).toEqual(r);
    }
  });

  it('matches the location the server gives a new user', () => {
    expect(settingsFromClientUrl('', '/settings/users/7')).toEqual({ page: 'user', id: 7 });
  });
});

describe('describeFailure', () => {
  it('names the status, and what a refusal means', () => {
    expect(describeFailure(new ApiError(500, '500 Internal Server Error'), 'refusedCreate')).toContain('username may be taken');
    expect(describeFailure(new ApiError(500, '500 Internal Server Error'))).toContain('500');
    expect(describeFailure(new ApiError(403, ''))).toBe('You may not see this.');
    expect(describeFailure(new ApiError(0, 'offline'))).toBe('The server cannot be reached.');
    // The reason the server gives after its status line is what the administrator needs.
    expect(describeFailure(new ApiError(400, '400 Bad Request: rule 0: invalid expression "(": missing ): ('))).toBe(
      'The server refused the change (400: rule 0: invalid expression "(": missing ): ().',
    );
    expect(describeFailure(new ApiError(400, '400 Bad Request'))).toBe('The server refused the change (400).');
    expect(describeFailure(new ApiError(403, '403 Forbidden: too many share links: each user may hold 2; delete some first'))).toBe(
      'The server refused the change (403: too many share links: each user may hold 2; delete some first).',
    );
  });
});

describe('user requests', () => {
  function recorder(status = 200, headers: Record<string, string> = {}) {
    const calls: { url: string; method: string; body: unknown }[] = [];
    const api = new Api('/fm', { onToken: () => undefined, onExpired: () => undefined }, async (url, init) => {
      calls.push({ url, method: init?.method ?? 'GET', body: init?.body ? JSON.parse(String(init.body)) : null });
      return new Response(status === 201 ? '201 Created\n' : '[]', { status, headers });
    });
    return { api, calls };
  }

  it('creates with an empty "which" and reads the new ID from the location', async () => {
    const { api, calls } = recorder(201, { Location: '/settings/users/9' });
    const id = await api.createUser({ ...newUserFrom(null), username: 'a', password: 'p' });
    expect(id).toBe(9);
    expect(calls[0]).toMatchObject({ url: '/fm/api/users', method: 'POST', body: { what: 'user', which: [] } });
  });

  it('replaces a whole record with "all"', async () => {
    const { api, calls } = recorder();
    await api.replaceUser({ ...newUserFrom(null), id: 4, username: 'a' });
    expect(calls[0]).toMatchObject({ url: '/fm/api/users/4', method: 'PUT', body: { what: 'user', which: ['all'], data: { id: 4 } } });
  });
});

describe('signInAgain', () => {
  it('signs in with the new password, and shrugs off a refusal', async () => {
    const tokens: string[] = [];
    const bodies: unknown[] = [];
    let status = 200;
    const api = new Api('', { onToken: (tok) => tokens.push(tok), onExpired: () => undefined }, async (_url, init) => {
      bodies.push(JSON.parse(String(init?.body)));
      return new Response(status === 200 ? 'a.b.c' : '403 Forbidden\n', { status });
    });
    await signInAgain(api, 'dave', 'new-pass');
    expect(bodies[0]).toMatchObject({ username: 'dave', password: 'new-pass' });
    expect(tokens).toEqual(['a.b.c']);
    status = 403;
    await expect(signInAgain(api, 'dave', 'x')).resolves.toBeUndefined();
  });
});
