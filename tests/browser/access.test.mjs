// Every screen of the application through axe-core, WCAG rules and best
// practices, in the light and dark themes and at phone width; and the focus
// where a keyboard user needs it: in the name field on the sign-in page, back
// on the opener when a dialog closes.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './server.mjs';
import { accessibilityProblems, launch, openPage, login, screenshot } from './browser.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  server.tree({
    'docs/report.pdf': '%PDF-1.4\n',
    'docs/notes.txt': 'older and longer notes\n',
    'photos/': null,
    'notes.txt': 'first line\n',
    '.bashrc': 'alias ll="ls -l"\n',
  });
  browser = await launch();
  const settings = JSON.parse((await server.api('GET', '/api/settings')).body.toString());
  if (settings.trash) {
    settings.trash = { ...settings.trash, enabled: true };
    assert.equal((await server.api('PUT', '/api/settings', JSON.stringify(settings))).status, 200);
  }
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const row = (page, name) => page.locator(`[role=option][data-name="${name}"]`);
const toolbar = (page) => page.getByRole('toolbar', { name: 'Actions' });

async function clean(page, screen) {
  assert.deepEqual(await accessibilityProblems(page, { bestPractice: true }), [], screen);
}

async function focusedName(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    return el ? `${el.tagName.toLowerCase()}:${el.getAttribute('name') ?? el.getAttribute('aria-label') ?? el.textContent?.trim()}` : '';
  });
}

async function visitAll(page, tag) {
  await page.goto(`${server.base}/files/`);
  await page.locator('input[name=username]').waitFor();
  await clean(page, `${tag} sign-in`);
  await login(page, server);
  await row(page, 'docs').waitFor();
  await clean(page, `${tag} listing`);
  await screenshot(page, `access-${tag}-listing`);
  await toolbar(page).getByRole('button', { name: 'List view' }).click();
  await page.getByRole('columnheader').first().waitFor();
  await clean(page, `${tag} list view`);
  await toolbar(page).getByRole('button', { name: 'Mosaic view' }).click();
  await page.getByRole('columnheader').first().waitFor({ state: 'detached' });

  await row(page, 'notes.txt').click();
  await toolbar(page).getByRole('button', { name: 'Copy' }).click();
  const picker = page.getByRole('dialog', { name: 'Choose the destination folder' });
  await picker.getByRole('button', { name: /docs/ }).waitFor();
  await clean(page, `${tag} folder picker`);
  await page.keyboard.press('Escape');
  await picker.waitFor({ state: 'detached' });

  await toolbar(page).getByRole('button', { name: 'Share' }).click();
  const share = page.getByRole('dialog', { name: 'Share “notes.txt”' });
  await share.getByRole('button', { name: 'Create link' }).waitFor();
  await clean(page, `${tag} share dialog`);
  await page.keyboard.press('Escape');
  await share.waitFor({ state: 'detached' });

  await page.getByRole('button', { name: 'Search' }).click();
  await page.getByRole('searchbox').or(page.getByRole('textbox', { name: 'Search for names' })).first().fill('notes');
  await page.getByRole('status').filter({ hasText: /found/ }).first().waitFor();
  await clean(page, `${tag} search`);
  await page.keyboard.press('Escape');

  await row(page, 'notes.txt').dblclick();
  await page.locator('.cm-content').waitFor();
  await clean(page, `${tag} editor`);
  await page.keyboard.press('Escape');
  await row(page, 'docs').waitFor();

  for (const path of ['settings/profile', 'settings/users', 'settings/users/1', 'settings/global', 'shares', 'trash']) {
    await page.goto(`${server.base}/${path}`);
    await page.getByRole('heading', { level: 1 }).first().waitFor();
    await page.getByRole('status').filter({ hasText: 'Loading…' }).waitFor({ state: 'detached' });
    await clean(page, `${tag} ${path}`);
    if (path === 'settings/profile') await screenshot(page, `access-${tag}-settings`);
  }
}

describe('accessibility of every screen', () => {
  test('sign-in puts the focus in the name field', async () => {
    const { context, page, problems } = await openPage(browser);
    await page.goto(`${server.base}/files/`);
    await page.locator('input[name=username]').waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute('name') === 'username');
    await page.keyboard.type('admin');
    assert.equal(await page.locator('input[name=username]').inputValue(), 'admin');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a closed dialog gives the focus back to what opened it', async () => {
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await row(page, 'docs').waitFor();
    const opener = toolbar(page).getByRole('button', { name: 'New folder' });
    await opener.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'New folder' });
    await dialog.waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await focusedName(page), 'button:New folder');

    // The list of keys opens on "?", and closing it lands where the keyboard was.
    await row(page, 'docs').click();
    await page.keyboard.press('?');
    const keys = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
    await keys.getByRole('row', { name: /Go to the parent folder/ }).waitFor();
    await clean(page, 'shortcut list');
    await screenshot(page, 'access-shortcuts');
    await keys.getByRole('button', { name: 'Close' }).click();
    await keys.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.closest('[role=listbox]') !== null), true);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('renaming selects the name before its extension, and the whole name of a folder or dot-file', async () => {
    const { context, page, problems } = await openPage(browser);
    page.setDefaultTimeout(8000);
    await login(page, server);
    for (const [name, selected] of [
      ['notes.txt', 'notes'],
      ['.bashrc', '.bashrc'],
      ['docs', 'docs'],
    ]) {
      await row(page, name).click();
      await page.keyboard.press('F2');
      const input = page.getByRole('dialog', { name: 'Rename' }).getByRole('textbox', { name: 'New name' });
      await input.waitFor();
      const got = await input.evaluate((el) => el.value.slice(el.selectionStart, el.selectionEnd));
      assert.equal(got, selected, name);
      await page.keyboard.press('Escape');
      await input.waitFor({ state: 'detached' });
    }
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('the question about a taken name shows both items’ sizes and dates', async () => {
    // The first try of the copy is refused as the name is taken: that is what asks.
    const { context, page, problems } = await openPage(browser, { allow: [/status of 409/] });
    page.setDefaultTimeout(8000);
    await login(page, server);
    await row(page, 'notes.txt').click();
    await toolbar(page).getByRole('button', { name: 'Copy' }).click();
    const picker = page.getByRole('dialog', { name: 'Choose the destination folder' });
    await picker.getByRole('button', { name: /docs/ }).click();
    await picker.getByRole('button', { name: 'Copy here' }).click();
    const question = page.getByRole('dialog', { name: 'The file already exists' });
    const year = String(new Date().getFullYear());
    await question.locator('dd.existing').filter({ hasText: '23 B' }).waitFor();
    assert.match(await question.locator('dd.incoming').innerText(), new RegExp(`^11 B · .*${year}`));
    assert.match(await question.locator('dd.existing').innerText(), new RegExp(`^23 B · .*${year}`));
    await clean(page, 'conflict question');
    await screenshot(page, 'access-conflict');
    await question.getByRole('button', { name: 'Skip' }).click();
    await question.waitFor({ state: 'detached' });
    assert.deepEqual(problems, []);
    await context.close();
  });

  for (const [tag, options] of [
    ['light', {}],
    ['dark', { colorScheme: 'dark' }],
    ['phone', { viewport: { width: 375, height: 740 } }],
  ]) {
    test(`every screen, ${tag}`, async () => {
      const { context, page, problems } = await openPage(browser, options);
      page.setDefaultTimeout(8000);
      await visitAll(page, tag);
      assert.deepEqual(problems, []);
      await context.close();
    });
  }
});
