import { describe, expect, it } from 'vitest';
import { Api, ApiError, decodeToken } from './api';
import { locateFromScript, minimumPasswordLength, readConfig, readDataBlock } from './config';

function b64url(s: string): string {
  const bin = Array.from(new TextEncoder().encode(s), (b) => String.fromCharCode(b)).join('');
  return btoa(bin).replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_');
}

function token(id: number, extra = ''): string {
  const claims = { user: { id, locale: 'en', perm: { admin: false }, note: extra }, exp: 2000000000, iat: 1 };
  return `${b64url('{"alg":"HS256","typ":"JWT"}')}.${b64url(JSON.stringify(claims))}.sig`;
}

interface Call {
  url: string;
  method: string;
  headers: Record<string, string>;
}

function fakeServer(routes: Record<string, (c: Call) => Response>) {
  const calls: Call[] = [];
  const fetchFn = async (url: string, init?: RequestInit) => {
    const c = { url, method: init?.method ?? 'GET', headers: (init?.headers ?? {}) as Record<string, string> };
    calls.push(c);
    const key = `${c.method} ${url.split('?')[0]}`;
    const h = routes[key];
    return h ? h(c) : new Response('404 Not Found\n', { status: 404 });
  };
  return { calls, fetchFn };
}

describe('api client', () => {
  it('decodes the user snapshot of a token, non-ASCII included', () => {
    expect(decodeToken(token(7, 'ü€'))?.user.id).toBe(7);
    expect(decodeToken('a.b')).toBeNull();
    expect(decodeToken('a.!!!.c')).toBeNull();
  });

  it('sends the token as X-Auth and renews once when the server hints', async () => {
    const seen: string[] = [];
    const fresh = token(1, 'fresh');
    const srv = fakeServer({
      'GET /base/api/resources/a': () =>
        new Response('{"name":"a","isDir":true,"items":[]}', { headers: { 'X-Renew-Token': 'true' } }),
      'POST /base/api/renew': () => new Response(fresh),
    });
    const api = new Api('/base', { onToken: (t) => seen.push(t), onExpired: () => seen.push('expired') }, srv.fetchFn);
    api.token = token(1);
    await Promise.all([api.resource('/a'), api.resource('/a')]);
    await api.renew();
    await new Promise((r) => setTimeout(r, 0));
    expect(srv.calls[0].headers['X-Auth']).toBe(token(1));
    expect(srv.calls.filter((c) => c.url === '/base/api/renew')).toHaveLength(1);
    expect(seen).toEqual([fresh]);
    expect(api.token).toBe(fresh);
  });

  it('ends the session on 401 and reports other statuses as values', async () => {
    let expired = 0;
    const srv = fakeServer({
      'GET /api/resources/gone': () => new Response('401 Unauthorized\n', { status: 401 }),
      'POST /api/login': () => new Response('429 Too Many Requests\n', { status: 429, headers: { 'Retry-After': '30' } }),
      'DELETE /api/resources/x': () => new Response('403 Forbidden\n', { status: 403 }),
    });
    const api = new Api('', { onToken: () => undefined, onExpired: () => expired++ }, srv.fetchFn);
    api.token = token(1);
    await expect(api.resource('/gone')).rejects.toMatchObject({ status: 401 });
    expect(expired).toBe(1);
    await expect(api.remove('/x')).rejects.toMatchObject({ status: 403, message: '403 Forbidden' });
    const err = await api.login('u', 'p').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).retryAfter).toBe(30);
  });

  it('turns a failed connection into status 0', async () => {
    const api = new Api('', { onToken: () => undefined, onExpired: () => undefined }, () => Promise.reject(new TypeError('down')));
    await expect(api.resource('/')).rejects.toMatchObject({ status: 0 });
  });

  it('encodes the destination so that the server decoding it twice gets the path back', async () => {
    const srv = fakeServer({ 'PATCH /api/resources/a%20b': () => new Response('200 OK\n') });
    const api = new Api('', { onToken: () => undefined, onExpired: () => undefined }, srv.fetchFn);
    await api.patch('rename', '/a b', '/c+d %/e,f');
    const q = new URL(srv.calls[0].url, 'http://x').searchParams;
    expect(q.get('action')).toBe('rename');
    const twice = decodeURIComponent(q.get('destination')!.replace(/\+/g, ' '));
    expect(twice).toBe('/c+d %/e,f');
  });

  it('finds the base and static URLs from the bundle when the page data is unreadable', () => {
    expect(locateFromScript('http://h/fm/static/assets/index-x.js')).toEqual({ BaseURL: '/fm', StaticURL: '/fm/static' });
    expect(locateFromScript('http://h/static/assets/index-x.js')).toEqual({ BaseURL: '', StaticURL: '/static' });
    expect(locateFromScript('http://h/src/lib/config.ts')).toEqual({});
    expect(locateFromScript('not a url')).toEqual({});
  });

  it('builds raw URLs without the token, with selections and formats', () => {
    const api = new Api('/b', { onToken: () => undefined, onExpired: () => undefined });
    api.token = token(1);
    expect(api.rawUrl('/a b.txt')).toBe('/b/api/raw/a%20b.txt');
    expect(api.rawUrl('/d', { algo: 'targz', files: ['x', 'y z'] })).toBe('/b/api/raw/d?algo=targz&files=x,y%2520z');
    expect(api.rawUrl('/f', { inline: true })).toBe('/b/api/raw/f?inline=true');
  });

  it('reads the page data, keeping defaults for missing or mistyped keys', () => {
    const c = readConfig({ Name: "O'Hara", BaseURL: '/files/', Signup: 'yes', ReCaptchaKey: 'k' });
    expect(c.Name).toBe("O'Hara");
    expect(c.BaseURL).toBe('/files');
    expect(c.Signup).toBe(false);
    expect(c.ReCaptchaKey).toBe('k');
    expect(readConfig(null).StaticURL).toBe('/static');
    // A page without the member (an older server) keeps deletes worded as for good.
    expect(readConfig({}).Trash).toBe(false);
    expect(readConfig({ Trash: true }).Trash).toBe(true);
    expect(readConfig({ Trash: 'on' }).Trash).toBe(false);
  });

  it.each([
    [{}, 0],
    [{ MinimumPasswordLength: '12' }, 12],
    [{ MinimumPasswordLength: '0' }, 0],
    [{ MinimumPasswordLength: 12 }, 0],
    [{ MinimumPasswordLength: '-3' }, 0],
    [{ MinimumPasswordLength: '1e3' }, 0],
  ])('reads the minimum password length of %j as %d', (raw, want) => {
    expect(minimumPasswordLength(readConfig(raw))).toBe(want);
  });

  it.each([
    ['the rendered data block', '{"Name":"</script> \\u003c!--","Signup":true}', { Name: '</script> <!--', Signup: true }],
    ['the unrendered template', '[{[ .Json ]}]', null],
    ['an empty block', '', null],
  ])('reads %s', (_name, text, want) => {
    const doc = { getElementById: (id: string) => (id === 'dv-config' ? ({ textContent: text } as HTMLElement) : null) };
    expect(readDataBlock(doc)).toEqual(want);
  });

  it('reads no data block when the page has none', () => {
    expect(readDataBlock({ getElementById: () => null })).toBeNull();
  });

  it('answers the task of a delete or copy the server carries on (202), and null for one done at once', async () => {
    const task = { id: 't9', kind: 'delete', state: 'running' };
    const { calls, fetchFn } = fakeServer({
      'DELETE /api/resources/slow': () => new Response(JSON.stringify(task), { status: 202, headers: { Location: '/api/tasks/t9' } }),
      'DELETE /api/resources/quick': () => new Response(null, { status: 204 }),
      'PATCH /api/resources/big': () => new Response(JSON.stringify({ ...task, kind: 'copy' }), { status: 202 }),
      // An answer of 200 with a body is still no task.
      'PATCH /api/resources/small': () => new Response('{"id":"t0","kind":"copy","state":"done"}', { status: 200 }),
    });
    const api = new Api('', { onToken: () => {}, onExpired: () => {} }, fetchFn);
    expect(await api.remove('/slow')).toEqual(task);
    expect(await api.remove('/quick', true)).toBeNull();
    expect(calls[1].url).toBe('/api/resources/quick?permanent=true');
    expect(calls[0].url).toBe('/api/resources/slow');
    expect(await api.patch('copy', '/big', '/b2')).toEqual({ ...task, kind: 'copy' });
    expect(await api.patch('copy', '/small', '/s2')).toBeNull();
  });
});
