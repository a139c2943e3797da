// Working on the listing directly: dragging items onto folders and
// breadcrumbs, cut and paste, the context menu by mouse, keyboard and long
// press, copying an item's link, a folder's README, and the details panel.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from './server.mjs';
import { accessibilityProblems, launch, login, openPage, screenshot } from './browser.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launch();
  // The details panel shows a file's versions: keep some.
  const settings = JSON.parse((await server.api('GET', '/api/settings')).body.toString());
  settings.versions = { ...(settings.versions ?? {}), keep: 10 };
  assert.equal((await server.api('PUT', '/api/settings', JSON.stringify(settings))).status, 200);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const row = (page, name) => page.locator(`[role=option][data-name="${name}"]`);
const onDisk = (rel) => existsSync(join(server.root, rel));

async function openFolder(page, path) {
  await page.goto(`${server.base}/files/${path}/`);
  await page.locator('.rows[data-count]').waitFor();
}

/** Goes up to the folder `name` by its breadcrumb, within the page. */
async function crumbTo(page, name) {
  await page.getByRole('navigation', { name: 'Breadcrumbs' }).getByRole('link', { name, exact: true }).click();
  await page.waitForURL(new RegExp(`/${name}/$`));
  await page.locator('.rows[data-count]').waitFor();
}

/** Drags `from` onto `to` with the mouse; `during` looks at the page while the drop is pending. */
async function drag(page, from, to, { during, copy = false } = {}) {
  await from.hover();
  await page.mouse.down();
  const box = await to.boundingBox();
  if (copy) await page.keyboard.down('Control');
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 5 });
  // Chromium answers a drag's move with the "dragover" of the move before: one more reaches the target.
  await page.mouse.move(box.x + box.width / 2 + 1, box.y + box.height / 2);
  if (during) await during();
  await page.mouse.up();
  if (copy) await page.keyboard.up('Control');
}

/** A long press with one finger, through the browser's touch input: the menu opens while it is held. */
async function longPress(page, context, locator) {
  const box = await locator.boundingBox();
  await longPressAt(page, context, { x: box.x + box.width / 3, y: box.y + box.height / 2 });
}

async function longPressAt(page, context, point) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [point] });
  await page.getByRole('menu').waitFor();
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
}

