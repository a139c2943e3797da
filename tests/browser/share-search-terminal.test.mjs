// Journeys through sharing, the public share page, search and the terminal, in
// a real browser against the real server and a real tree.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from './server.mjs';
import { launch, openPage, login, screenshot } from './browser.mjs';

const unauthorized = /status of 401/;
// A real 4×4 JPEG, so that the viewer's preview of it can be made.
const tinyJpeg = Buffer.from(
  '/9j/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/wAALCAAEAAQBAREA/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/9oACAEBAAA/APn+v//Z',
  'base64',
);
const notFound = /status of 404/;

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launch();
  // A non-administrator who may share and run two programs.
  server.addUser(2, 'runner', 'runner-pass', ['execute', 'share', 'download', 'create'], {
    commands: ['ls', 'echo'],
    viewMode: 'list',
  });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function createLink(path, body) {
  const r = await server.api('POST', `/api/share${path}`, JSON.stringify(body));
  assert.equal(r.status, 200, r.body.toString());
  return JSON.parse(r.body.toString());
}

async function linksOf(path) {
  const r = await server.api('GET', `/api/share${path}`);
  assert.equal(r.status, 200);
  return JSON.parse(r.body.toString());
}

/** Clicks what starts a download and gives back its file name and bytes. */
async function download(page, click) {
  const [dl] = await Promise.all([page.waitForEvent('download'), click()]);
  return { name: dl.suggestedFilename(), bytes: readFileSync(await dl.path()), path: await dl.path() };
}

function zipEntries(path) {
  return execFileSync('unzip', ['-Z1', path], { encoding: 'utf8' }).split('\n').filter(Boolean).sort();
}

const shareTree = {
  'pub/readme.txt': 'read me\n',
  'pub/data.bin': Buffer.from([0, 1, 2, 3, 250, 251, 252, 253, 254, 255]),
  'pub/inner/deep.txt': 'deep down\n',
  'private/secret.txt': 'not shared',
};

