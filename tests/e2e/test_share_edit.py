"""Changing an existing share link's expiry and password over HTTP: its owner and administrators
may, nobody else; the hash stays, and the public routes answer by the new values."""

import json
import os
import sqlite3
import time
import unittest
import urllib.parse

from harness import DirvaneTestCase, poll


class ShareEditTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        self.root = self.path("srv")
        os.makedirs(os.path.join(self.root, "docs"))
        with open(os.path.join(self.root, "docs", "a.txt"), "wb") as f:
            f.write(b"alpha")
        self.hash = self.hash_password("secret")
        self.server = self.start("--password", self.hash, "--root", self.root)
        self.add_user(2, "carol", self.hash, perm=("share", "download"))
        self.add_user(3, "dave", self.hash, perm=("share", "download"))
        self.add_user(4, "eve", self.hash, perm=("download",))
        self.tokens = {name: self.login(name) for name in ("admin", "carol", "dave", "eve")}

    def login(self, name):
        status, _, body = self.server.request(
            "POST", "/api/login", body=json.dumps({"username": name, "password": "secret"}))
        self.assertEqual(status, 200, body)
        return body.decode()

    def api(self, user, method, path, body=None):
        if body is not None and not isinstance(body, (str, bytes)):
            body = json.dumps(body)
        return self.server.request(method, path, body=body, headers={"X-Auth": self.tokens[user]})

    def create(self, user, path, **body):
        status, _, raw = self.api(user, "POST", "/api/share" + path, body)
        self.assertEqual(status, 200, raw)
        return json.loads(raw)

    def edit(self, user, link_hash, **body):
        return self.api(user, "PUT", "/api/share/" + link_hash, body)

    def public(self, link_hash, headers=None):
        return self.server.request("GET", "/api/public/share/" + link_hash, headers=headers)

    def stored(self, link_hash):
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            row = conn.execute("SELECT value FROM Link WHERE hash=?", (link_hash,)).fetchone()
        conn.close()
        return json.loads(row[0]) if row else None

    def test_the_owner_sets_and_clears_password_and_expiry(self):
        link = self.create("carol", "/docs/")
        h = link["hash"]
        self.assertEqual(self.public(h)[0], 200)

        before = int(time.time())
        status, headers, raw = self.edit("carol", h, password="new pass", expires="2",
                                         unit="hours")
        self.assertEqual(status, 200, raw)
        self.assertTrue(headers["content-type"].startswith("application/json"))
        edited = json.loads(raw)
        self.assertEqual((edited["hash"], edited["path"], edited["userID"]), (h, "/docs/", 2))
        self.assertTrue(before + 7200 <= edited["expire"] <= int(time.time()) + 7200, edited)
        self.assertEqual(len(edited["token"]), 128)
        self.assertNotIn("password_hash", edited)
        self.assertTrue(self.stored(h)["password_hash"].startswith("$2"))

        # The public route now asks for the new password, and takes the new token.
        self.assertEqual(self.public(h)[0], 401)
        self.assertEqual(self.public(h, {"X-SHARE-PASSWORD": "wrong"})[0], 401)
        quoted = urllib.parse.quote("new pass", safe="")
        status, _, raw = self.public(h, {"X-SHARE-PASSWORD": quoted})
        self.assertEqual(status, 200, raw)
        self.assertEqual(self.public(h + "?token=" + edited["token"])[0], 200)

        # A second password replaces the token: visitors holding the old one must ask again.
        again = json.loads(self.edit("carol", h, password="other")[2])
        self.assertNotEqual(again["token"], edited["token"])
        self.assertEqual(again["expire"], edited["expire"], "an absent expiry is kept")
        self.assertEqual(self.public(h + "?token=" + edited["token"])[0], 401)
        self.assertEqual(self.public(h, {"X-SHARE-PASSWORD": quoted})[0], 401)

        # Empty values clear: no password, no expiry.
        status, _, raw = self.edit("carol", h, password="", expires="")
        self.assertEqual(status, 200, raw)
        cleared = json.loads(raw)
        self.assertEqual(cleared["expire"], 0)
        self.assertNotIn("token", cleared)
        self.assertNotIn("password_hash", self.stored(h))
        self.assertEqual(self.public(h)[0], 200)

        # The list shows the link as changed, still once.
        shown = json.loads(self.api("carol", "GET", "/api/shares")[2])
        self.assertEqual([(l["hash"], l["expire"]) for l in shown], [(h, 0)])

    def test_an_expiry_set_later_ends_the_link(self):
        h = self.create("carol", "/docs/")["hash"]
        status, _, raw = self.edit("carol", h, expires="1", unit="seconds")
        self.assertEqual(status, 200, raw)
        poll(lambda: self.public(h)[0] == 404, timeout=30)
        self.assertIsNone(self.stored(h))
        self.assertEqual(self.edit("carol", h, expires="")[0], 404)

    def test_only_the_owner_or_an_administrator_may_edit(self):
        h = self.create("carol", "/docs/")["hash"]
        status, _, _ = self.edit("dave", h, password="taken over")
        self.assertEqual(status, 403)
        status, _, _ = self.edit("eve", h, expires="1", unit="days")
        self.assertEqual(status, 403, "without the share right")
        self.assertEqual(self.stored(h)["expire"], 0)
        self.assertNotIn("password_hash", self.stored(h))
        self.assertEqual(self.public(h)[0], 200)

        status, _, raw = self.edit("admin", h, expires="3", unit="days")
        self.assertEqual(status, 200, raw)
        self.assertEqual(json.loads(raw)["userID"], 2, "the owner stays")
        self.assertGreater(self.stored(h)["expire"], 0)

        status, _, _ = self.server.request("PUT", "/api/share/" + h, body="{}")
        self.assertEqual(status, 401)

    def test_refusals_change_nothing(self):
        h = self.create("carol", "/docs/", password="first", expires="1", unit="days")["hash"]
        before = self.stored(h)
        for body in ({"expires": "0"}, {"expires": "-1", "password": "second"},
                     {"expires": "soon"}):
            with self.subTest(body=body):
                status, _, raw = self.edit("carol", h, **body)
                self.assertEqual(status, 400, raw)
                self.assertIn(b"invalid expires", raw)
                self.assertEqual(self.stored(h), before)
        self.assertEqual(self.api("carol", "PUT", "/api/share/" + h, "not json")[0], 400)
        self.assertEqual(self.edit("carol", "nosuchhash", expires="")[0], 404)
        self.assertEqual(self.edit("carol", "", expires="")[0], 400)
        self.assertEqual(self.stored(h), before)


if __name__ == "__main__":
    unittest.main()
