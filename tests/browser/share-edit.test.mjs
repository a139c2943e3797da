// Editing an existing share link from the list of links, in a real browser
// against the real server: a new lifetime and a password reach the link, whose
// address stays, and the public page then asks for the password.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './server.mjs';
import { accessibilityProblems, launch, login, openPage } from './browser.mjs';

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launch();
  server.addUser(2, 'sharer', 'sharer-pass', ['share', 'download']);
  server.tree({ 'edit/a.txt': 'a' });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function linkOf(hash) {
  const list = JSON.parse((await server.api('GET', '/api/shares')).body.toString());
  return list.find((l) => l.hash === hash);
}

describe('editing a share link', () => {
  test('a user gives their link a lifetime and a password from the list', async () => {
    const token = await (
      await fetch(`${server.base}/api/login`, { method: 'POST', body: JSON.stringify({ username: 'sharer', password: 'sharer-pass' }) })
    ).text();
    const made = await (await fetch(`${server.base}/api/share/edit/`, { method: 'POST', body: '{}', headers: { 'X-Auth': token } })).json();
    assert.equal(made.expire, 0);

    const { context, page, problems } = await openPage(browser);
    await login(page, server, 'sharer-pass', { username: 'sharer' });
    await page.getByRole('link', { name: 'Shared links' }).click();
    const row = page.locator(`tr[data-hash="${made.hash}"]`);
    await row.waitFor();
    assert.match(await row.locator('.expiry').innerText(), /never/i);

    await row.getByRole('button', { name: 'Edit link' }).click();
    const dialog = page.getByRole('dialog', { name: 'Edit the link to /edit/' });
    await dialog.waitFor();
    // The lifetime stays untouched until asked for.
    assert.equal(await dialog.locator('input[name=expires]').isDisabled(), true);
    await dialog.getByLabel('Set a new expiry, counted from now').check();
    await dialog.locator('input[name=expires]').fill('0');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'The lifetime must be more than zero.' }).waitFor();
    await dialog.locator('input[name=expires]').fill('2');
    await dialog.locator('select[name=unit]').selectOption('days');
    await dialog.getByLabel('Protect with a password').check();
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'Enter the new password.' }).waitFor();
    await dialog.locator('input[name=share-password]').fill('edited secret');
    // Judged as it rests, not with the pointer still over the button it pressed.
    await page.mouse.move(0, 0);
    assert.deepEqual(await accessibilityProblems(page), []);
    const sent = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith(`/api/share/${made.hash}`));
    await dialog.getByRole('button', { name: 'Save' }).click();
    assert.deepEqual(JSON.parse((await sent).postData()), { expires: '2', unit: 'days', password: 'edited secret' });
    await dialog.waitFor({ state: 'detached' });

    // The row shows the new lifetime and the lock; the stored link has them under the same hash.
    assert.match(await row.locator('.expiry').innerText(), /expires in (1|2) days/);
    await row.locator('.lock').waitFor();
    const stored = await linkOf(made.hash);
    assert.ok(stored.expire > Date.now() / 1000 + 86400, JSON.stringify(stored));
    assert.ok(stored.token);
    const locked = await fetch(`${server.base}/api/public/share/${made.hash}`);
    assert.equal(locked.status, 401);
    const opened = await fetch(`${server.base}/api/public/share/${made.hash}`, {
      headers: { 'X-SHARE-PASSWORD': encodeURIComponent('edited secret') },
    });
    assert.equal(opened.status, 200);

    // Taking the password away again, and keeping the lifetime.
    await row.getByRole('button', { name: 'Edit link' }).click();
    await dialog.getByLabel('Remove the password').check();
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    await row.locator('.lock').waitFor({ state: 'detached' });
    const after = await linkOf(made.hash);
    assert.equal(after.expire, stored.expire);
    assert.equal(after.token, undefined);
    assert.equal((await fetch(`${server.base}/api/public/share/${made.hash}`)).status, 200);

    assert.deepEqual(problems, []);
    await context.close();
  });
});
