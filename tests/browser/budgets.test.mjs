// What the page costs in a real browser against the real server: the script and style its
// first load moves, and a folder of 10,000 entries, whose time to interactive is reported
// (timed inside the page), not asserted.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, artifacts } from './server.mjs';
import { launch, openPage, login } from './browser.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

describe('budgets', () => {
  test('first load stays within the script and style budget', async () => {
    const { context, page, problems } = await openPage(browser);
    let bytes = 0;
    page.on('response', async (r) => {
      if (/\.(js|css)$/.test(new URL(r.url()).pathname)) bytes += Number((await r.allHeaders())['content-length'] ?? 0);
    });
    await login(page, server);
    await page.getByRole('toolbar', { name: 'Actions' }).waitFor();
    await page.waitForLoadState('networkidle');
    writeFileSync(join(artifacts, 'first-load-bytes.txt'), `${bytes}\n`);
    assert.ok(bytes > 0 && bytes <= 150 * 1024, `first load moved ${bytes} bytes of script and style`);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('opens a folder of 10,000 files and scrolls to its end', async () => {
    const big = join(server.root, 'big');
    mkdirSync(big);
    for (let i = 0; i < 10000; i++) writeFileSync(join(big, `f${String(i).padStart(5, '0')}.txt`), '');
    server.editUser(1, { viewMode: 'list' });
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await page.locator('[role=option][data-name="big"]').waitFor();
    // Timed inside the page, from the listing's last byte to the frame after its first rows
    // were painted; timed from here, the locator's polling would make most of the figure.
    await page.evaluate(() => {
      const w = /** @type {any} */ (window);
      w.__shown = new Promise((resolve) => {
        const seen = new MutationObserver(() => {
          if (!document.querySelector('[role=option][data-name="f00000.txt"]')) return;
          seen.disconnect();
          requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now())));
        });
        seen.observe(document.body, { childList: true, subtree: true });
      });
    });
    await page.locator('[role=option][data-name="big"]').dblclick();
    await page.locator('[role=option][data-name="f00000.txt"]').waitFor();
    const interactive = await page.evaluate(async () => {
      const shown = await /** @type {any} */ (window).__shown;
      const listing = performance
        .getEntriesByType('resource')
        .filter((e) => e.name.endsWith('/api/resources/big'))
        .pop();
      return Math.round(shown - /** @type {PerformanceResourceTiming} */ (listing).responseEnd);
    });
    writeFileSync(join(artifacts, 'big-folder-interactive-ms.txt'), `${interactive}\n`);
    console.log(`# 10,000 entries interactive ${interactive} ms after the listing arrived`);
    const rendered = await page.locator('[role=option][data-name]').count();
    assert.ok(rendered < 200, `only the visible rows are in the page, found ${rendered}`);
    await page.locator('.rows').focus();
    await page.keyboard.press('End');
    await page.locator('[role=option][data-name="f09999.txt"]').waitFor();
    await page.locator('.scroller').evaluate((el) => (el.scrollTop = 0));
    await page.locator('[role=option][data-name="f00000.txt"]').waitFor();
    await page.locator('.scroller').evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.locator('[role=option][data-name="f09999.txt"]').waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });
});
