"""The application page and every other HTML the server renders carry one strict policy: no
script of the page's own, nothing loaded, posted or framed from elsewhere; and what the server
puts into the page cannot break out of its data block."""

import json
import os
import shutil
import sqlite3
from html.parser import HTMLParser

from harness import DirvaneTestCase

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "frontend")
BUILT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "frontend", "dist")


def directives(policy):
    """The policy as {name: [sources]}."""
    out = {}
    for part in policy.split(";"):
        words = part.split()
        if words:
            out[words[0]] = words[1:]
    return out


class Scripts(HTMLParser):
    """Every script element of a page: its attributes and its text."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.scripts = []
        self._open = None

    def handle_starttag(self, tag, attrs):
        if tag == "script":
            self._open = {"attrs": dict(attrs), "text": ""}
            self.scripts.append(self._open)

    def handle_endtag(self, tag):
        if tag == "script":
            self._open = None

    def handle_data(self, data):
        if self._open is not None:
            self._open["text"] += data


def scripts_of(body):
    parser = Scripts()
    parser.feed(body.decode())
    parser.close()
    return parser.scripts


class PagePolicyTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        self.assets = self.path("front")
        shutil.copytree(os.path.join(FIXTURE, "dist"), self.assets)
        self.pw = self.hash_password("x")

    def start_page(self, assets=None):
        return self.start("--password", self.pw, "--baseurl", "/files/", "--assets",
                          assets or self.assets)

    def assert_strict(self, policy, where):
        d = directives(policy)
        self.assertEqual(d.get("default-src"), ["'self'"], where)
        self.assertEqual(d.get("script-src"), ["'self'"], where)
        self.assertEqual(d.get("connect-src"), ["'self'"], where)
        self.assertEqual(d.get("form-action"), ["'self'"], where)
        self.assertEqual(d.get("frame-ancestors"), ["'self'"], where)
        self.assertEqual(d.get("object-src"), ["'none'"], where)
        self.assertEqual(d.get("base-uri"), ["'none'"], where)
        self.assertEqual(d.get("img-src"), ["'self'", "data:", "blob:"], where)
        self.assertNotIn("'unsafe-eval'", policy, where)

    def test_the_page_and_the_share_page_carry_the_strict_policy(self):
        server = self.start_page()
        for path in ("/files/", "/files/files/docs/", "/files/share/abc123", "/files/settings/global",
                     "/files/login"):
            status, headers, body = server.request("GET", path)
            self.assertEqual(status, 200, path)
            self.assert_strict(headers["content-security-policy"], path)
            self.assertEqual(headers["x-frame-options"], "SAMEORIGIN", path)

    def test_other_html_the_server_renders_carries_it_too(self):
        server = self.start_page()
        status, headers, body = server.request("GET", "/files/static/img/")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/html"), headers["content-type"])
        self.assert_strict(headers["content-security-policy"], "listing")

    def test_the_built_page_has_no_script_of_its_own(self):
        self.assertTrue(os.path.exists(os.path.join(BUILT, "index.html")),
                        "build the front-end first: frontend/build.sh")
        server = self.start_page(BUILT)
        status, _, body = server.request("GET", "/files/")
        self.assertEqual(status, 200)
        scripts = scripts_of(body)
        self.assertTrue(scripts, body)
        for s in scripts:
            if "src" in s["attrs"]:
                self.assertTrue(s["attrs"]["src"].startswith("/files/static/"), s)
                self.assertEqual(s["text"].strip(), "", s)
            else:
                # A data block, which no browser runs.
                self.assertEqual(s["attrs"].get("type"), "application/json", s)
        block = [s for s in scripts if s["attrs"].get("id") == "dv-config"]
        self.assertEqual(len(block), 1, scripts)
        self.assertEqual(json.loads(block[0]["text"])["BaseURL"], "/files")

    def test_branding_cannot_leave_the_data_block(self):
        name = "</script><script>alert(1)</script><!--<script>x</script> --> & '\" \\"
        # A page of the data block and the bundle alone, as the built one has.
        with open(os.path.join(self.assets, "index.html"), "w") as f:
            f.write('<!doctype html><title>t</title>'
                    '<script type="application/json" id="dv-config">[{[ .Json ]}]</script>'
                    '<script type="module" src="[{[ .StaticURL ]}]/js/app.js"></script>')
        server = self.start_page()
        server = self.edit_settings(server, lambda s: s["branding"].update(name=name))
        status, _, body = server.request("GET", "/")
        self.assertEqual(status, 200)
        scripts = scripts_of(body)
        blocks = [s for s in scripts if s["attrs"].get("id") == "dv-config"]
        self.assertEqual(len(blocks), 1)
        text = blocks[0]["text"]
        for bad in ("<", ">", "&"):
            self.assertNotIn(bad, text)
        self.assertEqual(json.loads(text)["Name"], name)
        # Nothing in the name became an element: the bundle is the only other script.
        others = [s for s in scripts if s is not blocks[0]]
        self.assertEqual([s["attrs"].get("src") for s in others], ["/files/static/js/app.js"])

    def set_recaptcha(self, server, host):
        server.stop()
        self.servers.remove(server)
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            conn.execute("UPDATE config SET value = ? WHERE key = 'auther'",
                         (json.dumps({"recaptcha": {"host": host, "key": "site-key",
                                                    "secret": "s3cr3t"}}),))
        conn.close()
        return self.start_page()

    def test_recaptcha_widens_the_scripts_only_by_a_plain_origin(self):
        server = self.start_page()
        cases = [
            ("https://www.recaptcha.net", True),
            ("https://www.google.com; script-src *", False),
            ("https://www.google.com 'unsafe-inline'", False),
            ("https://www.google.com/x?y", False),
        ]
        for host, added in cases:
            with self.subTest(host=host):
                server = self.set_recaptcha(server, host)
                status, headers, body = server.request("GET", "/")
                self.assertEqual(status, 200)
                policy = headers["content-security-policy"]
                d = directives(policy)
                self.assertNotIn("*", d["script-src"])
                self.assertNotIn("'unsafe-inline'", d["script-src"])
                if added:
                    self.assertEqual(d["script-src"], ["'self'", host + "/recaptcha/",
                                                       "https://www.gstatic.com/recaptcha/"])
                    self.assertEqual(d["frame-src"], ["'self'", host + "/recaptcha/"])
                else:
                    self.assertEqual(d["script-src"], ["'self'"])
                    self.assertNotIn("frame-src", d)
                self.assertNotIn(b"s3cr3t", body)


if __name__ == "__main__":
    import unittest
    unittest.main()
