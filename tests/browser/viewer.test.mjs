// The image viewer with real photographs, signed in and on a share page: the
// rendition that fits the screen, the original once zoomed past it, pan, keys,
// swipes and pinches on a touch screen, the slideshow, the history, and the
// share page's tiles and viewers, with axe-core on each.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from './server.mjs';
import { accessibilityProblems, launch, login, openPage, screenshot } from './browser.mjs';

const unauthorized = /status of 401/;

let server;
let browser;

// A photograph when the machine has one of the size, else a picture made to that size: either
// way a JPEG of 5120 × 2880.
const wallpaper = '/usr/share/wallpapers/Flow/contents/images/5120x2880.jpg';

function makePhotos(dir) {
  mkdirSync(dir, { recursive: true });
  if (existsSync(wallpaper)) {
    execFileSync('vips', ['copy', wallpaper, join(dir, 'a-big.jpg[Q=85]')]);
  } else {
    execFileSync('convert', ['-size', '5120x2880', 'gradient:#204060-#e0a040', '-attenuate', '0.3', '+noise', 'Gaussian', '-quality', '85', join(dir, 'a-big.jpg')]);
  }
  execFileSync('vips', ['thumbnail', join(dir, 'a-big.jpg'), join(dir, 'b-mid.jpg[Q=85]'), '1600']);
  execFileSync('convert', ['-size', '900x1200', 'gradient:#113355-#88ccaa', join(dir, 'c-tall.jpg')]);
}

