"""Previews of images inside share links, without an account: real photographs made by vips, a
real database with a rule-bound owner, password links, and the cache directory looked at after
the answers."""

import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import unittest
import urllib.parse

from harness import DirvaneTestCase, poll
from test_preview import cache_entry, dimensions

OWNER_RULES = [{"regex": False, "allow": False, "path": "/photos/hidden.jpg", "regexp": None}]


def vips(*args):
    subprocess.run(["vips", *args], check=True, capture_output=True)


class PublicPreviewTest(DirvaneTestCase):
    @classmethod
    def setUpClass(cls):
        cls.images = tempfile.mkdtemp(prefix="dirvane-public-previews-")
        vips("gaussnoise", os.path.join(cls.images, "photo.jpg"), "3000", "2000")
        vips("gaussnoise", os.path.join(cls.images, "small.jpg"), "300", "200", "--mean", "60")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.images, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.root = self.path("srv")
        self.cache = self.path("cache")
        os.makedirs(os.path.join(self.root, "photos"))
        for name in ("photo.jpg", "hidden.jpg"):
            shutil.copy(os.path.join(self.images, "photo.jpg"), os.path.join(self.root, "photos", name))
        # Beside the shared folder, so that only an escape could reach it.
        shutil.copy(os.path.join(self.images, "small.jpg"), os.path.join(self.root, "outside.jpg"))
        with open(os.path.join(self.root, "photos", "notes.txt"), "wb") as f:
            f.write(b"words\n")
        pw = self.hash_password("secret")
        self.server = self.start("--password", pw, "--root", self.root, "--cache-dir", self.cache)
        self.add_user(2, "carol", pw, perm=("share", "download"), rules=OWNER_RULES)
        status, _, body = self.server.request(
            "POST", "/api/login", body=json.dumps({"username": "carol", "password": "secret"}))
        self.assertEqual(status, 200, body)
        self.carol = body.decode()

    def share(self, path, **body):
        status, _, raw = self.server.request("POST", "/api/share" + path, body=json.dumps(body),
                                             headers={"X-Auth": self.carol})
        self.assertEqual(status, 200, raw)
        return json.loads(raw)

    def preview(self, rest, headers=None):
        return self.server.request("GET", "/api/public/preview/" + rest, headers=headers)

    def test_previews_of_a_shared_folder_and_a_shared_file(self):
        folder = self.share("/photos/")["hash"]
        single = self.share("/photos/photo.jpg")["hash"]
        cases = [
            # path after the route, expected size of the image
            ("thumb/%s/photo.jpg" % folder, (256, 256)),
            ("big/%s/photo.jpg" % folder, (1080, 720)),
            ("large/%s/photo.jpg" % folder, (2560, 1706)),
            ("big/%s" % single, (1080, 720)),
        ]
        for rest, size in cases:
            with self.subTest(rest=rest):
                status, headers, body = self.preview(rest)
                self.assertEqual(status, 200, body)
                self.assertEqual(dimensions(body), size)
                self.assertEqual(headers["cache-control"], "private")
        # The same cache as the signed-in previews: one entry per file and size.
        real = os.path.realpath(os.path.join(self.root, "photos", "photo.jpg"))
        entry = cache_entry(self.cache, real, os.stat(real).st_mtime, "big")
        self.assertTrue(self.wait_for_file(entry) == self.preview("big/%s" % single)[2],
                        "the cache holds other bytes")

    def test_refusals(self):
        folder = self.share("/photos/")["hash"]
        locked = self.share("/photos/", password="open sesame")
        cases = [
            # path after the route, headers, expected status
            # The owner's rules hide it, as they do from the link's other routes.
            ("thumb/%s/hidden.jpg" % folder, None, 403),
            ("big/%s/sub/../hidden.jpg" % folder, None, 403),
            ("thumb/%s/missing.jpg" % folder, None, 404),
            ("thumb/%s/notes.txt" % folder, None, 501),  # no image
            ("huge/%s/photo.jpg" % folder, None, 400),
            ("thumb/nosuchhash/photo.jpg", None, 404),
            ("big/", None, 404),  # no link named
            ("thumb/%s/photo.jpg" % locked["hash"], None, 401),
            ("thumb/%s/photo.jpg?token=%s" % (locked["hash"], locked["token"][:-1]), None, 401),
            ("thumb/%s/photo.jpg?token=%s" % (locked["hash"], locked["token"]), None, 200),
            ("thumb/%s/photo.jpg" % locked["hash"],
             {"X-SHARE-PASSWORD": urllib.parse.quote("open sesame")}, 200),
            # Escapes stay below the shared folder, where no such file is.
            ("thumb/%s/../outside.jpg" % folder, None, 404),
            ("thumb/%s/%%2e%%2e/outside.jpg" % folder, None, 404),
            ("thumb/%s/sub/%%2e%%2e%%2f%%2e%%2e%%2foutside.jpg" % folder, None, 404),
        ]
        for rest, headers, want in cases:
            with self.subTest(rest=rest):
                status, _, body = self.preview(rest, headers)
                self.assertEqual(status, want, body)

    def test_needs_the_owners_download_right(self):
        link = self.share("/photos/")
        status, _, _ = self.preview("thumb/%s/photo.jpg" % link["hash"])
        self.assertEqual(status, 200)
        # Without the download right the owner lends no previews either.
        self.set_download(2, False)
        status, _, _ = self.preview("thumb/%s/photo.jpg" % link["hash"])
        self.assertEqual(status, 403)

    # --- helpers

    def set_download(self, uid, allowed):
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            value = json.loads(conn.execute("SELECT value FROM User WHERE id=?", (uid,)).fetchone()[0])
            value["perm"]["download"] = allowed
            conn.execute("UPDATE User SET value=? WHERE id=?", (json.dumps(value), uid))
        conn.close()

    def wait_for_file(self, path, timeout=10):
        poll(lambda: os.path.exists(path), timeout)
        with open(path, "rb") as f:
            return f.read()


if __name__ == "__main__":
    unittest.main()
