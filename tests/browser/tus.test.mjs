// Journeys of a large upload that goes in resumable chunks: requests cut off
// midway, and a reload of the page in the middle, both go on from what the
// server holds rather than from the start.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from './server.mjs';
import { launch, openPage, login } from './browser.mjs';

const MiB = 1024 * 1024;
// Four chunks of a 60 MiB file, sent one after another; a smaller chunk makes the page send
// the file in pieces at once.
const chunk = 16 * MiB;
const pieceChunk = 4 * MiB;

let server;
let browser;
let src;
let missing = '';

/** A 60 MiB file of bytes that differ from chunk to chunk, so a chunk sent twice or out of place shows. */
function bigFile(name, seed) {
  const body = Buffer.alloc(60 * MiB);
  for (let i = 0; i < body.length; i += 4) body.writeUInt32LE((i * 2654435761 + seed) >>> 0, i);
  const path = join(src, name);
  writeFileSync(path, body);
  return { path, body };
}

before(async () => {
  server = await startServer();
  browser = await launch();
  src = mkdtempSync(join(tmpdir(), 'dirvane-tus-'));
  const probe = await fetch(`${server.base}/api/tus/`, { method: 'OPTIONS', headers: { 'X-Auth': await server.token() } });
  if (probe.status !== 204) {
    missing = `this server has no resumable uploads (OPTIONS /api/tus/ answers ${probe.status})`;
    return;
  }
  await chunkSize(server, chunk);
});

/** Restarts `on` with resumable uploads in chunks of `size` bytes (once per server). */
const chunkSize = (on, size) =>
  on.editSettings((s) => {
    s.tus = { ...(s.tus ?? {}), chunkSize: size };
  });

after(async () => {
  await browser?.close();
  await server?.stop();
  if (src) rmSync(src, { recursive: true, force: true });
});

/** Watches the upload's chunks: the offset each PATCH starts at, in order. */
async function watchChunks(page, onPatch = () => 'continue', seen = []) {
  const offsets = [];
  await page.route('**/api/tus/**', async (route) => {
    const req = route.request();
    seen.push(`${req.method()} ${req.headers()['upload-concat'] ?? ''}`.trim());
    if (req.method() !== 'PATCH') return route.continue();
    offsets.push(Number(req.headers()['upload-offset']));
    seen.push(`${req.url()} ${req.headers()['upload-offset']}`);
    const what = onPatch(offsets.length);
    if (what === 'abort') return route.abort('connectionreset');
    if (what === 'hold') return; // never answered: the page goes away first
    return route.continue();
  });
  return offsets;
}

async function openFolder(page, name) {
  await page.locator(`[role=option][data-name="${name}"]`).dblclick();
  await page.getByText('This folder is empty.').waitFor();
}

const pick = (page, path) => page.locator('input[type=file]:not([webkitdirectory])').setInputFiles([path]);

describe('resumable uploads', () => {
  test('requests cut off midway resume from the server offset', async (t) => {
    if (missing) return t.skip(missing);
    mkdirSync(join(server.root, 'cut'));
    const { path, body } = bigFile('cut.bin', 7);
    const { context, page, problems } = await openPage(browser, { allow: [/net::ERR_CONNECTION_RESET|Failed to load resource/] });
    await login(page, server);
    await openFolder(page, 'cut');
    const offsets = await watchChunks(page, (n) => (n === 2 || n === 4 ? 'abort' : 'continue'));
    await pick(page, path);
    await page.locator('.panel li[data-state="done"]').waitFor({ timeout: 120000 });
    assert.deepEqual(readFileSync(join(server.root, 'cut/cut.bin')), body);
    // Each cut chunk was sent again from where it started, never from the beginning.
    assert.equal(offsets[2], offsets[1], `offsets ${offsets}`);
    assert.equal(offsets[4], offsets[3], `offsets ${offsets}`);
    assert.ok(!offsets.slice(1).includes(0), `offsets ${offsets}`);
    assert.equal(Math.max(...offsets), body.length - (body.length % chunk || chunk));
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a reload mid-upload goes on when the same file is chosen again', async (t) => {
    if (missing) return t.skip(missing);
    mkdirSync(join(server.root, 'reload'));
    server.tree({ 'reload/movie.bin': 'the old content' });
    const { path, body } = bigFile('movie.bin', 11);
    const { context, page, problems } = await openPage(browser, { allow: [/net::ERR_|Failed to load resource/] });
    await login(page, server);
    await page.locator('[role=option][data-name="reload"]').dblclick();
    await page.locator('[role=option][data-name="movie.bin"]').waitFor();
    let held;
    const heldNow = new Promise((r) => (held = r));
    await watchChunks(page, (n) => {
      if (n < 4) return 'continue';
      held();
      return 'hold';
    });
    await pick(page, path);
    // The file exists: the upload asks first, and replaces it.
    await page.getByRole('button', { name: 'Replace', exact: true }).click();
    await heldNow;
    // Three chunks are on the server; the half-sent upload never touched the file.
    assert.equal(readFileSync(join(server.root, 'reload/movie.bin'), 'utf8'), 'the old content');
    await page.unrouteAll({ behavior: 'ignoreErrors' });
    await page.reload();
    if (await page.locator('input[name=username]').isVisible()) await login(page, server);
    await page.locator('[role=option][data-name="movie.bin"]').waitFor();
    const offsets = await watchChunks(page);
    // The page remembered the upload: no question this time, it goes on.
    await pick(page, path);
    await page.locator('.panel li[data-state="done"]').waitFor({ timeout: 120000 });
    // From what the server holds: the three chunks, and what arrived of the fourth before the reload.
    assert.ok(offsets[0] >= 3 * chunk && offsets[0] < body.length, `offsets ${offsets}`);
    assert.deepEqual(readFileSync(join(server.root, 'reload/movie.bin')), body);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a large file goes in pieces at once, joined on the server, a cut piece resumed', async (t) => {
    if (missing) return t.skip(missing);
    const own = await startServer();
    t.after(() => own.stop());
    await chunkSize(own, pieceChunk);
    const server = own;
    mkdirSync(join(server.root, 'pieces'));
    const { path, body } = bigFile('pieces.bin', 13);
    const { context, page, problems } = await openPage(browser, { allow: [/net::ERR_CONNECTION_RESET|Failed to load resource/] });
    await login(page, server);
    await openFolder(page, 'pieces');
    const seen = [];
    await watchChunks(page, (n) => (n === 4 ? 'abort' : 'continue'), seen);
    await pick(page, path);
    await page.locator('.panel li[data-state="done"]').waitFor({ timeout: 120000 });
    assert.deepEqual(readFileSync(join(server.root, 'pieces/pieces.bin')), body);
    assert.equal(seen.filter((s) => s === 'POST partial').length, 3, seen.join('\n'));
    assert.equal(seen.filter((s) => s.startsWith('POST final;')).length, 1, seen.join('\n'));
    // The cut chunk went again, to the same piece at the same offset.
    const chunks = seen.filter((s) => s.startsWith('http'));
    const cut = chunks[3];
    assert.ok(chunks.slice(4).includes(cut), `${cut} not sent again:\n${chunks.join('\n')}`);
    assert.deepEqual(readdirSync(join(server.root, '.dirvane-uploads')), []);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