before(async () => {
  server = await startServer();
  browser = await launch();
  makePhotos(join(server.root, 'pics'));
  mkdirSync(join(server.root, 'scans'));
  execFileSync('vips', ['copy', join(server.root, 'pics/a-big.jpg'), join(server.root, 'scans/scan.tif')]);
  server.tree({
    'pics/notes.md': '# Trip notes\n\nA *fine* day. <script>window.pwned = 1</script>\n',
    'docs/guide.pdf': '%PDF-1.1\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 100]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n',
  });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const viewerImg = (page) => page.locator('[role=dialog] .stage img');

/** The `<img>`'s rendition and natural width, once it has loaded. */
async function shown(page) {
  return viewerImg(page).evaluate((i) => ({ rendition: i.dataset.rendition, width: i.complete ? i.naturalWidth : 0, transform: i.style.transform }));
}

async function waitForWidth(page, width) {
  await page.waitForFunction((w) => {
    const i = document.querySelector('[role=dialog] .stage img');
    return i && i.complete && i.naturalWidth === w;
  }, width);
}

async function expectClean(page, label) {
  assert.deepEqual(await accessibilityProblems(page), [], label);
}

describe('image viewer', () => {
  test('loads the rendition the screen needs and the original when zoomed past it', async () => {
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await page.goto(`${server.base}/files/pics/`);
    await page.locator('[role=option][data-name="a-big.jpg"]').dblclick();
    const dialog = page.getByRole('dialog', { name: 'Image viewer: a-big.jpg' });
    await dialog.waitFor();
    // 1280 CSS pixels at one device pixel: more than the big preview holds.
    await waitForWidth(page, 2560);
    assert.equal((await shown(page)).rendition, 'large');
    // Focus is inside the viewer, and Tab goes round its controls without leaving it.
    assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)));
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
      assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement) && document.activeElement !== d), `tab ${i}`);
    }
    await expectClean(page, 'viewer, desktop light');
    await screenshot(page, 'viewer-desktop-light');

    // The zoom buttons, then the keys, until the screen needs more than 2560 pixels.
    await dialog.getByRole('button', { name: 'Zoom in' }).click();
    await dialog.focus();
    for (let i = 0; i < 4; i++) await page.keyboard.press('+');
    await waitForWidth(page, 5120);
    const zoomed = await shown(page);
    assert.equal(zoomed.rendition, 'raw');
    assert.match(zoomed.transform, /scale\((2\.[5-9]|3)/);

    // A drag pans the zoomed image; arrows pan it too instead of moving to the next image.
    const box = await page.locator('.stage').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 - 200, box.y + box.height / 2 - 100, { steps: 5 });
    await page.mouse.up();
    const dragged = (await shown(page)).transform;
    assert.notEqual(dragged, zoomed.transform);
    assert.match(dragged, /translate\(-\d/);
    await page.keyboard.press('ArrowRight');
    assert.notEqual((await shown(page)).transform, dragged);
    assert.equal(new URL(page.url()).pathname, `${server.baseUrl}/files/pics/a-big.jpg`);

    // Double-click goes back to fit; the wheel zooms at the pointer.
    await page.mouse.dblclick(box.x + 100, box.y + 100);
    assert.match((await shown(page)).transform, /translate\(0px, 0px\) scale\(1\)/);
    await page.mouse.move(box.x + 200, box.y + 150);
    await page.mouse.wheel(0, -300);
    await page.waitForFunction(() => /scale\((?!1\))/.test(document.querySelector('[role=dialog] .stage img').style.transform));
    assert.match((await shown(page)).transform, /translate\(\d/);

    // Escape closes the viewer and gives focus back to the tile that opened it.
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    const back = await page.evaluate(() => document.activeElement?.closest('[data-name]')?.getAttribute('data-name') ?? null);
    assert.equal(back, 'a-big.jpg');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a format the browser cannot show stays on the server\'s preview', async () => {
    const { context, page, problems } = await openPage(browser);
    const originals = [];
    page.on('request', (r) => {
      if (r.url().includes('/api/raw/')) originals.push(r.url());
    });
    await login(page, server);
    await page.goto(`${server.base}/files/scans/scan.tif`);
    await page.getByRole('dialog', { name: 'Image viewer: scan.tif' }).waitFor();
    await waitForWidth(page, 2560);
    for (let i = 0; i < 8; i++) await page.keyboard.press('+');
    await page.waitForFunction(() => /scale\((?!1\))/.test(document.querySelector('[role=dialog] .stage img').style.transform));
    // What was asked for is all asked by now: the one kept request of each rendition has ended.
    await page.waitForLoadState('networkidle');
    assert.equal((await shown(page)).rendition, 'large');
    assert.deepEqual(originals, []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('each image is a history entry, and the slideshow moves on and stops', async () => {
    const { context, page, problems } = await openPage(browser, { colorScheme: 'dark' });
    await login(page, server);
    await page.goto(`${server.base}/files/pics/`);
    await page.locator('[role=option][data-name="a-big.jpg"]').dblclick();
    await page.getByRole('img', { name: 'a-big.jpg' }).waitFor();
    await page.keyboard.press('ArrowRight');
    await page.getByRole('img', { name: 'b-mid.jpg' }).waitFor();
    // The whole of a 1600-pixel photo is its large rendition.
    await waitForWidth(page, 1600);
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByRole('img', { name: 'c-tall.jpg' }).waitFor();
    await expectClean(page, 'viewer, desktop dark');
    await screenshot(page, 'viewer-desktop-dark');

    await page.goBack();
    await page.getByRole('img', { name: 'b-mid.jpg' }).waitFor();
    await page.goBack();
    await page.getByRole('img', { name: 'a-big.jpg' }).waitFor();
    await page.goBack();
    await page.locator('[role=option][data-name="a-big.jpg"]').waitFor();
    assert.equal(await page.getByRole('dialog').count(), 0);
    assert.equal(new URL(page.url()).pathname, `${server.baseUrl}/files/pics/`);

    // The slideshow: on to the next image by itself, then stopped by a key.
    await page.locator('[role=option][data-name="a-big.jpg"]').dblclick();
    const play = page.getByRole('button', { name: 'Start slideshow' });
    await play.click();
    await page.getByRole('button', { name: 'Pause slideshow' }).waitFor();
    await page.getByRole('img', { name: 'b-mid.jpg' }).waitFor({ timeout: 15000 });
    await page.keyboard.press('0');
    await play.waitFor();
    assert.equal(await play.getAttribute('aria-pressed'), 'false');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a touch screen swipes between images and pinches to zoom', async () => {
    const { context, page, problems } = await openPage(browser, { viewport: { width: 390, height: 844 } });
    await login(page, server);
    await page.goto(`${server.base}/files/pics/a-big.jpg`);
    await page.getByRole('img', { name: 'a-big.jpg' }).waitFor();
    await page.waitForFunction(() => document.querySelector('[role=dialog] .stage img')?.complete);
    await expectClean(page, 'viewer, phone');
    await screenshot(page, 'viewer-phone-light');
    const cdp = await context.newCDPSession(page);
    const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map(([x, y], id) => ({ x, y, id })) });

    // A quick stroke to the left: the next image, as a new entry of the history.
    await touch('touchStart', [[320, 420]]);
    for (const x of [260, 200, 140, 90]) await touch('touchMove', [[x, 425]]);
    await touch('touchEnd', []);
    await page.getByRole('img', { name: 'b-mid.jpg' }).waitFor();
    assert.equal(new URL(page.url()).pathname, `${server.baseUrl}/files/pics/b-mid.jpg`);

    // Two fingers apart: zoomed in; a swipe then pans and stays on the image.
    await touch('touchStart', [[180, 400], [210, 430]]);
    for (const d of [40, 80, 120, 160]) await touch('touchMove', [[180 - d, 400 - d], [210 + d, 430 + d]]);
    await touch('touchEnd', []);
    const scale = Number(/scale\(([\d.]+)\)/.exec((await shown(page)).transform)[1]);
    assert.ok(scale > 2, `scale ${scale}`);
    await touch('touchStart', [[300, 420]]);
    for (const x of [240, 180, 120]) await touch('touchMove', [[x, 420]]);
    await touch('touchEnd', []);
    assert.equal(new URL(page.url()).pathname, `${server.baseUrl}/files/pics/b-mid.jpg`);

    // A double tap goes back to fit, and another one zooms in again.
    const tap = async (x, y) => {
      await touch('touchStart', [[x, y]]);
      await touch('touchEnd', []);
    };
    await tap(200, 420);
    await tap(202, 421);
    assert.match((await shown(page)).transform, /scale\(1\)/);
    await tap(200, 420);
    await tap(202, 421);
    assert.match((await shown(page)).transform, /scale\((?!1\))/);

    await page.goBack();
    await page.getByRole('img', { name: 'a-big.jpg' }).waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('share page', () => {
  test('a shared folder shows tiles and opens its pictures and notes in their viewers', async () => {
    const made = await server.api('POST', '/api/share/pics/', JSON.stringify({}));
    assert.equal(made.status, 200);
    const { hash } = JSON.parse(made.body.toString());
    for (const v of [
      { name: 'desktop-light', viewport: { width: 1280, height: 800 }, colorScheme: 'light' },
      { name: 'desktop-dark', viewport: { width: 1280, height: 800 }, colorScheme: 'dark' },
      { name: 'phone-light', viewport: { width: 390, height: 844 }, colorScheme: 'light' },
      { name: 'phone-dark', viewport: { width: 390, height: 844 }, colorScheme: 'dark' },
    ]) {
      const visitor = await openPage(browser, { viewport: v.viewport, colorScheme: v.colorScheme, allow: [unauthorized] });
      const { page } = visitor;
      await page.goto(`${server.base}/share/${hash}`);
      await page.locator('li[data-name="a-big.jpg"] img').waitFor();
      await page.waitForFunction(() => {
        const tiles = [...document.querySelectorAll('li[data-name] img')];
        return tiles.length === 3 && tiles.every((i) => i.complete && i.naturalWidth > 0);
      });
      await expectClean(page, `share grid ${v.name}`);
      await screenshot(page, `share-grid-${v.name}`);

      // A picture opens in the viewer through the link's own previews.
      await page.locator('li[data-name="b-mid.jpg"] a').click();
      await page.getByRole('dialog', { name: 'Image viewer: b-mid.jpg' }).waitFor();
      await page.waitForFunction(() => {
        const i = document.querySelector('[role=dialog] .stage img');
        return i && i.complete && i.naturalWidth > 0 && i.src.includes('/api/public/');
      });
      assert.equal(new URL(page.url()).pathname, `${server.baseUrl}/share/${hash}/b-mid.jpg`);
      await expectClean(page, `share viewer ${v.name}`);
      await screenshot(page, `share-viewer-${v.name}`);
      await page.keyboard.press('ArrowRight');
      await page.getByRole('img', { name: 'c-tall.jpg' }).waitFor();
      await page.goBack();
      await page.getByRole('img', { name: 'b-mid.jpg' }).waitFor();
      await page.goBack();
      await page.locator('li[data-name="a-big.jpg"]').waitFor();
      assert.equal(await page.getByRole('dialog').count(), 0);

      if (v.name === 'desktop-light') {
        // Notes render as Markdown, sanitised; the list still ticks and downloads.
        await page.locator('li[data-name="notes.md"] a').click();
        const notes = page.getByRole('dialog', { name: 'notes.md' });
        await notes.getByRole('heading', { name: 'Trip notes' }).waitFor();
        assert.equal(await page.evaluate(() => window.pwned), undefined);
        await expectClean(page, 'share notes');
        await screenshot(page, 'share-notes-desktop-light');
        await notes.getByRole('button', { name: 'Close' }).click();
        await page.getByRole('button', { name: 'List view' }).click();
        await page.locator('tr[data-name="a-big.jpg"]').waitFor();
        await page.getByRole('link', { name: 'c-tall.jpg' }).click();
        await page.getByRole('img', { name: 'c-tall.jpg' }).waitFor();
        await page.keyboard.press('Escape');
        await page.locator('tr[data-name="a-big.jpg"]').waitFor();
        // Opened by its address, a picture shows in its viewer over its folder.
        await page.goto(`${server.base}/share/${hash}/a-big.jpg`);
        await page.getByRole('dialog', { name: 'Image viewer: a-big.jpg' }).waitFor();
        await page.keyboard.press('Escape');
        await page.locator('[data-name="b-mid.jpg"]').waitFor();
      }
      assert.deepEqual(visitor.problems, []);
      await visitor.context.close();
    }
  });

  test('a shared file shows in its viewer on the page', async () => {
    const share = async (path) => {
      const made = await server.api('POST', `/api/share${path}`, JSON.stringify({ password: 'let me in' }));
      assert.equal(made.status, 200);
      return JSON.parse(made.body.toString()).hash;
    };
    const photo = await share('/pics/b-mid.jpg');
    const pdf = await share('/docs/guide.pdf');
    for (const colorScheme of ['light', 'dark']) {
      const visitor = await openPage(browser, { colorScheme, allow: [unauthorized] });
      const { page } = visitor;
      await page.goto(`${server.base}/share/${photo}`);
      await page.locator('input[name=share-password]').fill('let me in');
      await page.getByRole('button', { name: 'Open' }).click();
      // The page's picture is the link's big preview, shown once the password let it in.
      const preview = page.getByRole('button', { name: 'Open b-mid.jpg' }).locator('img');
      await preview.waitFor();
      await page.waitForFunction(() => {
        const i = document.querySelector('.preview-open img');
        return i && i.complete && i.naturalWidth === 1080 && i.src.includes('/api/public/preview/big/');
      });
      await expectClean(page, `shared photo ${colorScheme}`);
      await screenshot(page, `share-file-photo-${colorScheme}`);
      await page.getByRole('button', { name: 'Open b-mid.jpg' }).click();
      await page.getByRole('dialog', { name: 'Image viewer: b-mid.jpg' }).waitFor();
      await waitForWidth(page, 1600);
      await page.keyboard.press('Escape');
      await page.getByRole('button', { name: 'Open b-mid.jpg' }).waitFor();

      await page.goto(`${server.base}/share/${pdf}`);
      await page.locator('input[name=share-password]').fill('let me in');
      await page.getByRole('button', { name: 'Open' }).click();
      const frame = page.locator('iframe[title="guide.pdf"]');
      await frame.waitFor();
      assert.match(await frame.getAttribute('src'), /\/api\/public\/dl\/[^/]+\?token=.*inline=true/);
      await expectClean(page, `shared pdf ${colorScheme}`);
      await screenshot(page, `share-file-pdf-${colorScheme}`);
      assert.deepEqual(visitor.problems, []);
      await visitor.context.close();
    }
  });
});
