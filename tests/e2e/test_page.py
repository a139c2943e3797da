"""The front-end page and its static files, served by the real binary from a real directory."""

import gzip
import json
import os
import re
import shutil

from harness import DirvaneTestCase

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "frontend")
SETTINGS_IN_PAGE = re.compile(r'<script type="application/json" id="dv-config">(.*?)</script>')


def page_settings(body):
    """The settings object of the page's JSON data block."""
    match = SETTINGS_IN_PAGE.search(body.decode())
    assert match, body
    return json.loads(match.group(1))


class PageTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        self.assets = self.path("front")
        shutil.copytree(os.path.join(FIXTURE, "dist"), self.assets)
        self.branding = self.path("branding")
        shutil.copytree(os.path.join(FIXTURE, "branding"), self.branding)
        self.pw = self.hash_password("x")

    def start_page(self, *extra):
        return self.start("--password", self.pw, "--baseurl", "/files/", "--assets", self.assets,
                          *extra)

    def test_the_page_is_rendered_for_client_side_paths(self):
        server = self.start_page("--disable-exec")
        status, headers, body = server.request("GET", "/files/settings/users")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(headers["x-xss-protection"], "1; mode=block")
        self.assertEqual(headers["cache-control"], "no-cache, no-store, must-revalidate")
        text = body.decode()
        self.assertIn("<title>Dirvane</title>", text)
        self.assertIn('<script src="/files/static/js/app.js"></script>', text)
        self.assertIn('data-base="/files"', text)
        self.assertIn('data-entry="login"', text)
        self.assertNotIn("custom.css", text)
        self.assertNotIn("recaptcha", text)
        settings = page_settings(body)
        self.assertEqual(list(settings), sorted(settings))
        self.assertEqual(settings["StaticURL"], "/files/static")
        self.assertEqual(settings["AuthMethod"], "json")
        self.assertEqual((settings["EnableExec"], settings["EnableThumbs"]), (False, True))
        self.assertNotIn("ReCaptchaKey", settings)
        self.assertNotIn("Json", settings)

        status, _, body = server.request("POST", "/files/settings/users")
        self.assertEqual((status, body), (404, b"404 Not Found\n"))

    def test_branding_and_sign_up_show_on_the_next_load(self):
        server = self.start_page()
        _, _, before = server.request("GET", "/")
        _, _, logo_before = server.request("GET", "/static/img/logo.svg")
        self.assertIn(b"#2979ff", logo_before)

        name = "O'Hara \"Q\" \\ <b>"

        def brand(settings):
            settings["branding"]["name"] = name
            settings["branding"]["files"] = self.branding
            settings["branding"]["color"] = "#ff6f00"
            settings["signup"] = True

        server = self.edit_settings(server, brand)
        status, _, after = server.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertNotEqual(before, after)
        text = after.decode()
        self.assertIn("<title>%s</title>" % name, text)  # values are inserted as they are
        self.assertIn('<link rel="stylesheet" href="/files/static/custom.css">', text)
        self.assertIn('<meta name="theme-color" content="#ff6f00">', text)
        self.assertIn('data-entry="signup"', text)
        # The application reads the very same name, though it holds quotes, a backslash and markup.
        settings = page_settings(after)
        self.assertEqual(settings["Name"], name)
        self.assertEqual((settings["Signup"], settings["CSS"]), (True, True))
        self.assertNotIn("<b>", SETTINGS_IN_PAGE.search(text).group(1))

        status, _, logo = server.request("GET", "/static/img/logo.svg")
        self.assertEqual(status, 200)
        self.assertIn(b"#ff6f00", logo)
        status, _, css = server.request("GET", "/static/custom.css")
        self.assertEqual((status, css), (200, b"body { background: #fff8e1; }\n"))

    def test_static_files(self):
        server = self.start_page()
        status, headers, body = server.request("GET", "/files/static/js/app.js",
                                               headers={"Accept-Encoding": "identity"})
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-encoding"], "gzip")
        self.assertEqual(headers["content-type"], "application/javascript; charset=utf-8")
        self.assertEqual(headers["cache-control"], "public, max-age=86400")
        with open(os.path.join(self.assets, "js", "app.js"), "rb") as f:
            self.assertEqual(gzip.decompress(body), f.read())

        status, headers, body = server.request("GET", "/static/css/app.css")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/css; charset=utf-8")
        status, _, _ = server.request("GET", "/static/css/app.css",
                                      headers={"If-Modified-Since": headers["last-modified"]})
        self.assertEqual(status, 304)
        status, _, part = server.request("GET", "/static/img/pixels.png",
                                         headers={"Range": "bytes=1-3"})
        self.assertEqual((status, part), (206, b"PNG"))
        status, headers, _ = server.request("GET", "/static/img/pixels")
        self.assertEqual((status, headers["content-type"]), (200, "image/png"))

        # Nothing outside the front-end is looked up, whether or not it exists.
        with open(self.path("outside.txt"), "w") as f:
            f.write("secret")
        for path in ("/static/../outside.txt", "/static/../nothing.txt",
                     "/static/img/%2e%2e/%2e%2e/outside.txt"):
            status, _, body = server.request("GET", path)
            self.assertEqual((status, body), (400, b"400 Bad Request\n"), path)

        status, headers, body = server.request("GET", "/static/img/")
        self.assertEqual(status, 200)
        self.assertIn(b'<a href="./logo.svg">logo.svg</a>', body)
        status, headers, _ = server.request("GET", "/static/img")
        self.assertEqual((status, headers["location"]), (301, "img/"))

    def test_assets_from_the_environment_and_the_default_place(self):
        env = dict(self.env, DV_ASSETS=self.assets)
        server = self.start("--password", self.pw, env=env)
        status, _, body = server.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn(b"<title>Dirvane</title>", body)
        server.stop()
        self.servers.remove(server)

        # Without flag or variable: frontend/dist below the working directory.
        shutil.copytree(self.assets, self.path("frontend", "dist"))
        with open(self.path("frontend", "dist", "index.html"), "w") as f:
            f.write("default place [{[ .AuthMethod ]}]")
        server = self.start()
        status, _, body = server.request("GET", "/")
        self.assertEqual((status, body), (200, b"default place json"))

    def test_a_missing_front_end_is_named_once_and_the_page_is_404(self):
        nowhere = self.path("no", "front-end")
        server = self.start("--password", self.pw, "--assets", nowhere)
        for path in ("/", "/static/js/app.js", "/"):
            status, _, _ = server.request("GET", path)
            self.assertEqual(status, 404, path)
        server.wait_for(re.compile(r"js/app\.js: 404"))
        log = server.log()
        self.assertEqual(log.count(nowhere), 1, log)
        self.assertIn("/: 404 127.0.0.1 <nil>", log)


if __name__ == "__main__":
    import unittest
    unittest.main()
