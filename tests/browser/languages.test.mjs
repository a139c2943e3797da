// Every language at phone width: the listing, its selection's actions, the
// dialogs and the settings, with no button, tab or menu item whose text runs
// past its box; and the browser's own language chosen before anyone signs in.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './server.mjs';
import { launch, openPage, login, screenshot } from './browser.mjs';

/** Each language, with the settings page's heading in it. */
const languages = {
  en: 'Settings',
  de: 'Einstellungen',
  fr: 'Paramètres',
  es: 'Ajustes',
  it: 'Impostazioni',
  'pt-BR': 'Configurações',
  nl: 'Instellingen',
  pl: 'Ustawienia',
  'zh-CN': '设置',
  ja: '設定',
};

let server;
let browser;

before(async () => {
  server = await startServer();
  server.tree({
    'Unterlagen mit langem Namen/': null,
    'photos/': null,
    'a report with a long name.pdf': '%PDF-1.4\n',
    'notes.txt': 'first line\n',
  });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const phone = { viewport: { width: 375, height: 740 } };

/**
 * The buttons, tabs, menu items and link buttons in sight whose text is wider
 * than their box, or whose box sticks out of the screen or of its dialog.
 */
async function overflowing(page) {
  return page.evaluate(() => {
    const sel = 'button, [role=tab], [role=menuitem], [role=menuitemradio], a.button, nav a, select';
    const out = (el) => {
      const r = el.getBoundingClientRect();
      if (r.left < -1 || r.right > window.innerWidth + 1) return true;
      const box = el.closest('dialog')?.getBoundingClientRect();
      return !!box && (r.left < box.left - 1 || r.right > box.right + 1);
    };
    return [...document.querySelectorAll(sel)]
      .filter((el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden')
      // A row of tabs may scroll sideways; what is cut there is a scroll away, not lost.
      .filter((el) => el.scrollWidth > el.clientWidth + 1 || (out(el) && !el.closest('nav')))
      .map((el) => `${el.tagName.toLowerCase()} “${(el.textContent ?? '').trim()}” ${el.scrollWidth}>${el.clientWidth}`);
  });
}

async function noOverflow(page, where) {
  assert.deepEqual(await overflowing(page), [], where);
}

describe('languages at phone width', () => {
  test('the sign-in page follows the browser’s language', async () => {
    for (const [locale, want] of [
      ['pt-BR', 'Entrar'],
      ['zh-Hans-CN', '登录'],
      ['sv-SE', 'Sign in'],
    ]) {
      const context = await browser.newContext({ locale, viewport: phone.viewport });
      const page = await context.newPage();
      await page.goto(`${server.base}/files/`);
      await page.getByRole('button', { name: want, exact: true }).waitFor();
      await context.close();
    }
  });

  for (const [lang, settings] of Object.entries(languages)) {
    test(`${lang}: nothing runs past its box`, async () => {
      // The list view, whose column heads are the narrowest place for words.
      server.editUser(1, { locale: lang, viewMode: 'list' });
      const { context, page, problems } = await openPage(browser, phone);
      page.setDefaultTimeout(8000);
      await page.goto(`${server.base}/files/`);
      await page.fill('input[name=username]', 'admin');
      await page.fill('input[name=password]', server.password);
      await page.locator('button[type=submit]').click();
      const row = (name) => page.locator(`[role=option][data-name="${name}"]`);
      await row('notes.txt').waitFor();
      await noOverflow(page, `${lang} listing`);
      await screenshot(page, `languages-${lang}-listing`);

      await row('notes.txt').click();
      await page.locator('[role=toolbar] .count').waitFor();
      await noOverflow(page, `${lang} selection`);
      await screenshot(page, `languages-${lang}-selection`);

      // The dialogs a phone user meets most: naming, deleting, the list of keys.
      await page.keyboard.press('F2');
      await page.locator('dialog input[type=text]').waitFor();
      await noOverflow(page, `${lang} rename`);
      await page.keyboard.press('Escape');
      await page.locator('dialog').waitFor({ state: 'detached' });
      await page.keyboard.press('Delete');
      await page.locator('dialog').waitFor();
      await noOverflow(page, `${lang} delete`);
      await screenshot(page, `languages-${lang}-delete`);
      await page.keyboard.press('Escape');
      await page.locator('dialog').waitFor({ state: 'detached' });
      await page.keyboard.press('?');
      await page.locator('dialog kbd').first().waitFor();
      await noOverflow(page, `${lang} keys`);
      await screenshot(page, `languages-${lang}-keys`);
      await page.keyboard.press('Escape');
      await page.locator('dialog').waitFor({ state: 'detached' });

      for (const path of ['settings/profile', 'settings/global', 'settings/users/1']) {
        await page.goto(`${server.base}/${path}`);
        await page.getByRole('heading', { level: 1, name: settings }).waitFor();
        await page.locator('form, fieldset').first().waitFor();
        await noOverflow(page, `${lang} ${path}`);
        if (path === 'settings/profile') await screenshot(page, `languages-${lang}-settings`);
      }
      for (const path of ['shares', 'trash']) {
        await page.goto(`${server.base}/${path}`);
        await page.getByRole('heading', { level: 1 }).first().waitFor();
        await page.locator('main').first().waitFor();
        await noOverflow(page, `${lang} ${path}`);
      }
      assert.equal(problems.length, 0, problems.join('\n'));
      await context.close();
    });
  }
});
