// Starts the real dirvane binary on an ephemeral loopback port with a fresh
// database, a scratch file tree and the built front-end.

import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const repo = resolve(here, '..', '..');
export const bin = process.env.DIRVANE_BIN || join(repo, 'build', 'dirvane');
export const dist = process.env.DIRVANE_ASSETS || join(repo, 'frontend', 'dist');
export const artifacts = process.env.DIRVANE_ARTIFACTS || join(repo, 'build', 'browser-artifacts');

export async function startServer({ baseUrl = '/fm', password = 'secret-pass', extra = [] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'dirvane-browser-'));
  // Commands of a server run as root run as nobody, who must be able to reach the files.
  chmodSync(dir, 0o755);
  const root = join(dir, 'root');
  mkdirSync(root);
  const hash = execFileSync(bin, ['hash', password], { encoding: 'utf8' }).trim();
  const args = ['--password', hash, '--root', root, '--database', join(dir, 'dirvane.db'), '--port', '0',
    '--address', '127.0.0.1', '--assets', dist, '--baseurl', baseUrl, '--cache-dir', join(dir, 'cache'), ...extra];
  let proc;
  let log = '';
  const launchProc = () =>
    new Promise((ok, fail) => {
      log = '';
      proc = spawn(bin, args, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
      const timer = setTimeout(() => fail(new Error(`server did not start:\n${log}`)), 15000);
      const onData = (chunk) => {
        log += chunk;
        const m = /Listening on (\S+)/.exec(log);
        if (m) {
          clearTimeout(timer);
          ok(m[1]);
        }
      };
      proc.stdout.on('data', onData);
      proc.stderr.on('data', onData);
      proc.on('exit', (code) => fail(new Error(`server exited with ${code}:\n${log}`)));
    });
  const halt = async () => {
    proc.kill('SIGTERM');
    await new Promise((r) => (proc.exitCode !== null || proc.signalCode !== null ? r() : proc.on('exit', r)));
  };
  let address = await launchProc();
  const server = {
    dir,
    root,
    get origin() {
      return `http://${address}`;
    },
    get base() {
      return `http://${address}${baseUrl}`;
    },
    baseUrl,
    password,
    log: () => log,
    async token() {
      const r = await fetch(`${server.base}/api/login`, {
        method: 'POST',
        body: JSON.stringify({ username: 'admin', password }),
      });
      if (r.status !== 200) throw new Error(`login ${r.status}`);
      return r.text();
    },
    async api(method, path, body) {
      const r = await fetch(`${server.base}${path}`, { method, body, headers: { 'X-Auth': await server.token() } });
      return { status: r.status, body: Buffer.from(await r.arrayBuffer()) };
    },
    /** Writes files below the root: a path to its text or bytes, or to null for a folder. */
    tree(files) {
      for (const [rel, content] of Object.entries(files)) {
        const path = join(root, rel);
        mkdirSync(join(path, '..'), { recursive: true });
        if (content !== null) writeFileSync(path, content);
        else mkdirSync(path, { recursive: true });
      }
    },
    /** Stores a user beside the first one, holding only the permissions named in `perm`. */
    addUser(id, username, pass, perm, fields = {}) {
      const db = join(dir, 'dirvane.db');
      const first = JSON.parse(execFileSync('sqlite3', [db, 'SELECT value FROM User ORDER BY id LIMIT 1'], { encoding: 'utf8' }));
      const names = ['admin', 'execute', 'create', 'rename', 'modify', 'delete', 'share', 'download'];
      const hashed = execFileSync(bin, ['hash', pass], { encoding: 'utf8' }).trim();
      const record = {
        ...first,
        id,
        username,
        password: hashed,
        scope: '.',
        perm: Object.fromEntries(names.map((n) => [n, perm.includes(n)])),
        rules: [],
        ...fields,
      };
      const q = (v) => `'${String(v).replace(/'/g, "''")}'`;
      execFileSync('sqlite3', [db, `INSERT INTO User(id, username, value) VALUES(${id}, ${q(username)}, ${q(JSON.stringify(record))})`]);
    },
    /** Changes fields of a stored user; the server reads users per request. */
    editUser(id, fields) {
      const db = join(dir, 'dirvane.db');
      const record = JSON.parse(execFileSync('sqlite3', [db, `SELECT value FROM User WHERE id=${id}`], { encoding: 'utf8' }));
      const q = (v) => `'${String(v).replace(/'/g, "''")}'`;
      execFileSync('sqlite3', [db, `UPDATE User SET value=${q(JSON.stringify({ ...record, ...fields }))} WHERE id=${id}`]);
    },
    /** Stops the server, lets `edit` change the stored settings, and starts it again. */
    async editSettings(edit) {
      await halt();
      const db = join(dir, 'dirvane.db');
      const settings = JSON.parse(execFileSync('sqlite3', [db, "SELECT value FROM config WHERE key='settings'"], { encoding: 'utf8' }));
      edit(settings);
      const q = (v) => `'${String(v).replace(/'/g, "''")}'`;
      execFileSync('sqlite3', [db, `UPDATE config SET value=${q(JSON.stringify(settings))} WHERE key='settings'`]);
      args.splice(args.indexOf('--password'), 2);
      address = await launchProc();
    },
    async stop() {
      await halt();
      rmSync(dir, { recursive: true, force: true });
    },
  };
  return server;
}
