// Ways into the API that the other journeys do not walk: a file opened as
// itself in a new tab from every viewer, and the header on a narrow phone.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from './server.mjs';
import { launch, openPage, login, screenshot } from './browser.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launch();
  // Every header and selection tool shows for one who may do all but administer.
  server.addUser(2, 'runner', 'runner-pass', ['execute', 'share', 'download', 'create', 'rename', 'modify', 'delete'], { commands: ['ls'], viewMode: 'list' });
  mkdirSync(join(server.root, 'cap'), { recursive: true });
  writeFileSync(join(server.root, 'cap/notes.txt'), 'plain notes\n');
  mkdirSync(join(server.root, 'cap/a folder with a rather long name/and deeper still'), { recursive: true });
  // NUL bytes make the server call it a blob: no viewer of its own.
  writeFileSync(join(server.root, 'cap/data.bin'), Buffer.from([0, 1, 2, 3, 0, 255, 254, 0]));
  execFileSync('convert', ['-size', '40x30', 'gradient:red-blue', join(server.root, 'cap/pic.png')]);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

/** Opens `name` in cap/ and follows the viewer's new-tab link; answers the tab's response. */
async function openInNewTab(context, page, name) {
  await page.goto(`${server.base}/files/cap/${name}`);
  const link = page.getByRole('link', { name: 'Open in a new tab' });
  const [tab, res] = await Promise.all([
    context.waitForEvent('page'),
    context.waitForEvent('response', { predicate: (r) => r.request().isNavigationRequest() && r.url().includes('/api/raw/') }),
    link.click(),
  ]);
  return { tab, res };
}

describe('capabilities', () => {
  test('every viewer opens its file as itself in a new tab', async () => {
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    for (const [name, type, body] of [
      ['notes.txt', 'text/plain', 'plain notes\n'],
      ['pic.png', 'image/png', null],
    ]) {
      const { tab, res } = await openInNewTab(context, page, name);
      assert.equal(res.status(), 200, name);
      assert.equal((await res.allHeaders())['content-disposition'], 'inline', name);
      assert.match((await res.allHeaders())['content-type'], new RegExp(`^${type}`), name);
      if (body !== null) assert.equal(await res.text(), body, name);
      await tab.close();
    }

    // A blob has no viewer; its link still serves it inline rather than as an attachment.
    await page.goto(`${server.base}/files/cap/data.bin`);
    await page.getByText('This file cannot be shown here.').waitFor();
    const href = await page.getByRole('link', { name: 'Open in a new tab' }).getAttribute('href');
    const res = await context.request.get(new URL(href, server.base).toString());
    assert.equal(res.status(), 200);
    assert.equal(res.headers()['content-disposition'], 'inline');
    assert.deepEqual([...(await res.body())], [0, 1, 2, 3, 0, 255, 254, 0]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a visitor opens a shared file as itself in a new tab', async () => {
    const made = await server.api('POST', '/api/share/cap/notes.txt', JSON.stringify({}));
    assert.equal(made.status, 200, made.body.toString());
    const { hash } = JSON.parse(made.body.toString());
    const { context, page, problems } = await openPage(browser);
    await page.goto(`${server.base}/share/${hash}`);
    await page.getByRole('heading', { name: 'notes.txt' }).waitFor();
    const [tab, res] = await Promise.all([
      context.waitForEvent('page'),
      context.waitForEvent('response', { predicate: (r) => r.request().isNavigationRequest() && r.url().includes('/api/public/dl/') }),
      page.getByRole('link', { name: 'Open in a new tab' }).click(),
    ]);
    assert.equal(res.status(), 200);
    assert.equal((await res.allHeaders())['content-disposition'], 'inline');
    assert.equal(await res.text(), 'plain notes\n');
    await tab.close();
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a narrow phone keeps every tool in reach and danger readable, light and dark', async () => {
    for (const colorScheme of ['light', 'dark']) {
      const { context, page, problems } = await openPage(browser, { viewport: { width: 320, height: 640 }, colorScheme });
      await login(page, server, 'runner-pass', { username: 'runner' });
      await page.goto(`${server.base}/files/cap/a%20folder%20with%20a%20rather%20long%20name/and%20deeper%20still/`);
      await page.getByText('This folder is empty.').waitFor();
      const header = page.locator('header').first();
      const overflow = await header.evaluate((h) => h.scrollWidth - h.clientWidth);
      assert.ok(overflow <= 0, `the header overflows by ${overflow}px (${colorScheme})`);
      for (const name of ['Search', 'Terminal', 'Shared links', 'Settings', 'Sign out']) {
        const box = await header.getByRole('button', { name }).or(header.getByRole('link', { name })).first().boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= 320, `${name} lies outside the phone's width (${colorScheme})`);
      }
      // The folder one is in shows whole; the path before it scrolls away to the left.
      const nav = await header.getByRole('navigation', { name: 'Breadcrumbs' }).boundingBox();
      const here = await header.locator('[aria-current=page]').boundingBox();
      assert.ok(here.x >= nav.x - 1 && here.x + here.width <= nav.x + nav.width + 1, `the current folder is cut off (${colorScheme})`);
      await screenshot(page, `header-phone-320-${colorScheme}`);

      // With a file selected, every tool of the selection stays on the screen.
      await page.goto(`${server.base}/files/cap/`);
      await page.locator('[role=option][data-name="notes.txt"]').click();
      const toolbar = page.getByRole('toolbar', { name: 'Actions' });
      await toolbar.getByRole('button', { name: 'Clear selection' }).waitFor();
      const boxes = await toolbar.locator('button').evaluateAll((els) =>
        els.map((b) => ({ name: b.getAttribute('aria-label') || b.textContent.trim(), right: b.getBoundingClientRect().right })),
      );
      assert.ok(boxes.length >= 9, JSON.stringify(boxes));
      for (const b of boxes) assert.ok(b.right <= 320, `${b.name} lies outside the phone's width (${colorScheme})`);
      await screenshot(page, `selection-phone-320-${colorScheme}`);

      // A danger button's words stay readable on its red (WCAG AA, 4.5:1).
      await page.goto(`${server.base}/settings/profile`);
      const danger = page.getByRole('button', { name: 'Delete my account' });
      await danger.waitFor();
      const ratio = await danger.evaluate((b) => {
        const rgb = (c) => c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
        const lum = ([r, g, b]) => {
          const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
          return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
        };
        const style = getComputedStyle(b);
        const [hi, lo] = [lum(rgb(style.color)), lum(rgb(style.backgroundColor))].sort((x, y) => y - x);
        return (hi + 0.05) / (lo + 0.05);
      });
      assert.ok(ratio >= 4.5, `a danger button's contrast is ${ratio.toFixed(2)}:1 (${colorScheme})`);
      await danger.scrollIntoViewIfNeeded();
      await screenshot(page, `profile-phone-320-${colorScheme}`);
      assert.deepEqual(problems, []);
      await context.close();
    }
  });
});
