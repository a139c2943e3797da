// End-to-end journeys in a real browser against the real server and a real tree.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync, existsSync, statSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { startServer, artifacts } from './server.mjs';
import { launch, openPage, login, screenshot, rowNames } from './browser.mjs';

const forbidden = /status of 403/;
const conflict = /status of 409/;

let server;
let browser;
const scratchDirs = [];

/** A temporary folder for files to upload, removed after the journeys. */
function scratch(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  scratchDirs.push(dir);
  return dir;
}

before(async () => {
  server = await startServer();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  for (const dir of scratchDirs) rmSync(dir, { recursive: true, force: true });
});

describe('journeys', () => {
  test('sign-in refuses a wrong password, then lets the right one in', async () => {
    const { context, page, problems } = await openPage(browser, { allow: [forbidden] });
    await login(page, server, 'wrong', { expectOk: false });
    await page.getByRole('alert').filter({ hasText: 'Wrong username or password.' }).waitFor();
    await screenshot(page, 'login-error-desktop-light');
    await page.fill('input[name=password]', server.password);
    await page.click('button[type=submit]');
    await page.getByRole('toolbar', { name: 'Actions' }).waitFor();
    assert.equal(new URL(page.url()).pathname, `${server.baseUrl}/files/`);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('browses into a folder, and back with the browser, and survives a reload', async () => {
    server.tree({ 'nav/inner/deep.txt': 'x', 'nav/top.txt': 'y' });
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await page.locator('[role=option][data-name="nav"]').dblclick();
    await page.locator('[role=option][data-name="inner"]').waitFor();
    assert.equal(new URL(page.url()).pathname, `${server.baseUrl}/files/nav/`);
    await page.locator('[role=option][data-name="inner"]').dblclick();
    await page.locator('[role=option][data-name="deep.txt"]').waitFor();
    await page.reload();
    await page.locator('[role=option][data-name="deep.txt"]').waitFor();
    await page.goBack();
    await page.locator('[role=option][data-name="top.txt"]').waitFor();
    assert.deepEqual(await rowNames(page), ['inner', 'top.txt']);
    await page.goForward();
    await page.locator('[role=option][data-name="deep.txt"]').waitFor();
    await page.getByRole('link', { name: 'Home' }).click();
    await page.locator('[role=option][data-name="nav"]').waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('uploads a folder keeping its structure and bytes, by picker and by drop', async () => {
    const src = scratch('dirvane-upload-');
    const album = join(src, 'album');
    mkdirSync(join(album, 'sub'), { recursive: true });
    const bytes = { 'album/one.bin': Buffer.from([0, 1, 2, 255, 254]), 'album/sub/two.txt': Buffer.from('zwei ü\n') };
    for (const [rel, b] of Object.entries(bytes)) writeFileSync(join(src, rel), b);
    writeFileSync(join(src, 'album', 'sub', 'big.bin'), Buffer.alloc(3 * 1024 * 1024, 7));
    mkdirSync(join(server.root, 'up'));
    mkdirSync(join(server.root, 'drop'));
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await page.locator('[role=option][data-name="up"]').dblclick();
    await page.getByText('This folder is empty.').waitFor();
    await page.locator('input[type=file][webkitdirectory]').setInputFiles(album);
    await page.locator('[role=option][data-name="album"]').waitFor();
    await page.locator('.panel li[data-state="done"]').nth(2).waitFor();
    for (const [rel, b] of Object.entries(bytes)) {
      const r = await server.api('GET', `/api/raw/up/${rel}`);
      assert.equal(r.status, 200, rel);
      assert.deepEqual(r.body, b, rel);
    }
    assert.equal(statSync(join(server.root, 'up/album/sub/big.bin')).size, 3 * 1024 * 1024);

    // A drop carries files that know their folder (as a folder drop does).
    await page.goto(`${server.base}/files/drop/`);
    await page.getByText('This folder is empty.').waitFor();
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.type = 'file';
      input.webkitdirectory = true;
      input.id = 'helper';
      input.hidden = true;
      document.body.appendChild(input);
    });
    await page.locator('#helper').setInputFiles(album);
    await page.evaluate(() => {
      const dt = new DataTransfer();
      for (const f of document.getElementById('helper').files) dt.items.add(f);
      const zone = document.querySelector('main.listing');
      zone.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
      zone.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await page.locator('[role=option][data-name="album"]').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('.panel li[data-state="done"]').length === 3);
    for (const [rel, b] of Object.entries(bytes)) {
      assert.deepEqual(readFileSync(join(server.root, 'drop', rel)), b, rel);
    }
    await screenshot(page, 'upload-desktop-light');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('cancels an upload in flight and retries it to the full bytes', async () => {
    mkdirSync(join(server.root, 'slow'));
    const src = scratch('dirvane-slow-');
    const body = Buffer.alloc(2 * 1024 * 1024);
    for (let i = 0; i < body.length; i++) body[i] = (i * 31) & 255;
    writeFileSync(join(src, 'slow.bin'), body);
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await page.locator('[role=option][data-name="slow"]').dblclick();
    await page.getByText('This folder is empty.').waitFor();
    const cdp = await context.newCDPSession(page);
    const throttle = (kbps) =>
      cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: kbps * 1024 });
    await cdp.send('Network.enable');
    await throttle(64);
    await page.locator('input[type=file]:not([webkitdirectory])').setInputFiles([join(src, 'slow.bin')]);
    await page.locator('.panel li[data-state="running"]').waitFor();
    await page.waitForFunction(() => Number(document.querySelector('.panel li progress')?.value) > 0);
    await page.getByRole('button', { name: 'Cancel /slow/slow.bin' }).click();
    await page.locator('.panel li[data-state="cancelled"]').waitFor();
    await throttle(-1 / 1024);
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.locator('.panel li[data-state="done"]').waitFor();
    assert.deepEqual(readFileSync(join(server.root, 'slow/slow.bin')), body);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('resolves upload conflicts: keep both, replace, and skip for all', async () => {
    server.tree({ 'clash/a.txt': 'old a', 'clash/b.txt': 'old b', 'clash/c.txt': 'old c' });
    const src = scratch('dirvane-clash-');
    for (const n of ['a', 'b', 'c']) writeFileSync(join(src, `${n}.txt`), `new ${n}`);
    const { context, page, problems } = await openPage(browser, { allow: [conflict] });
    await login(page, server);
    await page.locator('[role=option][data-name="clash"]').dblclick();
    await page.locator('[role=option][data-name="a.txt"]').waitFor();
    const picker = page.locator('input[type=file]:not([webkitdirectory])');
    await picker.setInputFiles([join(src, 'a.txt')]);
    await page.getByRole('dialog', { name: 'The file already exists' }).waitFor();
    await screenshot(page, 'conflict-desktop-light');
    await page.getByRole('button', { name: 'Keep both' }).click();
    await page.locator('[role=option][data-name="a(1).txt"]').waitFor();
    assert.equal(readFileSync(join(server.root, 'clash/a.txt'), 'utf8'), 'old a');
    assert.equal(readFileSync(join(server.root, 'clash/a(1).txt'), 'utf8'), 'new a');

    await picker.setInputFiles([join(src, 'b.txt')]);
    await page.getByRole('button', { name: 'Replace' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.panel li[data-state="done"]').length === 2);
    assert.equal(readFileSync(join(server.root, 'clash/b.txt'), 'utf8'), 'new b');

    await picker.setInputFiles([join(src, 'b.txt'), join(src, 'c.txt')]);
    await page.getByRole('checkbox', { name: 'Apply to all remaining conflicts' }).check();
    await page.getByRole('button', { name: 'Skip' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.panel li[data-state="skipped"]').length === 2);
    assert.equal(readFileSync(join(server.root, 'clash/c.txt'), 'utf8'), 'old c');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('keeps both copies for a user who may upload but not rename', async () => {
    server.tree({ 'norename/a.txt': 'old', 'norename/a(1).txt': 'older' });
    server.addUser(3, 'uploader', 'uploader-pass', ['create', 'download'], { viewMode: 'list' });
    const src = scratch('dirvane-norename-');
    writeFileSync(join(src, 'a.txt'), 'newest');
    const { context, page, problems } = await openPage(browser, { allow: [conflict, /status of 404/] });
    await login(page, server, 'uploader-pass', { username: 'uploader' });
    await page.locator('[role=option][data-name="norename"]').dblclick();
    await page.locator('[role=option][data-name="a.txt"]').waitFor();
    await page.locator('input[type=file]:not([webkitdirectory])').setInputFiles([join(src, 'a.txt')]);
    await page.getByRole('button', { name: 'Keep both' }).click();
    await page.locator('[role=option][data-name="a(2).txt"]').waitFor();
    assert.equal(readFileSync(join(server.root, 'norename/a(2).txt'), 'utf8'), 'newest');
    assert.equal(readFileSync(join(server.root, 'norename/a.txt'), 'utf8'), 'old');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('edits and saves a text file, and the API reads the new text', async () => {
    server.tree({ 'edit/notes.md': '# Notes\n' });
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await page.locator('[role=option][data-name="edit"]').dblclick();
    await page.locator('[role=option][data-name="notes.md"]').dblclick();
    const editor = page.locator('.cm-content');
    await editor.waitFor();
    await editor.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('Saved from the browser.');
    await page.keyboard.press('Control+s');
    await page.getByRole('status').filter({ hasText: 'Saved' }).waitFor();
    await screenshot(page, 'editor-desktop-light');
    const r = await server.api('GET', '/api/resources/edit/notes.md');
    assert.equal(JSON.parse(r.body.toString()).content, '# Notes\nSaved from the browser.');

    // Unsaved changes: the back button asks first, and staying keeps the text.
    await page.keyboard.type(' More.');
    const asked = [];
    page.once('dialog', (d) => {
      asked.push(d.message());
      void d.dismiss();
    });
    await page.goBack();
    await page.waitForFunction(() => location.pathname.endsWith('/notes.md'));
    assert.deepEqual(asked, ['You have unsaved changes. Leave anyway?']);
    await page.locator('.cm-content', { hasText: 'More.' }).waitFor();
    page.once('dialog', (d) => void d.accept());
    await page.getByRole('button', { name: 'Close' }).click();
    await page.locator('[role=option][data-name="notes.md"]').waitFor();
    const kept = await server.api('GET', '/api/resources/edit/notes.md');
    assert.equal(JSON.parse(kept.body.toString()).content, '# Notes\nSaved from the browser.');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('creates, renames, copies, moves and deletes', async () => {
    server.tree({ 'ops/file.txt': 'content', 'ops/dest': null });
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await page.locator('[role=option][data-name="ops"]').dblclick();
    await page.locator('[role=option][data-name="file.txt"]').waitFor();

    await page.getByRole('button', { name: 'New folder' }).click();
    await page.getByRole('textbox', { name: 'Folder name' }).fill('made');
    await page.getByRole('button', { name: 'Create' }).click();
    await page.locator('[role=option][data-name="made"]').waitFor();
    assert.ok(statSync(join(server.root, 'ops/made')).isDirectory());

    await page.getByRole('button', { name: 'New file' }).click();
    await page.getByRole('textbox', { name: 'File name' }).fill('fresh.txt');
    await page.getByRole('button', { name: 'Create' }).click();
    await page.locator('.cm-content').waitFor();
    assert.equal(new URL(page.url()).pathname, `${server.baseUrl}/files/ops/fresh.txt`);
    await page.getByRole('button', { name: 'Close' }).click();
    await page.locator('[role=option][data-name="fresh.txt"]').waitFor();
    assert.equal(readFileSync(join(server.root, 'ops/fresh.txt'), 'utf8'), '');

    await page.locator('[role=option][data-name="file.txt"]').click();
    await page.keyboard.press('F2');
    await page.getByRole('textbox', { name: 'New name' }).fill('renamed.txt');
    await page.getByRole('button', { name: 'Rename' }).last().click();
    await page.locator('[role=option][data-name="renamed.txt"]').waitFor();
    assert.equal(readFileSync(join(server.root, 'ops/renamed.txt'), 'utf8'), 'content');

    await page.locator('[role=option][data-name="renamed.txt"]').click();
    await page.getByRole('button', { name: 'Copy' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'dest' }).click();
    // The dialog closes before the copy is asked for, so its answer is what to wait for.
    const copied = page.waitForResponse((r) => r.request().method() === 'PATCH');
    await page.getByRole('button', { name: 'Copy here' }).click();
    assert.equal((await copied).status(), 200);
    assert.equal(readFileSync(join(server.root, 'ops/dest/renamed.txt'), 'utf8'), 'content');

    await page.locator('[role=option][data-name="renamed.txt"]').click();
    await page.getByRole('button', { name: 'Move' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'made' }).click();
    await page.getByRole('button', { name: 'Move here' }).click();
    await page.waitForFunction(() => !document.querySelector('[role=option][data-name="renamed.txt"]'));
    assert.ok(existsSync(join(server.root, 'ops/made/renamed.txt')));

    await page.locator('[role=option][data-name="made"]').click();
    await page.locator('[role=option][data-name="dest"]').click({ modifiers: ['Control'] });
    await page.locator('[role=option][data-name="fresh.txt"]').click({ modifiers: ['Control'] });
    await page.keyboard.press('Delete');
    await page.getByRole('dialog', { name: 'Delete' }).waitFor();
    await screenshot(page, 'delete-confirm-desktop-light');
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await page.getByText('This folder is empty.').waitFor();
    assert.ok(!existsSync(join(server.root, 'ops/made')));
    assert.ok(!existsSync(join(server.root, 'ops/dest')));
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('shows a link that leads outside as such, and says why it does not open', async () => {
    server.tree({ 'lk/inside.txt': 'in' });
    symlinkSync('/etc', join(server.root, 'lk/outside'));
    symlinkSync('inside.txt', join(server.root, 'lk/near'));
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await page.goto(`${server.base}/files/lk/`);
    const outside = page.locator('[role=option][data-name="outside"]');
    await outside.waitFor();
    assert.equal(await outside.locator('[title="link that leads outside your files"]').count(), 1);
    await outside.dblclick();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('“outside” is a link that leads outside your files').waitFor();
    await screenshot(page, 'link-outside-desktop-light');
    await dialog.getByRole('button').first().click();
    // A link that stays inside opens its target like the file itself.
    await page.locator('[role=option][data-name="near"]').dblclick();
    await page.locator('.cm-content').getByText('in').waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('shows details with checksums, and asks before a copy lands on an existing name', async () => {
    server.tree({ 'cc/x.txt': 'new x', 'cc/d/x.txt': 'old x', 'cc/y.txt': 'new y', 'cc/d/y.txt': 'old y' });
    const { context, page, problems } = await openPage(browser, { allow: [conflict] });
    await login(page, server);
    await page.locator('[role=option][data-name="cc"]').dblclick();
    await page.locator('[role=option][data-name="x.txt"]').click();
    await page.getByRole('button', { name: 'Info' }).click();
    const info = page.getByRole('complementary', { name: 'Info' });
    // The first two digests, MD5 then SHA1, each on its own request.
    await info.getByRole('button', { name: 'Compute' }).first().click();
    await info.locator('code[data-algo="md5"]').waitFor();
    await info.getByRole('button', { name: 'Compute' }).first().click();
    await page.waitForFunction(() => document.querySelectorAll('code.sum').length === 2 && ![...document.querySelectorAll('code.sum')].some((c) => c.textContent.includes('…')));
    assert.equal(await info.locator('code[data-algo="md5"]').textContent(), createHash('md5').update('new x').digest('hex'));
    assert.equal(await info.locator('code[data-algo="sha1"]').textContent(), createHash('sha1').update('new x').digest('hex'));
    await info.getByRole('button', { name: 'Close the details' }).click();

    await page.locator('[role=option][data-name="y.txt"]').click({ modifiers: ['Control'] });
    await page.getByRole('button', { name: 'Copy' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'd' }).click();
    await page.getByRole('button', { name: 'Copy here' }).click();
    await page.getByRole('dialog', { name: 'The file already exists' }).waitFor();
    await page.getByRole('button', { name: 'Replace' }).click();
    await page.getByRole('dialog', { name: 'The file already exists' }).waitFor();
    // The dialog closes before the copy under a new name is asked for: its answer is what to wait for.
    const kept = page.waitForResponse((r) => r.request().method() === 'PATCH' && r.url().includes('rename=true') && r.status() !== 409);
    await page.getByRole('button', { name: 'Keep both' }).click();
    assert.equal((await kept).status(), 200);
    await page.waitForFunction(() => !document.querySelector('dialog[open]'));
    assert.equal(readFileSync(join(server.root, 'cc/d/x.txt'), 'utf8'), 'new x');
    assert.equal(readFileSync(join(server.root, 'cc/d/y.txt'), 'utf8'), 'old y');
    assert.equal(readFileSync(join(server.root, 'cc/d/y(1).txt'), 'utf8'), 'new y');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('downloads a selection as a zip with the right entries', async () => {
    server.tree({ 'dl/a.txt': 'A', 'dl/sub/b.txt': 'B', 'dl/left-out.txt': 'C' });
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await page.locator('[role=option][data-name="dl"]').dblclick();
    await page.locator('[role=option][data-name="a.txt"]').click();
    await page.locator('[role=option][data-name="sub"]').click({ modifiers: ['Control'] });
    await page.getByRole('button', { name: 'Download' }).click();
    const download = page.waitForEvent('download');
    await page.getByRole('dialog').getByRole('button', { name: 'zip', exact: true }).click();
    const file = await download;
    // Named after the folder the selection was made in.
    assert.equal(file.suggestedFilename(), 'dl.zip');
    const saved = join(artifacts, 'selection.zip');
    await file.saveAs(saved);
    const entries = execFileSync('unzip', ['-Z1', saved], { encoding: 'utf8' }).trim().split('\n').sort();
    assert.deepEqual(entries, ['a.txt', 'sub/', 'sub/b.txt']);
    assert.equal(execFileSync('unzip', ['-p', saved, 'sub/b.txt'], { encoding: 'utf8' }), 'B');

    // Nothing selected: the whole folder, in the format chosen.
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Download' }).click();
    const whole = page.waitForEvent('download');
    await page.getByRole('dialog').getByRole('button', { name: 'tar.gz', exact: true }).click();
    const tgz = await whole;
    assert.equal(tgz.suggestedFilename(), 'dl.tar.gz');
    const savedTgz = join(artifacts, 'folder.tar.gz');
    await tgz.saveAs(savedTgz);
    const names = execFileSync('tar', ['-tzf', savedTgz], { encoding: 'utf8' }).trim().split('\n').sort();
    assert.deepEqual(names, ['a.txt', 'left-out.txt', 'sub/', 'sub/b.txt']);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('shows an image with its big preview and steps to the next', async () => {
    mkdirSync(join(server.root, 'pics'));
    execFileSync('convert', ['-size', '320x200', 'gradient:red-blue', join(server.root, 'pics/one.png')]);
    execFileSync('convert', ['-size', '200x320', 'gradient:green-yellow', join(server.root, 'pics/two.jpg')]);
    server.editUser(1, { viewMode: 'mosaic' });
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await page.locator('[role=option][data-name="pics"]').dblclick();
    await page.locator('[role=option][data-name="one.png"] img').waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll('.tile img')].length === 2 && [...document.querySelectorAll('.tile img')].every((i) => i.complete && i.naturalWidth > 0));
    await screenshot(page, 'mosaic-desktop-light');
    await page.locator('[role=option][data-name="one.png"]').dblclick();
    const img = page.getByRole('img', { name: 'one.png' });
    await img.waitFor();
    await page.waitForFunction(() => {
      const i = document.querySelector('.viewer img');
      return i && i.complete && i.naturalWidth === 320;
    });
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByRole('img', { name: 'two.jpg' }).waitFor();
    assert.equal(new URL(page.url()).pathname, `${server.baseUrl}/files/pics/two.jpg`);
    await page.waitForFunction(() => document.querySelector('.viewer img')?.naturalWidth === 200);
    await page.keyboard.press('ArrowLeft');
    await page.getByRole('img', { name: 'one.png' }).waitFor();
    await page.keyboard.press('Escape');
    await page.locator('[role=option][data-name="two.jpg"]').waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('plays audio through the player', async () => {
    // One second of a 440 Hz tone as 8-bit mono PCM.
    const rate = 8000;
    const pcm = Buffer.alloc(rate);
    for (let i = 0; i < rate; i++) pcm[i] = 128 + Math.round(100 * Math.sin((2 * Math.PI * 440 * i) / rate));
    const header = Buffer.alloc(44);
    header.write('RIFF', 0);
    header.writeUInt32LE(36 + pcm.length, 4);
    header.write('WAVEfmt ', 8);
    header.writeUInt32LE(16, 16);
    header.writeUInt16LE(1, 20);
    header.writeUInt16LE(1, 22);
    header.writeUInt32LE(rate, 24);
    header.writeUInt32LE(rate, 28);
    header.writeUInt16LE(1, 32);
    header.writeUInt16LE(8, 34);
    header.write('data', 36);
    header.writeUInt32LE(pcm.length, 40);
    server.tree({ 'sound/tone.wav': Buffer.concat([header, pcm]) });
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await page.locator('[role=option][data-name="sound"]').dblclick();
    await page.locator('[role=option][data-name="tone.wav"]').dblclick();
    await page.waitForFunction(() => {
      const a = document.querySelector('audio');
      return a && a.readyState >= 1 && Math.abs(a.duration - 1) < 0.01;
    });
    await page.getByRole('button', { name: 'Close' }).click();
    await page.locator('[role=option][data-name="tone.wav"]').waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a user without change permissions gets no way to change anything', async () => {
    server.tree({ 'ro/readme.txt': 'read me', 'ro/sub': null });
    server.addUser(2, 'viewer', 'viewer-pass', ['download'], { viewMode: 'list' });
    const { context, page, problems } = await openPage(browser);
    await login(page, server, 'viewer-pass', { username: 'viewer' });
    await page.locator('[role=option][data-name="ro"]').dblclick();
    await page.locator('[role=option][data-name="readme.txt"]').click();
    const toolbar = page.getByRole('toolbar', { name: 'Actions' });
    await toolbar.getByRole('button', { name: 'Download' }).waitFor();
    for (const name of ['Rename', 'Copy', 'Move', 'Delete', 'New folder', 'New file', 'Upload files']) {
      assert.equal(await toolbar.getByRole('button', { name }).count(), 0, name);
    }
    await page.keyboard.press('Delete');
    await page.keyboard.press('F2');
    assert.equal(await page.locator('dialog[open]').count(), 0);
    await page.locator('[role=option][data-name="readme.txt"]').dblclick();
    await page.locator('.cm-content').waitFor();
    await page.getByText('Read only').waitFor();
    assert.equal(await page.locator('.cm-content').getAttribute('contenteditable'), 'false');
    assert.equal(await page.getByRole('button', { name: 'Save' }).count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a refused token ends the session with a clear message', async () => {
    const { context, page, problems } = await openPage(browser, { allow: [/status of 401/] });
    await login(page, server);
    await page.evaluate(() => {
      const [h, p] = localStorage.getItem('dirvane.jwt').split('.');
      localStorage.setItem('dirvane.jwt', `${h}.${p}.forged-signature`);
    });
    await page.reload();
    await page.getByRole('status').filter({ hasText: 'Your session has expired. Please sign in again.' }).waitFor();
    await page.locator('input[name=username]').waitFor();
    await login(page, server);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('renders Markdown without letting it run script', async () => {
    server.tree({ 'md/doc.md': '# Title\n\n*soft* <img src="x" onerror="window.pwned=1"> <script>window.pwned=2</script>\n\n[link](javascript:window.pwned=3)\n' });
    const { context, page, problems } = await openPage(browser, { allow: [/status of 404/] });
    await login(page, server);
    await page.locator('[role=option][data-name="md"]').dblclick();
    await page.locator('[role=option][data-name="doc.md"]').dblclick();
    await page.locator('.cm-content').waitFor();
    await page.getByRole('button', { name: 'Preview' }).click();
    await page.locator('article.markdown h1', { hasText: 'Title' }).waitFor();
    await page.locator('article.markdown em', { hasText: 'soft' }).waitFor();
    await page.locator('article.markdown a', { hasText: 'link' }).click().catch(() => undefined);
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.locator('article.markdown script, article.markdown [onerror]').count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('selects with the keyboard and with a dragged rectangle', async () => {
    server.tree({ 'keys/a.txt': '', 'keys/b.txt': '', 'keys/c.txt': '', 'keys/d.txt': '' });
    server.editUser(1, { viewMode: 'list' });
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await page.locator('[role=option][data-name="keys"]').dblclick();
    await page.locator('[role=option][data-name="a.txt"]').waitFor();
    await page.locator('.row[data-name="a.txt"]').waitFor();
    const selected = () => page.$$eval('[role=option][aria-selected="true"]', (xs) => xs.map((x) => x.getAttribute('data-name')));
    await page.locator('.rows').focus();
    await page.keyboard.press('Control+a');
    assert.deepEqual(await selected(), ['a.txt', 'b.txt', 'c.txt', 'd.txt']);
    await page.keyboard.press('Escape');
    assert.deepEqual(await selected(), []);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Shift+ArrowDown');
    assert.deepEqual(await selected(), ['a.txt', 'b.txt']);
    await page.locator('[role=option][data-name="d.txt"]').click({ modifiers: ['Shift'] });
    assert.deepEqual(await selected(), ['a.txt', 'b.txt', 'c.txt', 'd.txt']);

    // From empty space below the rows up across the last two.
    const last = await page.locator('[role=option][data-name="d.txt"]').boundingBox();
    const third = await page.locator('[role=option][data-name="c.txt"]').boundingBox();
    await page.mouse.move(last.x + 40, last.y + last.height + 60);
    await page.mouse.down();
    await page.mouse.move(third.x + 60, third.y + third.height / 2, { steps: 5 });
    await page.mouse.up();
    const lassoed = await selected();
    assert.ok(lassoed.includes('c.txt') && lassoed.includes('d.txt') && !lassoed.includes('a.txt'), lassoed.join());
    await page.keyboard.press('Escape');
    await page.locator('[role=option][data-name="c.txt"]').click();
    await page.keyboard.press('Enter');
    await page.locator('.cm-content').waitFor();
    assert.equal(new URL(page.url()).pathname, `${server.baseUrl}/files/keys/c.txt`);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('without a sign-in form the files show at once, at the root base URL too', async () => {
    const open = await startServer({ baseUrl: '', extra: ['--noauth'] });
    try {
      writeFileSync(join(open.root, 'hello.txt'), 'hi');
      const { context, page, problems } = await openPage(browser);
      await page.goto(`${open.origin}/`);
      await page.locator('[role=option][data-name="hello.txt"]').waitFor();
      assert.equal(new URL(page.url()).pathname, '/files/');
      assert.equal(await page.locator('input[name=password]').count(), 0);
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await open.stop();
    }
  });

  test('signs up when sign-up is open, and shows the branding', async () => {
    const own = await startServer();
    try {
      await own.editSettings((st) => {
        st.signup = true;
        // Sign-up is refused while new accounts would get the whole root as their scope.
        st.createUserDir = true;
        st.branding = { ...st.branding, name: "O'Hara <Files>", color: '#c2185b', theme: 'dark' };
      });
      const { context, page, problems } = await openPage(browser, { colorScheme: 'light' });
      await page.goto(`${own.base}/files/`);
      await page.getByRole('heading', { name: "O'Hara <Files>" }).waitFor();
      assert.equal(await page.title(), "O'Hara <Files>");
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
      const accent = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
      assert.equal(accent, '#c2185b');
      await page.getByRole('button', { name: 'No account? Create one' }).click();
      await page.fill('input[name=username]', 'newbie');
      // Eleven characters: the form names the installation's minimum and refuses before sending.
      await page.fill('input[name=password]', 'pw-newbie-1');
      await page.fill('input[name=password2]', 'pw-newbie-1');
      await page.getByText('At least 12 characters.').waitFor();
      let sent = 0;
      page.on('request', (r) => (sent += r.url().endsWith('/api/signup') ? 1 : 0));
      await page.getByRole('button', { name: 'Create account' }).click();
      await page.getByRole('alert').filter({ hasText: 'The password must have at least 12 characters.' }).waitFor();
      assert.equal(sent, 0);
      await page.fill('input[name=password]', 'pw-newbie-12');
      await page.fill('input[name=password2]', 'pw-newbie-12');
      await screenshot(page, 'signup-desktop-branded');
      await page.getByRole('button', { name: 'Create account' }).click();
      await page.getByRole('status').filter({ hasText: 'Account created. You can sign in now.' }).waitFor();
      await page.fill('input[name=password]', 'pw-newbie-12');
      await page.getByRole('button', { name: 'Sign in' }).click();
      await page.getByRole('toolbar', { name: 'Actions' }).waitFor();
      await screenshot(page, 'listing-desktop-branded');
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await own.stop();
    }
  });

  test('still works when the page data cannot be read', async () => {
    const own = await startServer();
    try {
      // A double quote in the name breaks the JSON once the script string is unescaped.
      await own.editSettings((st) => {
        st.branding = { ...st.branding, name: 'Say "hi"' };
      });
      writeFileSync(join(own.root, 'still.txt'), 'here');
      const { context, page, problems } = await openPage(browser);
      await login(page, own);
      await page.locator('[role=option][data-name="still.txt"]').waitFor();
      assert.equal(new URL(page.url()).pathname, `${own.baseUrl}/files/`);
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await own.stop();
    }
  });

  test('main screens in light and dark, desktop and phone', async () => {
    server.tree({ 'shots/Documents': null, 'shots/Photos': null, 'shots/report.pdf': 'pdf', 'shots/notes.txt': 'hello', 'shots/song.mp3': '' });
    for (const colorScheme of ['light', 'dark']) {
      for (const [kind, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 780 }]]) {
        const { context, page, problems } = await openPage(browser, { colorScheme, viewport });
        await page.goto(`${server.base}/files/shots/`);
        await page.locator('input[name=username]').waitFor();
        await screenshot(page, `login-${kind}-${colorScheme}`);
        await login(page, server);
        assert.equal(new URL(page.url()).pathname, `${server.baseUrl}/files/shots/`);
        await page.locator('[role=option][data-name="notes.txt"]').waitFor();
        await screenshot(page, `listing-${kind}-${colorScheme}`);
        await page.locator('[role=option][data-name="notes.txt"]').click();
        await screenshot(page, `selection-${kind}-${colorScheme}`);
        if (kind === 'phone') {
          // A tap opens at once; there is no double tap on a phone.
          await page.keyboard.press('Escape');
          await page.locator('[role=option][data-name="Documents"]').tap();
          await page.getByText('This folder is empty.').waitFor();
        }
        assert.deepEqual(problems, []);
        await context.close();
      }
    }
  });
});
