// The settings and administration screens in a real browser against the real
// server: accounts made there hold in the server's checks, passwords changed
// there are the ones that sign in, and global settings reach the page.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { startServer } from './server.mjs';
import { launch, openPage, login, screenshot, rowNames } from './browser.mjs';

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

async function apiJson(method, path, body) {
  const r = await server.api(method, path, body === undefined ? undefined : JSON.stringify(body));
  return { status: r.status, json: method === 'GET' && r.status === 200 ? JSON.parse(r.body.toString()) : null };
}

async function userByName(name) {
  const { json } = await apiJson('GET', '/api/users');
  return json.find((u) => u.username === name);
}

/** The token the page holds, for requests the interface would never make. */
async function pageToken(page) {
  return page.evaluate(() => localStorage.getItem('dirvane.jwt'));
}

async function openSettings(page, tab) {
  await page.getByRole('link', { name: 'Settings' }).click();
  await page.getByRole('heading', { name: 'Profile', level: 2 }).waitFor();
  if (tab) {
    await page.getByRole('navigation', { name: 'Settings' }).getByRole('link', { name: tab }).click();
  }
}

/** Fills the new-user form; `rules` are [effect, kind, text] in order. */
async function fillUser(page, { username, password, confirm = password, scope, noPerms = [], rules = [] }) {
  await page.getByLabel('Username').fill(username);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByLabel('Confirm the password').fill(confirm);
  if (scope !== undefined) await page.getByLabel('Scope', { exact: true }).fill(scope);
  for (const p of noPerms) await page.getByRole('group', { name: 'Permissions' }).getByLabel(p, { exact: true }).uncheck();
  for (const [effect, kind, text] of rules) {
    await page.getByRole('button', { name: 'Add rule' }).click();
    const row = page.locator('fieldset.rules li').last();
    await row.getByLabel('Effect').selectOption({ label: effect });
    await row.getByLabel('Kind').selectOption({ label: kind });
    await row.getByLabel('Path or expression').fill(text);
  }
}