describe('moving things directly', () => {
  test('a file dragged onto a folder or a breadcrumb moves there, and Ctrl copies', async () => {
    server.tree({ 'dd/one.txt': 'one', 'dd/two.txt': 'two', 'dd/sub/deep/.keep': '' });
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await openFolder(page, 'dd');

    await drag(page, row(page, 'one.txt'), row(page, 'sub'), {
      during: async () => {
        // The folder that takes the drop says what it would do.
        await page.locator('[role=option][data-name="sub"][data-drop="move"]').waitFor();
        await screenshot(page, 'interact-drop-desktop-light');
      },
    });
    await row(page, 'one.txt').waitFor({ state: 'detached' });
    assert.equal(readFileSync(join(server.root, 'dd/sub/one.txt'), 'utf8'), 'one');
    assert.equal(onDisk('dd/one.txt'), false);

    // Onto a breadcrumb: from the folder below back up into "dd".
    await openFolder(page, 'dd/sub');
    const crumb = page.getByRole('navigation', { name: 'Breadcrumbs' }).getByRole('link', { name: 'dd', exact: true });
    await drag(page, row(page, 'one.txt'), crumb, {
      during: () => page.locator('nav a.dropping[data-drop="move"]').waitFor(),
    });
    await row(page, 'one.txt').waitFor({ state: 'detached' });
    assert.equal(onDisk('dd/one.txt'), true);
    assert.equal(onDisk('dd/sub/one.txt'), false);

    // With Ctrl held the drop copies, and the original stays.
    await openFolder(page, 'dd');
    const copied = page.waitForResponse((r) => r.request().method() === 'PATCH');
    await drag(page, row(page, 'two.txt'), row(page, 'sub'), {
      copy: true,
      during: () => page.locator('[role=option][data-name="sub"][data-drop="copy"]').waitFor(),
    });
    assert.equal((await copied).status(), 200);
    assert.equal(onDisk('dd/sub/two.txt'), true);
    assert.equal(onDisk('dd/two.txt'), true);

    // A folder is never dropped into itself or below itself.
    await openFolder(page, 'dd/sub');
    const crumbSub = page.getByRole('navigation', { name: 'Breadcrumbs' }).getByRole('link', { name: 'sub', exact: true });
    for (const target of [row(page, 'deep'), crumbSub]) {
      let highlighted = -1;
      await drag(page, row(page, 'deep'), target, { during: async () => (highlighted = await page.locator('[data-drop]').count()) });
      assert.equal(highlighted, 0);
    }
    assert.equal(onDisk('dd/sub/deep/.keep'), true);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('dragging one of the selected items moves the whole selection', async () => {
    server.tree({ 'md/a.txt': 'a', 'md/b.txt': 'b', 'md/c.txt': 'c', 'md/box/.keep': '' });
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await openFolder(page, 'md');
    await row(page, 'a.txt').click();
    await row(page, 'b.txt').click({ modifiers: ['Control'] });
    await drag(page, row(page, 'b.txt'), row(page, 'box'));
    await row(page, 'a.txt').waitFor({ state: 'detached' });
    await row(page, 'b.txt').waitFor({ state: 'detached' });
    assert.deepEqual(['a.txt', 'b.txt', 'c.txt'].map((n) => onDisk(`md/box/${n}`)), [true, true, false]);
    assert.equal(onDisk('md/c.txt'), true);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a drop onto a name taken in the folder asks first', async () => {
    server.tree({ 'cf/a.txt': 'new', 'cf/box/a.txt': 'old' });
    const { context, page, problems } = await openPage(browser, { allow: [/409/] });
    await login(page, server);
    await openFolder(page, 'cf');
    await drag(page, row(page, 'a.txt'), row(page, 'box'));
    await page.getByRole('dialog', { name: 'The file already exists' }).waitFor();
    await page.getByRole('button', { name: 'Replace' }).click();
    await row(page, 'a.txt').waitFor({ state: 'detached' });
    assert.equal(readFileSync(join(server.root, 'cf/box/a.txt'), 'utf8'), 'new');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a long copy by drop goes on in the tasks panel', async () => {
    // A server of its own, whose copies wait in their hook until the test lets them go.
    const held = await startServer();
    const release = join(held.dir, 'release');
    await held.editSettings((s) => {
      s.shell = ['/bin/sh', '-c'];
      s.commands = { before_copy: [`while [ ! -e ${release} ]; do sleep 0.01; done`] };
    });
    try {
      held.tree({ 'tk/big.txt': 'large enough', 'tk/box/.keep': '' });
      const { context, page, problems } = await openPage(browser);
      await login(page, held);
      await page.goto(`${held.base}/files/tk/`);
      await page.locator('.rows[data-count]').waitFor();
      const answered = page.waitForResponse((r) => r.request().method() === 'PATCH');
      await drag(page, row(page, 'big.txt'), row(page, 'box'), { copy: true });
      assert.equal((await answered).status(), 202);
      const tasks = page.getByRole('region', { name: 'Tasks' });
      await tasks.locator('li[data-kind=copy][data-state=running]').waitFor();
      writeFileSync(release, '');
      await tasks.locator('li[data-kind=copy][data-state=done]').waitFor();
      assert.equal(readFileSync(join(held.root, 'tk/box/big.txt'), 'utf8'), 'large enough');
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await held.stop();
    }
  });

  test('files dropped from the desktop onto a folder upload into it', async () => {
    server.tree({ 'up/inbox/.keep': '', 'up/here.txt': 'x' });
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await openFolder(page, 'up');
    // What the desktop hands over: a file in the drag's data, as a drop from a file manager carries it.
    const carried = await page.evaluateHandle(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['from the desktop'], 'dropped.txt', { type: 'text/plain' }));
      return dt;
    });
    const inbox = row(page, 'inbox');
    await inbox.dispatchEvent('dragover', { dataTransfer: carried });
    await page.locator('[role=option][data-name="inbox"][data-drop="copy"]').waitFor();
    const uploaded = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().includes('/api/resources/up/inbox/'));
    await inbox.dispatchEvent('drop', { dataTransfer: carried });
    assert.equal((await uploaded).status(), 200);
    assert.equal(readFileSync(join(server.root, 'up/inbox/dropped.txt'), 'utf8'), 'from the desktop');
    assert.equal(onDisk('up/dropped.txt'), false);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('cut and paste moves between folders, copy and paste copies', async () => {
    server.tree({ 'cp/from/a.txt': 'A', 'cp/from/b.txt': 'B', 'cp/to/.keep': '' });
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await openFolder(page, 'cp/from');
    await row(page, 'a.txt').click();
    await page.keyboard.press('Control+x');
    // What is cut shows dimmed until it is pasted.
    await page.locator('[role=option][data-name="a.txt"].cut').waitFor();
    assert.equal(await row(page, 'b.txt').evaluate((el) => el.classList.contains('cut')), false);

    // The clipboard is the page's: the way to the other folder stays in it.
    await crumbTo(page, 'cp');
    await row(page, 'to').dblclick();
    await page.waitForURL(/\/files\/cp\/to\/$/);
    // The listing of the folder left stays until the new one arrives: paste into the new one.
    await row(page, 'b.txt').waitFor({ state: 'detached' });
    await page.keyboard.press('Control+v');
    await page.locator('[role=option][data-name="a.txt"]:not(.cut)').waitFor();
    assert.equal(onDisk('cp/to/a.txt'), true);
    assert.equal(onDisk('cp/from/a.txt'), false);

    // Copy from the context menu, paste from the menu of the empty space.
    await crumbTo(page, 'cp');
    await row(page, 'from').dblclick();
    await row(page, 'b.txt').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Copy', exact: true }).click();
    await crumbTo(page, 'cp');
    await row(page, 'to').dblclick();
    await row(page, 'a.txt').waitFor();
    const empty = await page.locator('.rows').boundingBox();
    await page.mouse.click(empty.x + empty.width / 2, empty.y + empty.height - 20, { button: 'right' });
    await page.getByRole('menuitem', { name: 'Paste' }).click();
    await row(page, 'b.txt').waitFor();
    assert.equal(readFileSync(join(server.root, 'cp/to/b.txt'), 'utf8'), 'B');
    assert.equal(onDisk('cp/from/b.txt'), true);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('the context menu', () => {
  test('opens by right click and by the keyboard, moves by arrows, and Escape gives the focus back', async () => {
    server.tree({ 'cm/notes.txt': 'some notes', 'cm/inner/.keep': '' });
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await openFolder(page, 'cm');
    await row(page, 'notes.txt').click({ button: 'right' });
    const menu = page.getByRole('menu', { name: 'Actions for notes.txt' });
    await menu.waitFor();
    const names = await menu.getByRole('menuitem').allTextContents();
    for (const want of ['Open', 'Download', 'Rename', 'Cut', 'Copy', 'Move to…', 'Info', 'Delete']) assert.ok(names.includes(want), `${want} in ${names}`);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'menuitem');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Open');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Download');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Delete');
    assert.deepEqual(await accessibilityProblems(page), []);
    await screenshot(page, 'interact-menu-desktop-light');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'listbox');

    // Shift+F10 opens the menu of the item the keyboard is on; its entries work.
    await page.keyboard.press('Shift+F10');
    await menu.waitFor();
    await menu.getByRole('menuitem', { name: 'Rename' }).click();
    await page.getByRole('dialog', { name: 'Rename' }).waitFor();
    await page.keyboard.press('Escape');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('opens by a long press on a phone, inside the screen', async () => {
    server.tree({ 'lp/a-file-with-a-long-name.txt': 'x', 'lp/folder/.keep': '' });
    const { context, page, problems } = await openPage(browser, { viewport: { width: 390, height: 740 } });
    await login(page, server);
    await openFolder(page, 'lp');
    await longPress(page, context, row(page, 'a-file-with-a-long-name.txt'));
    const menu = page.getByRole('menu');
    const box = await menu.boundingBox();
    assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= 390 && box.y + box.height <= 740, JSON.stringify(box));
    // The press selected what it was on, and the lifted finger opened nothing.
    assert.equal(await row(page, 'a-file-with-a-long-name.txt').getAttribute('aria-selected'), 'true');
    assert.equal(page.url().endsWith('/files/lp/'), true);
    assert.deepEqual(await accessibilityProblems(page), []);
    await screenshot(page, 'interact-menu-phone-light');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });

    // A long press on the empty space below the items: the folder's own menu.
    const rows = await page.locator('.rows').boundingBox();
    await longPressAt(page, context, { x: rows.x + rows.width / 2, y: rows.y + rows.height - 30 });
    const folderMenu = page.getByRole('menu', { name: 'Actions for this folder' });
    await folderMenu.getByRole('menuitem', { name: 'New folder' }).waitFor();
    assert.equal(await row(page, 'a-file-with-a-long-name.txt').getAttribute('aria-selected'), 'false');
    await page.keyboard.press('Escape');
    await folderMenu.waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('copies the link of an item, which opens it for a signed-in user', async () => {
    server.tree({ 'ln/report final.txt': 'the report' });
    const { context, page, problems } = await openPage(browser);
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    await login(page, server);
    await openFolder(page, 'ln');
    await row(page, 'report final.txt').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Copy link' }).click();
    await page.getByText('Link copied.', { exact: false }).waitFor();
    const link = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(link, `${server.base}/files/ln/report%20final.txt`);
    await page.goto(link);
    await page.locator('.cm-content').getByText('the report').waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('a folder README', () => {
  test('shows below the listing, and nothing in it runs', async () => {
    server.tree({
      'rd/readme.MD': [
        '# About these files',
        '',
        'Kept for **the team**.',
        '',
        '<script>window.__readmeRan = "script"</script>',
        '<img src="data:image/png;base64,AAAA" onerror="window.__readmeRan = \'onerror\'" alt="broken">',
        '<a href="javascript:window.__readmeRan=\'link\'">click</a>',
      ].join('\n'),
      'rd/other.txt': 'x',
    });
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await openFolder(page, 'rd');
    const readme = page.getByRole('region', { name: 'About this folder' });
    await readme.getByRole('heading', { name: 'About these files' }).waitFor();
    await readme.getByText('click').click();
    assert.equal(await page.evaluate(() => window.__readmeRan ?? null), null);
    assert.equal(await readme.locator('script, [onerror], [href^="javascript"]').count(), 0);
    // A folder without one shows none, and asks for none.
    const asked = [];
    page.on('request', (r) => r.url().toLowerCase().includes('readme') && asked.push(r.url()));
    await openFolder(page, 'dd');
    assert.equal(await page.getByRole('region', { name: 'About this folder' }).count(), 0);
    assert.deepEqual(asked, []);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('the details panel', () => {
  test('shows the size and the versions of the selected file', async () => {
    server.tree({ 'dp/note.txt': 'first words' });
    execFileSync('convert', ['-size', '320x200', 'gradient:skyblue-navy', join(server.root, 'dp/pic.png')]);
    assert.equal((await server.api('PUT', '/api/resources/dp/note.txt', 'second')).status, 200);
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await openFolder(page, 'dp');
    await row(page, 'note.txt').click();
    await page.keyboard.press('i');
    const panel = page.getByRole('complementary', { name: 'Info' });
    await panel.getByText('note.txt', { exact: true }).waitFor();
    assert.match(await panel.locator('[data-field=size]').textContent(), /6 B/);
    await panel.getByRole('tab', { name: 'Versions' }).click();
    const version = panel.locator('tr[data-version]');
    await version.first().waitFor();
    assert.match(await version.first().textContent(), /11 B/);
    await screenshot(page, 'interact-details-versions-desktop-light');
    // Rows and tiles carry their whole name, which they may cut short.
    assert.equal(await row(page, 'note.txt').getAttribute('title'), 'note.txt');
    await page.keyboard.press('i');
    await panel.waitFor({ state: 'detached' });
    // Escape in the panel closes it and gives the list the focus, keeping the selection.
    await page.keyboard.press('i');
    await panel.getByRole('button', { name: 'Close the details' }).waitFor();
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'listbox');
    assert.equal(await row(page, 'note.txt').getAttribute('aria-selected'), 'true');

    // A picture shows large in the panel.
    await row(page, 'pic.png').click();
    await page.keyboard.press('i');
    const picture = panel.locator('.preview img');
    await picture.waitFor();
    await page.waitForFunction(() => document.querySelector('.details .preview img')?.complete);
    assert.ok(await picture.evaluate((img) => img.naturalWidth > 0), 'the preview loaded');
    await screenshot(page, 'interact-details-picture-desktop-light');
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('a user without the rights to rename or delete', () => {
  test('is offered neither moving nor deleting, by menu or by drop', async () => {
    server.tree({ 'ro/keep.txt': 'kept', 'ro/box/.keep': '' });
    server.addUser(7, 'reader', 'reader-pass', ['create', 'download']);
    const { context, page, problems } = await openPage(browser);
    await login(page, server, 'reader-pass', { username: 'reader' });
    await openFolder(page, 'ro');
    await row(page, 'keep.txt').click({ button: 'right' });
    const names = await page.getByRole('menu').getByRole('menuitem').allTextContents();
    for (const refused of ['Move to…', 'Cut', 'Delete', 'Rename']) assert.ok(!names.includes(refused), `${refused} in ${names}`);
    assert.ok(names.includes('Copy'), names.join());
    await page.keyboard.press('Escape');

    const sent = [];
    page.on('request', (r) => r.method() === 'PATCH' && sent.push(r.url()));
    let highlighted = -1;
    await drag(page, row(page, 'keep.txt'), row(page, 'box'), {
      during: async () => (highlighted = await page.locator('[data-drop]').count()),
    });
    assert.equal(highlighted, 0);
    assert.deepEqual(sent, []);
    assert.equal(onDisk('ro/keep.txt'), true);
    assert.equal(onDisk('ro/box/keep.txt'), false);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('a user who may only read', () => {
  test('gets no empty menu over the empty space, and the keys still work', async () => {
    server.tree({ 'rd2/only.txt': 'x' });
    server.addUser(8, 'looker', 'looker-pass', ['download']);
    const { context, page, problems } = await openPage(browser);
    await login(page, server, 'looker-pass', { username: 'looker' });
    await openFolder(page, 'rd2');
    const empty = await page.locator('.rows').boundingBox();
    await page.mouse.click(empty.x + empty.width / 2, empty.y + empty.height - 20, { button: 'right' });
    assert.equal(await page.getByRole('menu').count(), 0);
    await page.locator('.rows').focus();
    await page.keyboard.press('ArrowDown');
    await page.locator('[role=option][data-name="only.txt"][aria-selected=true]').waitFor();
    assert.equal(await row(page, 'only.txt').getAttribute('draggable'), 'false');
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('looks', () => {
  for (const [size, viewport] of [
    ['desktop', { width: 1280, height: 800 }],
    ['phone', { width: 390, height: 740 }],
  ]) {
    for (const scheme of ['light', 'dark']) {
      test(`the menu, the panel and the README pass axe-core (${size}, ${scheme})`, async () => {
        server.tree({ 'lk/README.md': '# Holiday\n\nPictures of the **summer**.\n', 'lk/a very long name of a file that is cut short in the listing.txt': 'x', 'lk/album/.keep': '' });
        const { context, page, problems } = await openPage(browser, { viewport, colorScheme: scheme });
        await login(page, server);
        await openFolder(page, 'lk');
        await page.getByRole('region', { name: 'About this folder' }).getByRole('heading', { name: 'Holiday' }).waitFor();
        // Rows on the desktop, tiles on the phone: both layouts are seen.
        const layout = page.getByRole('button', { name: size === 'desktop' ? 'List view' : 'Mosaic view' });
        if (await layout.count()) await layout.click();
        await screenshot(page, `interact-readme-${size}-${scheme}`);
        // Files from the desktop over a folder: the drop highlight, whatever the screen.
        const carried = await page.evaluateHandle(() => {
          const dt = new DataTransfer();
          dt.items.add(new File(['x'], 'x.txt'));
          return dt;
        });
        await row(page, 'album').dispatchEvent('dragover', { dataTransfer: carried });
        await page.locator('[role=option][data-name="album"][data-drop]').waitFor();
        await screenshot(page, `interact-drop-${size}-${scheme}`);
        await row(page, 'album').dispatchEvent('dragleave', { dataTransfer: carried });
        await page.locator('[data-drop]').waitFor({ state: 'detached' });
        const file = row(page, 'a very long name of a file that is cut short in the listing.txt');
        if (size === 'phone') await longPress(page, context, file);
        else await file.click({ button: 'right' });
        await page.getByRole('menu').waitFor();
        assert.deepEqual(await accessibilityProblems(page), []);
        await screenshot(page, `interact-menu-${size}-${scheme}`);
        await page.getByRole('menuitem', { name: 'Info' }).click();
        await page.getByRole('complementary', { name: 'Info' }).getByText('B', { exact: false }).first().waitFor();
        assert.deepEqual(await accessibilityProblems(page), []);
        await screenshot(page, `interact-details-${size}-${scheme}`);
        assert.deepEqual(problems, []);
        await context.close();
      });
    }
  }
});
