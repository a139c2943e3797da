"""The browser application under attack: names, Markdown and branding that carry script, a
page of another site that frames the application, and requests that a page of another site
makes with the "auth" cookie. The stored payloads are rendered by Debian's chromium (driven by
playwright-core from the front-end's own packages) against the real server and the built
front-end; a payload that runs sets a flag the check reads back."""

import json
import os
import subprocess
import unittest

from harness import DirvaneTestCase

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DIST = os.environ.get("DIRVANE_ASSETS") or os.path.join(REPO, "frontend", "dist")
PLAYWRIGHT = os.path.join(REPO, "frontend", "node_modules", "playwright-core")
CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")

# Each payload, if it ran, would record its number in window.__xss.
NAMES = [
    '<img src=x onerror="window.__xss.push(1)">.txt',
    '"><svg onload="window.__xss.push(2)">.md',
    "';window.__xss.push(3);'.txt",
    "<script>window.__xss.push(4)</script>",
    "javascript:window.__xss.push(5)",
    "{@html '<img src=x onerror=window.__xss.push(6)>'}.txt",
]
MARKDOWN = """# Notes
<script>window.__xss.push(10)</script>
<img src=x onerror="window.__xss.push(11)">

[click](javascript:window.__xss.push(12)) and [other](JaVaScRiPt:window.__xss.push(17))

<iframe srcdoc="<script>parent.__xss.push(13)</script>"></iframe>
<a href="#" onclick="window.__xss.push(14)" id="clickme">click me</a>
<svg><animate onbegin="window.__xss.push(15)" attributeName="x"/></svg>
<form action="javascript:window.__xss.push(16)"><button id="sub">go</button></form>
"""
BRANDING = "</title><script>window.__xss.push(20)</script><img src=x onerror=window.__xss.push(21)>"

CHECK = r"""
import { createRequire } from 'node:module';
const require = createRequire(process.env.FRONTEND + '/package.json');
const { chromium } = require('playwright-core');
const base = process.env.BASE;
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM, headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'] });
const out = { ran: [], dialogs: [], pages: [] };
try {
  const context = await browser.newContext();
  await context.addInitScript(() => { window.__xss = []; });
  const page = await context.newPage();
  page.on('dialog', (d) => { out.dialogs.push(d.message()); void d.dismiss(); });
  const collect = async (what) => {
    await page.waitForTimeout(300);
    const ran = await page.evaluate(() => window.__xss.slice());
    for (const n of ran) out.ran.push([what, n]);
    out.pages.push(what);
  };
  await page.goto(base + '/files/');
  await collect('login page');
  await page.fill('input[name=username]', 'admin');
  await page.fill('input[name=password]', process.env.PASSWORD);
  await page.click('button[type=submit]');
  await page.getByRole('toolbar', { name: 'Actions' }).waitFor();
  await page.locator('[role=option][data-name]').first().waitFor();
  await collect('root listing');
  await page.goto(base + '/files/xss/');
  await page.locator('[role=option][data-name]').first().waitFor();
  // Every row is hovered and selected, so handlers bound to either would fire.
  for (const row of await page.locator('[role=option][data-name]').all()) {
    await row.hover();
    await row.click();
  }
  await collect('payload listing');
  await page.goto(base + '/files/xss/notes.md');
  await page.locator('.cm-content').waitFor();
  await page.getByRole('button', { name: 'Preview' }).click();
  await page.locator('article.markdown').waitFor();
  await page.locator('article.markdown h1').waitFor();
  out.markdown = await page.locator('article.markdown').innerHTML();
  for (const id of ['#clickme', '#sub']) {
    if (await page.locator(id).count()) await page.locator(id).click({ timeout: 2000 }).catch(() => {});
  }
  await page.locator('article.markdown a', { hasText: 'click' }).first().click({ timeout: 2000 }).catch(() => {});
  await collect('markdown preview');
  // The token the page keeps, and where: what injected script could reach.
  out.storage = await page.evaluate(() => Object.keys(localStorage));
  out.cookies = (await context.cookies()).map((c) => ({ name: c.name, sameSite: c.sameSite }));
  await context.close();
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
"""


class BrowserAttackTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        os.makedirs(os.path.join(self.root, "xss"))
        for name in NAMES:
            with open(os.path.join(self.root, "xss", name.replace("/", "_")), "w") as f:
                f.write("x")
        os.makedirs(os.path.join(self.root, "xss", NAMES[1].replace("/", "_") + "-dir"))
        with open(os.path.join(self.root, "xss", "notes.md"), "w") as f:
            f.write(MARKDOWN)
        self.pw = "secret-pass"
        self.server = self.start("--password", self.hash_password(self.pw), "--root", self.root,
                                 "--assets", DIST)

    def login(self):
        status, _, body = self.server.request(
            "POST", "/api/login", body=json.dumps({"username": "admin", "password": self.pw}))
        self.assertEqual(status, 200)
        return body.decode()

    def test_the_page_may_not_be_framed_by_another_site(self):
        for path in ("/", "/files/", "/login", "/files/xss/notes.md"):
            status, headers, _ = self.server.request("GET", path)
            self.assertEqual(headers.get("x-frame-options"), "SAMEORIGIN", path)

    def test_cross_site_requests_with_the_cookie_change_nothing(self):
        token = self.login()
        cookie = {"Cookie": "auth=" + token, "Origin": "http://evil.example"}
        victim = os.path.join(self.root, "victim.txt")
        with open(victim, "w") as f:
            f.write("untouched")
        # What a form or an image of another site can send: the browser adds the cookie.
        attempts = [
            ("POST", "/api/resources/planted.txt", b"planted"),
            ("POST", "/api/resources/newdir/", None),
            ("PUT", "/api/resources/victim.txt", b"changed"),
            ("DELETE", "/api/resources/victim.txt", None),
            ("PATCH", "/api/resources/victim.txt?action=rename&destination=%2Fmoved.txt", None),
            ("POST", "/api/share/victim.txt", b"{}"),
            ("POST", "/api/users", json.dumps({"what": "user", "which": [], "data": {
                "username": "planted", "password": "x", "perm": {"admin": True}}}).encode()),
            ("PUT", "/api/settings", b'{"signup": true}'),
            ("PUT", "/api/users/1", json.dumps({"what": "user", "which": ["locale"],
                                                 "data": {"id": 1, "locale": "xx"}}).encode()),
            # No GET changes anything, whatever it carries.
            ("GET", "/api/resources/victim.txt?action=rename&destination=%2Fmoved.txt", None),
            ("GET", "/api/resources/victim.txt?override=true", b"changed"),
            ("GET", "/api/share/victim.txt", None),
            ("GET", "/api/users/1?which=locale", None),
            ("GET", "/api/settings?signup=true", None),
        ]
        before = self.server.request("GET", "/api/settings", headers={"X-Auth": token})[2]
        for method, path, body in attempts:
            status, _, _ = self.server.request(method, path, body=body, headers=cookie)
            if method != "GET":
                self.assertEqual(status, 401, (method, path))
        with open(victim) as f:
            self.assertEqual(f.read(), "untouched")
        for gone in ("planted.txt", "newdir", "moved.txt"):
            self.assertFalse(os.path.exists(os.path.join(self.root, gone)), gone)
        after = self.server.request("GET", "/api/settings", headers={"X-Auth": token})
        self.assertEqual(after[2], before)
        status, _, raw = self.server.request("GET", "/api/shares", headers={"X-Auth": token})
        self.assertEqual(json.loads(raw), [])
        status, _, raw = self.server.request("GET", "/api/users", headers={"X-Auth": token})
        self.assertEqual([u["username"] for u in json.loads(raw)], ["admin"])
        self.assertNotEqual(json.loads(raw)[0]["locale"], "xx")

    def test_stored_script_never_runs(self):
        # A check that cannot run fails rather than skips: ctest counts a skip as a pass.
        for need in (os.path.join(DIST, "index.html"), PLAYWRIGHT, CHROMIUM):
            self.assertTrue(os.path.exists(need), "needs the built front-end (frontend/build.sh), "
                            "playwright-core and chromium: " + need)
        self.server = self.edit_settings(self.server,
                                         lambda s: s["branding"].update(name=BRANDING))
        env = dict(self.env, BASE="http://%s:%d" % (self.server.host, self.server.port),
                   PASSWORD=self.pw, FRONTEND=os.path.join(REPO, "frontend"), CHROMIUM=CHROMIUM)
        out = subprocess.run(["node", "--input-type=module", "-e", CHECK], env=env,
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr[-3000:])
        result = json.loads(out.stdout.strip().splitlines()[-1])
        self.assertEqual(result["pages"], ["login page", "root listing", "payload listing",
                                           "markdown preview"])
        self.assertEqual(result["ran"], [])
        self.assertEqual(result["dialogs"], [])
        html = result["markdown"]
        for dangerous in ("<script", "onerror", "onclick", "onbegin", "srcdoc", "<iframe",
                          'href="javascript', 'action="javascript'):
            self.assertNotIn(dangerous, html.lower())
        self.assertIn("Notes", html)
        # The cookie that lets media and links carry the token never leaves with a request
        # that another site starts.
        self.assertEqual(result["cookies"], [{"name": "auth", "sameSite": "Strict"}])


if __name__ == "__main__":
    unittest.main()