describe('settings and administration', () => {
  test('an administrator makes a user without delete and with deny rules, and the server holds them to it', async () => {
    server.tree({ 'secret/plan.txt': 'plan', 'work/a.txt': 'a', 'b.txt': 'b', 'debug.log': 'log' });
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await openSettings(page, 'Users');
    await page.getByRole('link', { name: 'New user' }).click();
    await page.getByRole('heading', { name: 'New user' }).waitFor();

    // What the server would refuse or mishandle is stopped in the form, and nothing is created.
    await fillUser(page, {
      username: 'carol',
      password: 'carol-pass-1',
      confirm: 'carol-pass-2',
      scope: '/',
      noPerms: ['Delete'],
      rules: [['Deny', 'Regular expression', '(\\.log$'], ['Deny', 'Path prefix', 'secret']],
    });
    await page.getByRole('button', { name: 'Create' }).click();
    await page.getByRole('alert').filter({ hasText: 'Please correct the marked fields.' }).waitFor();
    await page.getByText('The passwords do not match.').waitFor();
    await page.getByText('This is not a valid regular expression.').waitFor();
    await page.getByText('A path must begin with “/”.').waitFor();
    assert.equal(await userByName('carol'), undefined);
    await page.locator('fieldset.rules').scrollIntoViewIfNeeded();
    await screenshot(page, 'admin-user-errors-desktop-light');

    await page.getByLabel('Confirm the password').fill('carol-pass-1');
    const rows = page.locator('fieldset.rules li');
    await rows.nth(0).getByLabel('Path or expression').fill('\\.log$');
    await rows.nth(1).getByLabel('Path or expression').fill('/secret');
    // The order decides nothing here, but it must be the one the form shows.
    await rows.nth(1).getByRole('button', { name: 'Move up' }).click();
    assert.equal(await rows.nth(0).getByLabel('Path or expression').inputValue(), '/secret');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Move down');
    await screenshot(page, 'admin-user-new-desktop-light');
    await page.getByRole('button', { name: 'Create' }).click();
    await page.getByRole('link', { name: 'carol' }).waitFor();
    assert.equal(new URL(page.url()).pathname, `${server.baseUrl}/settings/users`);

    const carol = await userByName('carol');
    assert.equal(carol.perm.delete, false);
    assert.equal(carol.perm.create, true);
    assert.equal(carol.perm.admin, false);
    assert.deepEqual(
      carol.rules.map((r) => [r.allow, r.regex, r.regex ? r.regexp.raw : r.path]),
      [[false, false, '/secret'], [false, true, '\\.log$']],
    );
    assert.deepEqual(problems, []);
    await context.close();

    // Carol signs in afresh: the hidden folder and the log are not there, and there is no delete.
    const fresh = await openPage(browser);
    await login(fresh.page, server, 'carol-pass-1', { username: 'carol' });
    await fresh.page.locator('[role=option][data-name="b.txt"]').waitFor();
    const names = await rowNames(fresh.page);
    assert.ok(names.includes('work') && !names.includes('secret') && !names.includes('debug.log'), names.join(','));
    await fresh.page.locator('[role=option][data-name="b.txt"]').click();
    const toolbar = fresh.page.getByRole('toolbar', { name: 'Actions' });
    await toolbar.getByText('1 selected').waitFor();
    await toolbar.getByRole('button', { name: 'Download' }).waitFor();
    assert.equal(await toolbar.getByRole('button', { name: 'Delete' }).count(), 0);
    // Nor can she manage accounts.
    await fresh.page.getByRole('link', { name: 'Settings' }).click();
    await fresh.page.getByRole('heading', { name: 'Profile', level: 2 }).waitFor();
    assert.deepEqual(
      await fresh.page.getByRole('navigation', { name: 'Settings' }).getByRole('link').allTextContents(),
      ['Profile'],
    );
    await fresh.page.goto(`${server.base}/settings/users`);
    await fresh.page.getByRole('alert').filter({ hasText: 'You may not see this.' }).waitFor();

    // What the interface does not offer, the server refuses as well.
    const token = await pageToken(fresh.page);
    const forced = await fetch(`${server.base}/api/resources/b.txt`, { method: 'DELETE', headers: { 'X-Auth': token } });
    assert.equal(forced.status, 403);
    assert.ok(existsSync(join(server.root, 'b.txt')));
    const hidden = await fetch(`${server.base}/api/resources/secret/plan.txt`, { headers: { 'X-Auth': token } });
    assert.equal(hidden.status, 403);
    const list = await fetch(`${server.base}/api/users`, { headers: { 'X-Auth': token } });
    assert.equal(list.status, 403);
    assert.deepEqual(fresh.problems, []);
    await fresh.context.close();
  });

  test('a user changes the password, which then signs in while the old one fails', async () => {
    server.addUser(20, 'dave', 'dave-old-pass', ['create', 'download'], { commands: ['^ls$', 'git status'] });
    const { context, page, problems } = await openPage(browser, { allow: [/status of 403/] });
    await login(page, server, 'dave-old-pass', { username: 'dave' });
    await openSettings(page);
    // The own commands are shown, not offered for change.
    const cmds = page.getByRole('region', { name: 'Commands you may run' });
    assert.deepEqual(await cmds.locator('code').allTextContents(), ['^ls$', 'git status']);
    assert.equal(await cmds.locator('input, textarea').count(), 0);

    // Too short for the installation, counted in characters: eleven of two bytes each.
    await page.getByText('At least 12 characters.').waitFor();
    await page.getByLabel('New password').fill('é'.repeat(11));
    await page.getByLabel('Confirm the password').fill('é'.repeat(11));
    await page.getByRole('button', { name: 'Change password' }).click();
    await page.getByText('The password must have at least 12 characters.').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'pw-password');
    await page.getByLabel('New password').fill('dave-new-pass');
    await page.getByLabel('Confirm the password').fill('dave-typo');
    await page.getByRole('button', { name: 'Change password' }).click();
    await page.getByText('The passwords do not match.').waitFor();
    await page.getByLabel('Confirm the password').fill('dave-new-pass');
    // Tokens carry whole seconds: one from an earlier second than the change is the one it ends.
    await new Promise((r) => setTimeout(r, 1100));
    const sent = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/users/20'));
    await page.getByRole('button', { name: 'Change password' }).click();
    await page.getByRole('status').filter({ hasText: 'Password changed.' }).waitFor();
    assert.deepEqual(JSON.parse((await sent).postData()).which, ['password']);
    await screenshot(page, 'settings-password-desktop-light');

    // The session goes on under the new password: the page signed in with it.
    await page.getByRole('button', { name: 'Back to files' }).click();
    await page.getByRole('toolbar', { name: 'Actions' }).waitFor();
    await page.reload();
    await page.getByRole('toolbar', { name: 'Actions' }).waitFor();
    await page.getByRole('button', { name: 'Sign out' }).click();
    await login(page, server, 'dave-old-pass', { username: 'dave', expectOk: false });
    await page.getByRole('alert').filter({ hasText: 'Wrong username or password.' }).waitFor();
    await page.fill('input[name=password]', 'dave-new-pass');
    await page.click('button[type=submit]');
    await page.getByRole('toolbar', { name: 'Actions' }).waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a locked password cannot be changed from the profile', async () => {
    server.addUser(21, 'erin', 'erin-pass', ['download'], { lockPassword: true });
    const { context, page, problems } = await openPage(browser);
    await login(page, server, 'erin-pass', { username: 'erin' });
    await openSettings(page);
    await page.getByText('An administrator has locked your password.').waitFor();
    assert.equal(await page.getByLabel('New password').count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('the profile sends only what changed, and the file view follows it', async () => {
    server.tree({ 'dots/.env': 'x', 'dots/seen.txt': 'y' });
    server.addUser(22, 'fay', 'fay-pass', ['download'], { hideDotfiles: false, viewMode: 'list', locale: 'en' });
    const { context, page, problems } = await openPage(browser);
    await login(page, server, 'fay-pass', { username: 'fay' });
    await openSettings(page);
    await page.getByLabel('Hide names that begin with a dot').check();
    const sent = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/users/22'));
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('status').filter({ hasText: 'Saved' }).waitFor();
    assert.deepEqual(JSON.parse((await sent).postData()).which, ['hideDotfiles']);
    const { json } = await apiJson('GET', '/api/users/22');
    assert.equal(json.hideDotfiles, true);
    assert.equal(json.viewMode, 'list');
    await page.getByRole('button', { name: 'Back to files' }).click();
    await page.locator('[role=option][data-name="dots"]').dblclick();
    await page.locator('[role=option][data-name="seen.txt"]').waitFor();
    assert.deepEqual(await rowNames(page), ['seen.txt']);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a new language shows at once, and a user may delete the own account', async () => {
    server.addUser(23, 'gwen', 'gwen-pass', ['download'], { locale: 'en' });
    const { context, page, problems } = await openPage(browser, { allow: [/status of 403/] });
    await login(page, server, 'gwen-pass', { username: 'gwen' });
    await openSettings(page);
    await page.getByLabel('Language').selectOption({ label: 'Deutsch' });
    const sent = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/users/23'));
    await page.getByRole('button', { name: 'Save' }).click();
    assert.deepEqual(JSON.parse((await sent).postData()).which, ['locale']);
    await page.getByRole('button', { name: 'Speichern' }).waitFor();
    assert.equal((await apiJson('GET', '/api/users/23')).json.locale, 'de');

    await page.getByRole('button', { name: 'Mein Konto löschen' }).click();
    await page.getByRole('dialog', { name: 'Mein Konto löschen' }).getByRole('button', { name: 'Löschen' }).click();
    await page.locator('input[name=username]').waitFor();
    assert.equal((await apiJson('GET', '/api/users/23')).status, 404);
    await login(page, server, 'gwen-pass', { username: 'gwen', expectOk: false });
    await page.getByRole('alert').filter({ hasText: 'Benutzername oder Passwort falsch.' }).waitFor();
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('the settings screens follow back and forward', async () => {
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await openSettings(page, 'Users');
    await page.getByRole('heading', { name: 'Users', level: 2 }).waitFor();
    await page.getByRole('navigation', { name: 'Settings' }).getByRole('link', { name: 'Global settings' }).click();
    await page.getByRole('heading', { name: 'Global settings', level: 2 }).waitFor();
    await page.goBack();
    await page.getByRole('heading', { name: 'Users', level: 2 }).waitFor();
    await page.goBack();
    await page.getByRole('heading', { name: 'Profile', level: 2 }).waitFor();
    await page.goBack();
    await page.getByRole('toolbar', { name: 'Actions' }).waitFor();
    await page.goForward();
    await page.getByRole('heading', { name: 'Profile', level: 2 }).waitFor();
    await page.reload();
    await page.getByRole('heading', { name: 'Profile', level: 2 }).waitFor();
    assert.equal(new URL(page.url()).pathname, `${server.baseUrl}/settings/profile`);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('the server refusing a user shows in the form', async () => {
    const { context, page, problems } = await openPage(browser, { allow: [/status of 409/] });
    await login(page, server);
    await page.goto(`${server.base}/settings/users/new`);
    await page.getByRole('heading', { name: 'New user' }).waitFor();
    await page.getByRole('button', { name: 'Create' }).click();
    await page.getByText('Enter a username.').waitFor();
    await page.getByText('Enter a password.').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'f-username');
    // The installation's minimum is named under the field and checked before sending.
    await page.getByText('At least 12 characters.').waitFor();
    await fillUser(page, { username: 'admin', password: 'whatever-1' });
    await page.getByRole('button', { name: 'Create' }).click();
    await page.getByText('The password must have at least 12 characters.').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'f-password');
    await fillUser(page, { username: 'admin', password: 'whatever-long-1' });
    await page.getByRole('button', { name: 'Create' }).click();
    await page.getByRole('alert').filter({ hasText: 'The server refused the user (409' }).waitFor();
    await page.getByText('The username may be taken already.').waitFor();
    assert.equal((await apiJson('GET', '/api/users')).json.filter((u) => u.username === 'admin').length, 1);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('an administrator edits and deletes a user', async () => {
    server.addUser(30, 'gus', 'gus-pass', ['download']);
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await page.goto(`${server.base}/settings/users/30`);
    await page.getByRole('heading', { name: 'User “gus”' }).waitFor();
    await page.getByRole('group', { name: 'Permissions' }).getByLabel('Share', { exact: true }).check();
    await page.getByLabel('The user may not change the password').check();
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('status').filter({ hasText: 'User saved.' }).waitFor();
    const gus = (await apiJson('GET', '/api/users/30')).json;
    assert.equal(gus.perm.share, true);
    assert.equal(gus.lockPassword, true);
    // The stored password survives an edit that leaves it empty.
    const signIn = await fetch(`${server.base}/api/login`, { method: 'POST', body: JSON.stringify({ username: 'gus', password: 'gus-pass' }) });
    assert.equal(signIn.status, 200);

    await page.getByRole('button', { name: 'Delete user' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete user' });
    await dialog.getByText('Delete the account “gus”?').waitFor();
    await screenshot(page, 'admin-user-delete-desktop-light');
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('heading', { name: 'Users', level: 2 }).waitFor();
    await page.getByRole('link', { name: 'admin' }).waitFor();
    assert.equal(await page.getByRole('link', { name: 'gus' }).count(), 0);
    assert.equal((await apiJson('GET', '/api/users/30')).status, 404);
    // The first account offers no delete at all.
    await page.getByRole('link', { name: 'admin' }).click();
    await page.getByRole('heading', { name: 'User “admin”' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Delete user' }).count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('global settings are checked, saved whole, and the branding shows after a reload', async () => {
    const own = await startServer();
    try {
      const { context, page, problems } = await openPage(browser);
      await login(page, own);
      await page.goto(`${own.base}/settings/global`);
      await page.getByRole('heading', { name: 'Global settings' }).waitFor();
      await page.getByLabel('Name', { exact: true }).fill('Acme Drive');
      await page.getByLabel('Accent colour', { exact: true }).fill('red; background: url(x)');
      await page.getByLabel('Before delete').fill('/bin/true\n\n  /usr/bin/logger gone  ');
      await page.getByLabel('Shell', { exact: true }).fill(' /bin/sh   -c ');
      await page.getByLabel('Visitors may create accounts').check();
      await page.getByRole('button', { name: 'Save' }).click();
      await page.getByText('Use a colour such as #2563eb, a colour name or rgb(…).').waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'f-branding-color');
      const untouched = await new Promise((r) => setTimeout(r, 100)).then(() => own.api('GET', '/api/settings'));
      assert.equal(JSON.parse(untouched.body.toString()).branding.name, '');

      await page.getByLabel('Accent colour', { exact: true }).fill('#0f766e');
      await page.getByRole('button', { name: 'Save' }).click();
      await page.getByRole('status').filter({ hasText: 'Settings saved.' }).waitFor();
      const saved = JSON.parse((await own.api('GET', '/api/settings')).body.toString());
      assert.equal(saved.branding.name, 'Acme Drive');
      assert.equal(saved.branding.color, '#0f766e');
      assert.equal(saved.signup, true);
      assert.deepEqual(saved.shell, ['/bin/sh', '-c']);
      assert.deepEqual(saved.commands.before_delete, ['/bin/true', '/usr/bin/logger gone']);
      assert.equal(Object.keys(saved.commands).length, 10);
      // The defaults for new users came back as they were sent.
      assert.equal(typeof saved.defaults.perm.admin, 'boolean');

      await page.reload();
      await page.getByRole('heading', { name: 'Global settings' }).waitFor();
      assert.equal(await page.title(), 'Acme Drive');
      await page.getByRole('link', { name: 'Acme Drive' }).waitFor();
      const accent = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
      assert.equal(accent, '#0f766e');
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await own.stop();
    }
  });

  test('the server access, sharing and command settings are checked and sent, and the sign-up warning explains a refusal', async () => {
    const own = await startServer();
    try {
      const { context, page, problems } = await openPage(browser);
      // A newer server's member this screen does not know must come back in the save.
      await page.route('**/api/settings', async (route) => {
        if (route.request().method() !== 'GET') return route.continue();
        const res = await route.fetch();
        const json = await res.json();
        await route.fulfill({ response: res, json: { ...json, futureMember: { kept: true }, exec: { ...(json.exec ?? {}), futureLimit: 7 } } });
      });
      await login(page, own);
      await page.goto(`${own.base}/settings/global`);
      await page.getByRole('heading', { name: 'Global settings' }).waitFor();

      // What a server without these members stores is shown as their defaults.
      assert.equal(await page.getByLabel('Share links per user').inputValue(), '1000');
      assert.equal(await page.getByLabel('Commands running at once per user').inputValue(), '4');
      assert.equal(await page.getByLabel('Time limit per command, in seconds').inputValue(), '0');
      for (const label of ['Allow links that stay inside the server root', 'Commands may use the network', 'Run event commands in the sandbox too', 'Run commands for users whose rules are regular expressions']) {
        assert.equal(await page.getByLabel(label).isChecked(), false, label);
      }
      assert.equal(await page.getByLabel('Host names the server answers to').inputValue(), '');
      assert.equal(await page.getByLabel('Trusted proxies').inputValue(), '');

      // Sign-up with neither home folders nor a scope of its own would hand out the root.
      const warning = page.getByText('Sign-up is refused while new accounts would get the whole server root as their scope. Turn on home folders or set a default scope.');
      const scope = page.getByRole('group', { name: 'Defaults for new users' }).getByLabel('Scope', { exact: true });
      await page.getByLabel('Give each new user a home folder').uncheck();
      await scope.fill('');
      assert.equal(await warning.count(), 0);
      await page.getByLabel('Visitors may create accounts').check();
      await warning.waitFor();
      assert.equal(await page.getByLabel('Visitors may create accounts').getAttribute('aria-describedby'), 'f-signup-warning');
      for (const root of ['.', '/']) {
        await scope.fill(root);
        await warning.waitFor();
      }
      await page.getByLabel('Give each new user a home folder').check();
      await warning.waitFor({ state: 'detached' });
      await page.getByLabel('Give each new user a home folder').uncheck();
      await warning.waitFor();
      await scope.fill('/people');
      await warning.waitFor({ state: 'detached' });

      await page.getByLabel('Share links per user').fill('-3');
      await page.getByLabel('Host names the server answers to').fill('files.example.org\nhttps://files.example.org/');
      await page.getByLabel('Trusted proxies').fill('10.0.0.0/8\nproxy.local');
      await page.getByRole('button', { name: 'Save' }).click();
      await page.getByText('Enter a whole number, 0 or more.').waitFor();
      await page.getByText('Every line must be a host name, optionally with a port.').waitFor();
      await page.getByText('Every line must be an address, or a prefix such as 10.0.0.0/8.').waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'f-maxSharesPerUser');

      await page.getByLabel('Share links per user').fill('0');
      await page.getByLabel('Host names the server answers to').fill(' files.example.org \n\n127.0.0.1:8080');
      await page.getByLabel('Trusted proxies').fill('10.0.0.0/8\n2001:db8::/32');
      await page.getByLabel('Allow links that stay inside the server root').check();
      await page.getByLabel('Commands may use the network').check();
      await page.getByLabel('Run commands for users whose rules are regular expressions').check();
      await page.getByLabel('Commands running at once per user').fill('2');
      await page.getByLabel('Time limit per command, in seconds').fill('90');
      const put = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/settings'));
      await page.getByRole('button', { name: 'Save' }).click();
      const sent = (await put).postDataJSON();
      await page.getByRole('status').filter({ hasText: 'Settings saved.' }).waitFor();
      assert.equal(sent.allowLinksInRoot, true);
      assert.deepEqual(sent.exec, { futureLimit: 7, network: true, sandboxHooks: false, maxPerUser: 2, timeLimit: 90, allowRegexpRules: true });
      assert.equal(sent.maxSharesPerUser, 0);
      assert.deepEqual(sent.allowedHosts, ['files.example.org', '127.0.0.1:8080']);
      assert.deepEqual(sent.trustedProxies, ['10.0.0.0/8', '2001:db8::/32']);
      assert.deepEqual(sent.futureMember, { kept: true });
      assert.equal(sent.signup, true);
      assert.equal(sent.defaults.scope, '/people');
      await screenshot(page, 'settings-global-access');
      assert.deepEqual(problems, []);
      await context.close();
    } finally {
      await own.stop();
    }
  });

  test('a global deny rule made in the form hides the folder from everyone', async () => {
    server.tree({ 'private/x.txt': 'x', 'open.txt': 'o' });
    server.addUser(40, 'hal', 'hal-pass', ['download']);
    const { context, page, problems } = await openPage(browser);
    await login(page, server);
    await page.goto(`${server.base}/settings/global`);
    await page.getByRole('heading', { name: 'Global settings' }).waitFor();
    await page.getByRole('group', { name: 'Rules for everyone' }).getByRole('button', { name: 'Add rule' }).click();
    const row = page.getByRole('group', { name: 'Rules for everyone' }).locator('li').last();
    await row.getByLabel('Path or expression').fill('/private');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('status').filter({ hasText: 'Settings saved.' }).waitFor();
    await context.close();

    const hal = await openPage(browser);
    await login(hal.page, server, 'hal-pass', { username: 'hal' });
    await hal.page.locator('[role=option][data-name="open.txt"]').waitFor();
    assert.ok(!(await rowNames(hal.page)).includes('private'));
    assert.deepEqual([...problems, ...hal.problems], []);
    await hal.context.close();

    // Put it back for the other journeys.
    const { json } = await apiJson('GET', '/api/settings');
    json.rules = [];
    assert.equal((await apiJson('PUT', '/api/settings', json)).status, 200);
  });

  test('settings screens in light and dark, desktop and phone', async () => {
    server.addUser(50, 'ivy', 'ivy-pass', ['download', 'create'], {
      rules: [
        { regex: false, allow: false, path: '/secret', regexp: null },
        { regex: true, allow: true, path: '', regexp: { raw: '\\.pdf$' } },
      ],
      commands: ['^ls$'],
    });
    for (const colorScheme of ['light', 'dark']) {
      for (const [kind, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 780 }]]) {
        const { context, page, problems } = await openPage(browser, { colorScheme, viewport });
        await page.goto(`${server.base}/settings/profile`);
        await login(page, server, server.password, { expectOk: false });
        await page.getByRole('heading', { name: 'Profile', level: 2 }).waitFor();
        await screenshot(page, `settings-profile-${kind}-${colorScheme}`);
        const shots = [
          ['users', 'Users'],
          ['users/50', 'User “ivy”'],
          ['global', 'Global settings'],
        ];
        for (const [path, heading] of shots) {
          await page.goto(`${server.base}/settings/${path}`);
          await page.getByRole('heading', { name: heading, level: 2 }).waitFor();
          await page.getByRole('status').filter({ hasText: 'Loading' }).waitFor({ state: 'detached' });
          await screenshot(page, `settings-${path.replace('/', '-')}-${kind}-${colorScheme}`);
          // The lower half of the long forms: the rules, and the event commands.
          const lower = page.locator(path === 'global' ? 'textarea[id^=f-hook-]' : 'fieldset.rules').first();
          if (path !== 'users') {
            await lower.scrollIntoViewIfNeeded();
            await screenshot(page, `settings-${path.replace('/', '-')}-lower-${kind}-${colorScheme}`);
          }
        }
        await page.getByRole('button', { name: 'Save' }).click();
        await page.getByRole('status').filter({ hasText: 'Settings saved.' }).waitFor();
        assert.deepEqual(problems, []);
        await context.close();
      }
    }
  });
});