describe('sharing', () => {
  test('shares a folder with a password, and a visitor gets in only with it', async () => {
    server.tree(shareTree);
    const owner = await openPage(browser);
    await login(owner.page, server);
    await owner.page.locator('[role=option][data-name="pub"]').click();
    await owner.page.getByRole('toolbar', { name: 'Actions' }).getByRole('button', { name: 'Share' }).click();
    const dialog = owner.page.getByRole('dialog', { name: 'Share “pub”' });
    await dialog.waitFor();
    await dialog.getByText('No links yet.').waitFor();

    // What the server would refuse never leaves the form.
    await dialog.getByRole('textbox', { name: 'Expires after' }).fill('1.5');
    await dialog.getByRole('button', { name: 'Create link' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'Enter a whole number of units, or nothing.' }).waitFor();
    assert.deepEqual(await linksOf('/pub/'), []);

    await dialog.getByRole('textbox', { name: 'Expires after' }).fill('2');
    await dialog.getByRole('combobox', { name: 'Expires after' }).selectOption('days');
    await dialog.locator('input[name=share-password]').fill('open sesame+1');
    await dialog.getByRole('button', { name: 'Create link' }).click();
    const qr = dialog.getByRole('img', { name: 'QR code of the link' });
    await qr.waitFor();
    assert.ok(Number(await qr.getAttribute('data-modules')) >= 21);
    const url = await dialog.getByRole('textbox', { name: 'Link' }).inputValue();
    await owner.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    await dialog.getByRole('button', { name: 'Copy link' }).click();
    await dialog.getByRole('status').filter({ hasText: 'Copied' }).waitFor();
    assert.equal(await owner.page.evaluate(() => navigator.clipboard.readText()), url);
    await dialog.getByText(/expires in (1 day|2 days|47 hours)/).waitFor();
    await dialog.getByText('password', { exact: true }).waitFor();

    const [link] = await linksOf('/pub/');
    assert.ok(link, 'the link is stored under the folder path');
    assert.equal(url, `${server.base}/share/${link.hash}`);
    const lifetime = link.expire - Math.floor(Date.now() / 1000);
    assert.ok(lifetime > 2 * 86400 - 120 && lifetime <= 2 * 86400, `lifetime ${lifetime}`);
    assert.ok(link.token, 'a password link has a token');
    assert.deepEqual(owner.problems, []);
    await owner.context.close();

    // A visitor in a browser of their own, never signed in.
    const visitor = await openPage(browser, { allow: [unauthorized] });
    const { page } = visitor;
    await page.goto(url);
    await page.getByText('This link is protected by a password.').waitFor();
    assert.equal(await page.locator('[data-name]').count(), 0);
    await page.locator('input[name=share-password]').fill('open sesame');
    await page.getByRole('button', { name: 'Open' }).click();
    await page.getByRole('alert').filter({ hasText: 'Wrong password.' }).waitFor();
    assert.equal(await page.locator('[data-name]').count(), 0);

    await page.locator('input[name=share-password]').fill('open sesame+1');
    await page.getByRole('button', { name: 'Open' }).click();
    await page.locator('[data-name="readme.txt"]').waitFor();
    const names = await page.$$eval('tr[data-name]', (rows) => rows.map((r) => r.getAttribute('data-name')));
    assert.deepEqual(names, ['inner', 'data.bin', 'readme.txt']);

    // A single file, byte for byte.
    const single = await download(page, () => page.getByRole('link', { name: 'data.bin' }).click());
    assert.equal(single.name, 'data.bin');
    assert.deepEqual(single.bytes, shareTree['pub/data.bin']);

    // The whole folder, and a selection, as archives a real tool reads.
    const all = await download(page, () => page.getByRole('link', { name: 'Download all' }).click());
    assert.equal(all.name, 'pub.zip');
    assert.deepEqual(zipEntries(all.path), ['data.bin', 'inner/', 'inner/deep.txt', 'readme.txt']);
    await page.getByRole('checkbox', { name: 'Select readme.txt' }).check();
    await page.getByRole('checkbox', { name: 'Select inner' }).check();
    const some = await download(page, () => page.getByRole('link', { name: 'Download 2 selected' }).click());
    assert.equal(some.name, 'pub.zip');
    assert.deepEqual(zipEntries(some.path), ['inner/', 'inner/deep.txt', 'readme.txt']);
    await page.getByRole('combobox', { name: 'Archive format' }).selectOption('targz');
    const tgz = await download(page, () => page.getByRole('link', { name: 'Download all' }).click());
    assert.equal(tgz.name, 'pub.tar.gz');
    const listed = execFileSync('tar', ['-tzf', tgz.path], { encoding: 'utf8' }).split('\n').filter(Boolean).sort();
    assert.deepEqual(listed, ['data.bin', 'inner/', 'inner/deep.txt', 'readme.txt']);

    // Below the root, with breadcrumbs back up; the address keeps the place.
    await page.getByRole('link', { name: 'inner' }).click();
    await page.locator('[data-name="deep.txt"]').waitFor();
    assert.equal(new URL(page.url()).pathname, `${server.baseUrl}/share/${link.hash}/inner/`);
    const deep = await download(page, () => page.getByRole('link', { name: 'deep.txt' }).click());
    assert.equal(deep.bytes.toString(), 'deep down\n');
    await page.reload();
    await page.locator('[data-name="deep.txt"]').waitFor();
    await page.getByRole('navigation', { name: 'Breadcrumbs' }).getByRole('link', { name: 'pub' }).click();
    await page.locator('[data-name="readme.txt"]').waitFor();
    await page.goBack();
    await page.locator('[data-name="deep.txt"]').waitFor();

    assert.deepEqual(visitor.problems, []);
    await visitor.context.close();
  });

  test('a shared file shows its information and downloads without a password', async () => {
    server.tree({ 'solo/photo-notes.txt': 'just this file\n' });
    const link = await createLink('/solo/photo-notes.txt', {});
    const { context, page, problems } = await openPage(browser);
    await page.goto(`${server.base}/share/${link.hash}`);
    await page.getByRole('heading', { name: 'photo-notes.txt' }).waitFor();
    await page.getByText('15 B').waitFor();
    const file = await download(page, () => page.getByRole('link', { name: 'Download' }).click());
    assert.equal(file.name, 'photo-notes.txt');
    assert.equal(file.bytes.toString(), 'just this file\n');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('an expired link and a deleted one are refused', async () => {
    server.tree({ 'brief/x.txt': 'x' });
    const short = await createLink('/brief/', { expires: '1', unit: 'seconds' });
    const kept = await createLink('/brief/', {});
    await new Promise((r) => setTimeout(r, 2100));
    const { context, page, problems } = await openPage(browser, { allow: [notFound] });
    await page.goto(`${server.base}/share/${short.hash}`);
    await page.getByRole('alert').filter({ hasText: 'This link does not exist or has expired.' }).waitFor();
    assert.equal(await page.locator('[data-name]').count(), 0);

    await page.goto(`${server.base}/share/${kept.hash}`);
    await page.locator('[data-name="x.txt"]').waitFor();
    assert.equal((await server.api('DELETE', `/api/share/${kept.hash}`)).status, 200);
    await page.reload();
    await page.getByRole('alert').filter({ hasText: 'This link does not exist or has expired.' }).waitFor();
    assert.ok(problems.length === 0, problems.join('\n'));
    await context.close();
  });

  test('the list of links: everyone’s for an administrator, only one’s own otherwise', async () => {
    server.tree({ 'lists/a.txt': 'a', 'lists/b.txt': 'b' });
    const mine = await createLink('/lists/a.txt', { expires: '3', unit: 'hours' });
    // The other user's link, made through their own session.
    const tokenOf = async (username, password) =>
      (await fetch(`${server.base}/api/login`, { method: 'POST', body: JSON.stringify({ username, password }) })).text();
    const runnerToken = await tokenOf('runner', 'runner-pass');
    const r = await fetch(`${server.base}/api/share/lists/b.txt`, { method: 'POST', body: '{}', headers: { 'X-Auth': runnerToken } });
    const theirs = await r.json();

    const admin = await openPage(browser);
    await login(admin.page, server);
    await admin.page.getByRole('link', { name: 'Shared links' }).click();
    await admin.page.getByRole('heading', { name: 'Shared links' }).waitFor();
    assert.equal(new URL(admin.page.url()).pathname, `${server.baseUrl}/shares`);
    const row = (page, hash) => page.locator(`tr[data-hash="${hash}"]`);
    await row(admin.page, mine.hash).waitFor();
    assert.equal(await row(admin.page, mine.hash).locator('.owner').innerText(), 'admin');
    assert.equal(await row(admin.page, theirs.hash).locator('.owner').innerText(), 'runner');
    assert.match(await row(admin.page, mine.hash).locator('.expiry').innerText(), /expires in (2|3) hours/);

    // An administrator may delete another user's link.
    await row(admin.page, theirs.hash).getByRole('button', { name: 'Delete link' }).click();
    await row(admin.page, theirs.hash).waitFor({ state: 'detached' });
    const left = JSON.parse((await server.api('GET', '/api/shares')).body.toString()).map((l) => l.hash);
    assert.ok(!left.includes(theirs.hash));
    assert.ok(left.includes(mine.hash));

    // The path leads back to the item in the browser, and back comes the list.
    await row(admin.page, mine.hash).getByRole('link', { name: '/lists/a.txt' }).click();
    await admin.page.waitForFunction(() => location.pathname.endsWith('/files/lists/a.txt'));
    await admin.page.goBack();
    await admin.page.getByRole('heading', { name: 'Shared links' }).waitFor();
    assert.deepEqual(admin.problems, []);
    await admin.context.close();

    const other = await openPage(browser);
    await login(other.page, server, 'runner-pass', { username: 'runner' });
    await other.page.getByRole('link', { name: 'Shared links' }).click();
    await other.page.getByRole('heading', { name: 'Shared links' }).waitFor();
    await other.page.getByText('No links yet.').or(other.page.locator('tr[data-hash]').first()).waitFor();
    assert.equal(await row(other.page, mine.hash).count(), 0);
    assert.equal(await other.page.getByRole('columnheader', { name: 'Owner' }).count(), 0);
    assert.deepEqual(other.problems, []);
    await other.context.close();
  });

  test('the dialog lists an item’s links and deletes one', async () => {
    server.tree({ 'twice/f.txt': 'f' });
    const first = await createLink('/twice/f.txt', {});
    const second = await createLink('/twice/f.txt', { password: 'pw' });
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await page.goto(`${server.base}/files/twice/`);
    await page.locator('[role=option][data-name="f.txt"]').click();
    await page.getByRole('toolbar', { name: 'Actions' }).getByRole('button', { name: 'Share' }).click();
    const dialog = page.getByRole('dialog', { name: 'Share “f.txt”' });
    await dialog.locator(`li[data-hash="${first.hash}"]`).waitFor();
    await dialog.locator(`li[data-hash="${second.hash}"]`).getByText('password', { exact: true }).waitFor();
    await dialog.locator(`li[data-hash="${first.hash}"]`).getByText('never expires').waitFor();
    await dialog.locator(`li[data-hash="${first.hash}"]`).getByRole('button', { name: 'Delete link' }).click();
    await dialog.locator(`li[data-hash="${first.hash}"]`).waitFor({ state: 'detached' });
    assert.deepEqual((await linksOf('/twice/f.txt')).map((l) => l.hash), [second.hash]);
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('search', () => {
  const searchTree = {
    'finder/reports/report-2023.pdf': 'pdf',
    'finder/reports/REPORT.PDF': 'pdf',
    'finder/holiday/beach.jpg': tinyJpeg,
    'finder/holiday/song.mp3': 'mp3',
    'finder/holiday/clip.mp4': 'mp4',
    'finder/Report.txt': 'txt',
    'finder/notes.md': 'md',
  };

  async function hits(page) {
    return (await page.$$eval('button.hit', (b) => b.map((x) => x.getAttribute('data-path')))).sort();
  }

  async function settle(page, n) {
    await page.waitForFunction((count) => {
      const s = document.querySelector('section[role=search] [role=status]')?.textContent ?? '';
      // Counts are written the English way, with thousands grouped: "3,000 found".
      return count === 0 ? s.includes('Nothing found.') : s.includes(`${count.toLocaleString('en')} found`) && !s.includes('Searching');
    }, n);
  }

  test('by name, with the case switch, and by type; each hit opens its folder or viewer', async () => {
    server.tree(searchTree);
    // The tree's clip is three bytes, not a video: its thumbnail fails and its tile shows the
    // icon instead.
    const { context, page, problems } = await openPage(browser, { allow: [/status of 500/] });
    await login(page, server);
    await page.goto(`${server.base}/files/finder/`);
    await page.locator('[role=option][data-name="reports"]').waitFor();
    await page.getByRole('button', { name: 'Search' }).click();
    const box = page.getByRole('searchbox', { name: 'Search for names' });
    await box.fill('report');
    await settle(page, 4);
    assert.deepEqual(await hits(page), ['Report.txt', 'reports', 'reports/REPORT.PDF', 'reports/report-2023.pdf']);

    await page.getByRole('checkbox', { name: 'Match case' }).check();
    await settle(page, 2);
    assert.deepEqual(await hits(page), ['reports', 'reports/report-2023.pdf']);
    await page.getByRole('checkbox', { name: 'Match case' }).uncheck();

    await box.fill('');
    await page.getByRole('button', { name: 'PDF', exact: true }).click();
    await settle(page, 1);
    assert.deepEqual(await hits(page), ['reports/report-2023.pdf']);
    await page.getByRole('button', { name: 'PDF', exact: true }).click();
    await page.getByRole('button', { name: 'Images', exact: true }).click();
    await page.getByRole('button', { name: 'Video', exact: true }).click();
    await settle(page, 2);
    assert.deepEqual(await hits(page), ['holiday/beach.jpg', 'holiday/clip.mp4']);
    await page.getByRole('button', { name: 'Video', exact: true }).click();
    await settle(page, 1);
    await screenshot(page, 'search-desktop-light');

    // A file opens in its viewer, in its own folder.
    await page.locator('button.hit[data-path="holiday/beach.jpg"]').click();
    await page.waitForFunction(() => location.pathname.endsWith('/files/finder/holiday/beach.jpg'));
    await page.getByRole('button', { name: 'Close' }).first().click();
    await page.locator('[role=option][data-name="song.mp3"]').waitFor();

    // A folder opens; the keyboard alone reaches the hits, and the keys stay
    // with the panel rather than acting on the selection in the listing.
    await page.goto(`${server.base}/files/finder/`);
    await page.locator('[role=option][data-name="reports"]').click();
    await page.getByRole('button', { name: 'Search' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('searchbox', { name: 'Search for names' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'query');
    await page.keyboard.type('holi');
    await settle(page, 1);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.locator('[role=option][data-name="beach.jpg"]').waitFor();
    assert.equal(new URL(page.url()).pathname, `${server.baseUrl}/files/finder/holiday/`);
    assert.equal(await page.getByRole('search').count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('names with one quote, a backslash or a closing bracket are all found', async () => {
    // Each name is a JSON escape or a bracket inside the streamed answer; one
    // quote alone throws a reader that skips backslashes out of step.
    const names = ['say "hi.txt', 'back\\slash.txt', 'end\\".txt', 'brace}.txt', 'bracket].txt', 'plain.txt'];
    server.tree(Object.fromEntries(names.map((n) => [`quoted/${n}`, 'x'])));
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await page.goto(`${server.base}/files/quoted/`);
    await page.locator('[role=option][data-name="plain.txt"]').waitFor();
    await page.getByRole('button', { name: 'Search' }).click();
    await page.getByRole('searchbox', { name: 'Search for names' }).fill('txt');
    await settle(page, names.length);
    assert.deepEqual(await hits(page), [...names].sort());
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a large answer is read to its end while it streams', async () => {
    const many = join(server.root, 'many');
    mkdirSync(many);
    for (let i = 0; i < 3000; i++) writeFileSync(join(many, `match-${String(i).padStart(4, '0')}-with-a-longer-name.txt`), '');
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await page.goto(`${server.base}/files/many/`);
    await page.getByRole('button', { name: 'Search' }).click();
    await page.getByRole('searchbox', { name: 'Search for names' }).fill('match');
    await settle(page, 3000);
    const drawn = await page.locator('button.hit').count();
    assert.ok(drawn > 0 && drawn <= 500, `drew ${drawn} rows`);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('terminal', () => {
  test('runs an allowed command, recalls it, shows a failure, and refuses a forbidden one', async () => {
    server.tree({ 'term/one.txt': '1', 'term/two.txt': '2' });
    const { context, page, problems } = await openPage(browser);
    await login(page, server, 'runner-pass', { username: 'runner' });
    await page.goto(`${server.base}/files/term/`);
    await page.locator('[role=option][data-name="one.txt"]').waitFor();
    // Keyboard alone: the button, then the command line has the focus.
    await page.getByRole('button', { name: 'Terminal' }).focus();
    await page.keyboard.press('Enter');
    const input = page.getByRole('textbox', { name: 'Command line' });
    await input.waitFor();
    const log = page.getByRole('log', { name: 'Command output' });
    const lines = () => log.locator('.line').allInnerTexts();

    await page.keyboard.type('echo "hello  world"');
    await page.keyboard.press('Enter');
    await log.getByText('Finished.').waitFor();
    assert.deepEqual(await lines(), ['echo "hello  world"', 'hello  world', 'Finished.']);

    await page.keyboard.type('ls');
    await page.keyboard.press('Enter');
    await log.getByText('Finished.').nth(1).waitFor();
    assert.deepEqual((await lines()).slice(3), ['ls', 'one.txt', 'two.txt', 'Finished.']);

    // A program that fails: its output, then the failure with the close code.
    await page.keyboard.type('ls one.txt missing-file');
    await page.keyboard.press('Enter');
    await log.locator('.line.failed').waitFor();
    const failed = (await lines()).slice(7);
    assert.equal(failed[0], 'ls one.txt missing-file');
    assert.ok(failed.includes('one.txt'));
    assert.ok(failed.some((l) => l.includes('missing-file')), 'standard error is shown');
    // Standard error is told apart from standard output.
    const errLines = await log.locator('.line.err').allInnerTexts();
    assert.ok(errLines.length === 1 && errLines[0].includes('missing-file'), String(errLines));
    assert.ok(!(await log.locator('.line.out').allInnerTexts()).some((l) => l.includes('missing-file')));
    assert.equal(failed.at(-1), 'Failed: Internal Server Error (close code 1011).');

    // A program the user may not run.
    await page.keyboard.type('cat one.txt');
    await page.keyboard.press('Enter');
    await log.locator('.line.refused').waitFor();
    assert.equal((await lines()).at(-1), 'Refused: Command not allowed.');
    assert.ok(!(await lines()).includes('1'), 'the refused program never ran');
    await screenshot(page, 'terminal-desktop-light');

    // History: up walks back, down returns to what was being typed.
    await page.keyboard.type('ec');
    await page.keyboard.press('ArrowUp');
    assert.equal(await input.inputValue(), 'cat one.txt');
    await page.keyboard.press('ArrowUp');
    assert.equal(await input.inputValue(), 'ls one.txt missing-file');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await input.inputValue(), 'ec');
    await page.keyboard.press('Escape');
    await page.getByRole('region', { name: 'Terminal' }).waitFor({ state: 'detached' });
    // The focus returns to the button that opened it.
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Terminal');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('Ctrl+C stops a running program and the next one runs', async () => {
    server.addUser(3, 'sleeper', 'sleeper-pass', ['execute'], { commands: ['sleep', 'echo'], viewMode: 'list' });
    const { context, page, problems } = await openPage(browser);
    await login(page, server, 'sleeper-pass', { username: 'sleeper' });
    await page.getByRole('button', { name: 'Terminal' }).click();
    const input = page.getByRole('textbox', { name: 'Command line' });
    await input.fill('sleep 600');
    await input.press('Enter');
    await page.getByRole('button', { name: 'Stop' }).waitFor();
    await input.press('Control+c');
    const log = page.getByRole('log', { name: 'Command output' });
    await log.getByText('Stopped.').waitFor();
    await input.fill('echo next');
    await input.press('Enter');
    await log.getByText('Finished.').waitFor();
    assert.deepEqual(await log.locator('.line').allInnerTexts(), ['sleep 600', 'Stopped.', 'echo next', 'next', 'Finished.']);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('is not offered to a user without commands', async () => {
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await page.getByRole('button', { name: 'Search' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Terminal' }).count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('screens', () => {
  const variants = [
    { name: 'desktop-light', viewport: { width: 1280, height: 800 }, colorScheme: 'light' },
    { name: 'desktop-dark', viewport: { width: 1280, height: 800 }, colorScheme: 'dark' },
    { name: 'phone-light', viewport: { width: 390, height: 780 }, colorScheme: 'light' },
    { name: 'phone-dark', viewport: { width: 390, height: 780 }, colorScheme: 'dark' },
  ];

  test('every screen in light and dark, on a desktop and a phone', async () => {
    server.tree({ 'shots/photos/a.jpg': tinyJpeg, 'shots/docs/report.pdf': 'p', 'shots/readme.txt': 'hello\n', 'shots/photo-list.txt': 'l' });
    const locked = await createLink('/shots/', { password: 'pw', expires: '5', unit: 'days' });
    await createLink('/shots/readme.txt', {});
    for (const v of variants) {
      const { context, page, problems } = await openPage(browser, { viewport: v.viewport, colorScheme: v.colorScheme, allow: [unauthorized] });
      await page.goto(`${server.base}/share/${locked.hash}`);
      await page.getByText('This link is protected by a password.').waitFor();
      await screenshot(page, `share-locked-${v.name}`);
      await page.locator('input[name=share-password]').fill('pw');
      await page.getByRole('button', { name: 'Open' }).click();
      await page.locator('[data-name="readme.txt"]').waitFor();
      await page.getByRole('checkbox', { name: 'Select readme.txt' }).check();
      await screenshot(page, `share-public-${v.name}`);

      await page.goto(`${server.base}/files/`);
      await login(page, server, 'runner-pass', { username: 'runner' });
      await page.goto(`${server.base}/files/shots/`);
      await page.locator('[role=option][data-name="readme.txt"]').click();
      await page.getByRole('toolbar', { name: 'Actions' }).getByRole('button', { name: 'Share' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('button', { name: 'Create link' }).click();
      await dialog.getByRole('img', { name: 'QR code of the link' }).waitFor();
      await screenshot(page, `share-dialog-${v.name}`);
      await dialog.getByRole('button', { name: 'Close' }).click();

      await page.getByRole('link', { name: 'Shared links' }).click();
      await page.locator('tr[data-hash]').first().waitFor();
      await screenshot(page, `share-list-${v.name}`);
      await page.getByRole('button', { name: 'Back to files' }).click();

      await page.getByRole('button', { name: 'Search' }).click();
      await page.getByRole('searchbox', { name: 'Search for names' }).fill('re');
      await page.locator('button.hit').first().waitFor();
      await screenshot(page, `search-${v.name}`);
      await page.keyboard.press('Escape');

      await page.getByRole('button', { name: 'Terminal' }).click();
      await page.getByRole('textbox', { name: 'Command line' }).fill('ls');
      await page.keyboard.press('Enter');
      await page.getByRole('log').getByText('Finished.').waitFor();
      await page.getByRole('textbox', { name: 'Command line' }).fill('cat readme.txt');
      await page.keyboard.press('Enter');
      await page.getByRole('log').locator('.line.refused').waitFor();
      await screenshot(page, `terminal-${v.name}`);
      assert.deepEqual(problems, [], v.name);
      await context.close();
    }
  });
});
