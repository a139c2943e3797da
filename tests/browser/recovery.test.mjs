// Journeys of the ways back after a slip: a delete undone at once or restored
// from the trash, an overwritten file put back from its versions, and an
// archive extracted on the server with its progress or result in sight.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from './server.mjs';
import { accessibilityProblems, launch, openPage, login, screenshot } from './browser.mjs';

let server;
let browser;
/** Why the journeys cannot run here, or "" when they can. */
let missing = '';

before(async () => {
  server = await startServer();
  browser = await launch();
  // A server without the routes answers 404, or the page itself as it does for any unknown path.
  const probe = await server.api('GET', '/api/trash');
  let listing = null;
  try {
    listing = JSON.parse(probe.body.toString());
  } catch {
    // Not JSON: the page.
  }
  if (probe.status !== 200 || !Array.isArray(listing?.items)) {
    missing = `this server has no trash, versions or tasks routes (GET /api/trash answers ${probe.status} without a listing)`;
    return;
  }
  // Whatever the installation's defaults, these journeys need both on.
  const settings = JSON.parse((await server.api('GET', '/api/settings')).body.toString());
  settings.trash = { ...(settings.trash ?? {}), enabled: true };
  settings.versions = { ...(settings.versions ?? {}), keep: 10 };
  const saved = await server.api('PUT', '/api/settings', JSON.stringify(settings));
  assert.equal(saved.status, 200, 'settings saved');
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const row = (page, name) => page.locator(`[role=option][data-name="${name}"]`);

async function openFolder(page, name) {
  await row(page, name).dblclick();
  await page.waitForURL(new RegExp(`/files/${name}/$`));
}

async function deleteSelected(page, question = '') {
  await page.getByRole('toolbar', { name: 'Actions' }).getByRole('button', { name: 'Delete' }).click();
  const dialog = page.getByRole('dialog', { name: 'Delete' });
  await dialog.waitFor();
  // The page knows the trash is on, and the question says where the item goes.
  if (question) await dialog.getByText(question).waitFor();
  // Enter on the opened dialog must not delete: the focus starts on Cancel.
  assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Cancel');
  await dialog.getByRole('button', { name: 'Delete' }).click();
}

describe('recovery', () => {
  test('a delete goes to the trash: undone at once, then restored from the trash screen', async (t) => {
    if (missing) return t.skip(missing);
    server.tree({ 'rec/keep.txt': 'alpha', 'rec/other.txt': 'beta' });
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await openFolder(page, 'rec');

    await row(page, 'keep.txt').click();
    await deleteSelected(page, 'Move “keep.txt” to the trash?');
    await row(page, 'keep.txt').waitFor({ state: 'detached' });
    assert.ok(!existsSync(join(server.root, 'rec/keep.txt')));
    const notice = page.getByRole('status', { name: 'Notifications' });
    await notice.getByText('“keep.txt” moved to the trash.').waitFor();
    await screenshot(page, 'undo-notice-desktop-light');
    assert.deepEqual(await accessibilityProblems(page), []);
    await notice.getByRole('button', { name: 'Undo' }).click();
    await row(page, 'keep.txt').waitFor();
    assert.equal(readFileSync(join(server.root, 'rec/keep.txt'), 'utf8'), 'alpha');

    await row(page, 'keep.txt').click();
    await deleteSelected(page);
    await row(page, 'keep.txt').waitFor({ state: 'detached' });
    await page.getByRole('link', { name: 'Trash' }).click();
    await page.getByRole('heading', { name: 'Trash' }).waitFor();
    const entry = page.locator('tr[data-name="keep.txt"]');
    await entry.getByRole('link', { name: '/rec' }).waitFor();
    await screenshot(page, 'trash-desktop-light');
    assert.deepEqual(await accessibilityProblems(page), []);
    await entry.getByRole('button', { name: 'Restore keep.txt' }).click();
    await page.getByRole('status').filter({ hasText: 'Restored to /rec/keep.txt.' }).waitFor();
    await page.getByText('The trash is empty.').waitFor();
    assert.equal(readFileSync(join(server.root, 'rec/keep.txt'), 'utf8'), 'alpha');
    await page.getByRole('button', { name: 'Back to files' }).click();
    await row(page, 'keep.txt').waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('an overwritten file is put back from its versions', async (t) => {
    if (missing) return t.skip(missing);
    server.tree({ 'ver/note.txt': 'first words' });
    const put = await server.api('PUT', '/api/resources/ver/note.txt', 'second');
    assert.equal(put.status, 200);
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await openFolder(page, 'ver');
    await row(page, 'note.txt').click();
    await page.getByRole('button', { name: 'Info' }).click();
    const info = page.getByRole('complementary', { name: 'Info' });
    await info.getByRole('tab', { name: 'Versions' }).click();
    const version = info.locator('tr[data-version]');
    await version.first().waitFor();
    assert.equal(await version.count(), 1);
    assert.match(await version.first().textContent(), /11 B/);
    assert.deepEqual(await accessibilityProblems(page), []);
    await version.first().getByRole('button', { name: /^Restore the version/ }).click();
    // The question starts on Cancel too.
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Cancel');
    await version.first().getByRole('button', { name: 'Restore', exact: true }).click();
    await info.getByRole('status').filter({ hasText: 'Version restored.' }).waitFor();
    assert.equal(readFileSync(join(server.root, 'ver/note.txt'), 'utf8'), 'first words');
    // What was replaced by the restore is now a version of its own.
    await info.locator('tr[data-version]').filter({ hasText: '6 B' }).waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('extracts a zip beside it and shows how it went', async (t) => {
    if (missing) return t.skip(missing);
    server.tree({ 'arc/.keep': '' });
    // A real archive of a few files, one of them large enough to take a moment.
    execFileSync('python3', [
      '-c',
      `import zipfile, sys
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("pack/a.txt", "one")
    z.writestr("pack/sub/b.txt", "two")
    z.writestr("pack/big.bin", bytes(range(256)) * 65536)`,
      join(server.root, 'arc/pack.zip'),
    ]);
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await openFolder(page, 'arc');
    await row(page, 'pack.zip').click();
    await page.getByRole('toolbar', { name: 'Actions' }).getByRole('button', { name: 'Extract' }).click();
    // Quick, it says where it went; slow, the tasks panel follows it to its end.
    const quick = page.getByRole('status', { name: 'Notifications' }).getByText(/^Extracted to \//);
    const task = page.locator('section.tasks li[data-kind="extract"][data-state="done"]');
    await quick.or(task).first().waitFor();
    await screenshot(page, 'extract-desktop-light');
    assert.deepEqual(await accessibilityProblems(page), []);
    await row(page, 'pack').waitFor();
    assert.equal(readFileSync(join(server.root, 'arc/pack/pack/a.txt'), 'utf8'), 'one');
    assert.equal(readFileSync(join(server.root, 'arc/pack/pack/sub/b.txt'), 'utf8'), 'two');
    assert.equal(readFileSync(join(server.root, 'arc/pack/pack/big.bin')).length, 256 * 65536);
    assert.deepEqual(problems, []);
    await context.close();
  });

  // What the page offers needs none of the new routes.
  test('a user who may not create gets no extract or compress', async () => {
    server.tree({ 'ro2/pack.zip': 'PK', 'ro2/a.txt': 'a' });
    server.addUser(3, 'reader', 'reader-pass', ['download', 'delete'], { viewMode: 'list' });
    const { context, page, problems } = await openPage(browser);
    await login(page, server, 'reader-pass', { username: 'reader' });
    await openFolder(page, 'ro2');
    await row(page, 'pack.zip').click();
    const toolbar = page.getByRole('toolbar', { name: 'Actions' });
    await toolbar.getByRole('button', { name: 'Download' }).waitFor();
    for (const name of ['Extract', 'Compress']) assert.equal(await toolbar.getByRole('button', { name }).count(), 0, name);
    // The trash is still theirs to see.
    await page.getByRole('link', { name: 'Trash' }).waitFor();
    assert.deepEqual(await accessibilityProblems(page), []);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
