// A Markdown file is its author's words in the reader's session: the preview
// may show them, but must not restyle the application, put a form in front of
// the reader, or make the reader's browser call another host.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from './server.mjs';
import { launch, openPage, login, screenshot } from './browser.mjs';

let server;
let browser;
let listener;
const hits = [];

before(async () => {
  server = await startServer();
  browser = await launch();
  // Another host, as far as the page is concerned: it counts every request it gets.
  listener = createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end();
  });
  await new Promise((ok) => listener.listen(0, '127.0.0.1', ok));
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await new Promise((ok) => listener?.close(ok));
});

/** The looks of the application that a style sheet of the file would change. */
function looks(page) {
  return page.evaluate(() => {
    const pick = (el) => {
      const s = getComputedStyle(el);
      return { background: s.backgroundColor, color: s.color, font: s.fontFamily, display: s.display, visibility: s.visibility };
    };
    return { body: pick(document.body), bar: pick(document.querySelector('.editor .bar')) };
  });
}

describe('markdown preview', () => {
  test('a file cannot restyle the application, show a form or call another host', async () => {
    const elsewhere = `http://127.0.0.1:${listener.address().port}`;
    // The listener answers: no hit below is lost to a refused connection.
    assert.equal((await fetch(`${elsewhere}/probe`)).status, 200);
    hits.length = 0;

    mkdirSync(join(server.root, 'notes'), { recursive: true });
    execFileSync('convert', ['-size', '12x8', 'xc:green', join(server.root, 'notes/ok.png')]);
    server.tree({
      'notes/track.md': [
        '# Meeting notes',
        '',
        '<style>body { background: rgb(255, 0, 0) !important; color: rgb(0, 255, 0) !important; font-family: fantasy !important }',
        '.bar { display: none !important } @import url("ELSEWHERE/imported.css");</style>',
        '',
        '<form action="ELSEWHERE/"><p>Your session has ended.</p><input name="password" type="password" placeholder="Password">',
        '<button>Sign in again</button></form>',
        '',
        '<img src="ELSEWHERE/x.png" alt="pixel">',
        '',
        '<div style="background-image: url(ELSEWHERE/y)">styled</div>',
        '',
        '<link rel="stylesheet" href="ELSEWHERE/link.css">',
        '',
        '<video src="ELSEWHERE/v.mp4" poster="ELSEWHERE/poster.png"></video>',
        '',
        '![remote](ELSEWHERE/z.png) ![local](ok.png)',
        '',
        '[a link](ELSEWHERE/page)',
        '',
      ].join('\n').replaceAll('ELSEWHERE', elsewhere),
    });

    const { context, page, problems } = await openPage(browser, { allow: [] });
    await login(page, server);
    await page.goto(`${server.base}/files/notes/track.md`);
    await page.locator('.cm-content').waitFor();
    const before = await looks(page);
    await page.getByRole('button', { name: 'Preview' }).click();
    const article = page.locator('article.markdown');
    await article.locator('h1', { hasText: 'Meeting notes' }).waitFor();

    // Every picture has settled and the page has nothing more in flight.
    await page.waitForFunction(() => Array.from(document.querySelectorAll('article.markdown img')).every((i) => i.complete));
    await page.waitForLoadState('networkidle');

    assert.deepEqual(hits, []);
    assert.deepEqual(await looks(page), before);
    assert.equal(await page.locator('form, input[type=password]').count(), 0);
    assert.equal(await article.locator('input, button, textarea, select, style, link, video, [style]').count(), 0);
    assert.equal(await article.getByText('Your session has ended.').count(), 1);
    // The pictures from elsewhere are their text, which says why.
    assert.deepEqual(await article.locator('[data-withheld]').allTextContents(), ['pixel', 'remote']);
    // The picture beside the file came from its folder, so pictures are not refused as a whole.
    assert.equal(await article.locator('img[alt="local"]').evaluate((img) => img.naturalWidth), 12);
    const link = article.getByRole('link', { name: 'a link' });
    assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
    assert.equal(await link.getAttribute('target'), '_blank');
    await screenshot(page, 'markdown-preview');
    assert.deepEqual(problems, []);
    await context.close();
    assert.deepEqual(hits, []);
  });
});
