// Drives Debian's chromium through playwright-core, and watches every page
// for console errors and uncaught exceptions.

import { createRequire } from 'node:module';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { repo, artifacts } from './server.mjs';

const require = createRequire(join(repo, 'frontend', 'package.json'));
const { chromium } = require('playwright-core');

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // CI runs as root, where chromium's own sandbox cannot start.
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

/**
 * A fresh context and page; `problems` collects what the console reported as
 * errors. A breach of the page's security policy is always a problem, whatever
 * `allow` lets pass, on every page the context opens; and closing the context
 * fails while any was seen, so no journey can miss one.
 */
export async function openPage(browser, { viewport = { width: 1280, height: 800 }, colorScheme = 'light', allow = [] } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, acceptDownloads: true, isMobile: viewport.width < 600, hasTouch: viewport.width < 600 });
  const problems = [];
  const violations = [];
  await context.exposeBinding('__dvPolicyViolation', (_source, text) => {
    violations.push(text);
    problems.push(text);
  });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__dvPolicyViolation(`policy violation: ${e.effectiveDirective} blocked ${e.blockedURI || '(inline)'} in ${e.documentURI}`);
    });
  });
  const watch = (page) => {
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      const text = msg.text();
      if (/Content Security Policy/i.test(text)) {
        violations.push(text);
        problems.push(text);
        return;
      }
      if (allow.some((re) => re.test(text))) return;
      problems.push(text);
    });
    page.on('pageerror', (err) => problems.push(`uncaught: ${err.message}`));
  };
  context.on('page', watch);
  const page = await context.newPage();
  const close = context.close.bind(context);
  context.close = async (...args) => {
    await close(...args);
    if (violations.length) throw new Error(`the page's security policy was breached:\n${violations.join('\n')}`);
  };
  return { context, page, problems, violations };
}

let axeSource = '';

const wcag = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

/**
 * What axe-core finds wrong with the page as it is now (WCAG A and AA rules,
 * and with `bestPractice` also axe's best practices: landmarks, one level-one
 * heading, and the like), one line per rule and element. It runs through the
 * debugging protocol, not as a script of the page, so the page's security
 * policy stays as it is.
 */
export async function accessibilityProblems(page, { bestPractice = false } = {}) {
  axeSource ||= readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  const tags = JSON.stringify(bestPractice ? [...wcag, 'best-practice'] : wcag);
  const found = await page.evaluate(`(async () => {
    if (!window.axe) { ${axeSource}\n }
    const r = await window.axe.run(document, { runOnly: { type: 'tag', values: ${tags} } });
    return r.violations.flatMap((v) => v.nodes.map((n) => v.id + ': ' + n.target.join(' ') + ' — ' + v.help));
  })()`);
  return found;
}

export async function screenshot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, `${name}.png`) });
}

/** The names of the listing's rows, in their order on the screen. */
export async function rowNames(page) {
  return page.$$eval('[role=option][data-name]', (rows) => rows.map((r) => r.getAttribute('data-name')));
}

/** Signs in through the form; unless told otherwise, waits until the file view shows. */
export async function login(page, server, password = server.password, { expectOk = true, username = 'admin' } = {}) {
  if (!page.url().startsWith(server.base)) await page.goto(`${server.base}/files/`);
  await page.fill('input[name=username]', username);
  await page.fill('input[name=password]', password);
  await page.click('button[type=submit]');
  if (expectOk) await page.getByRole('toolbar', { name: 'Actions' }).waitFor();
}
