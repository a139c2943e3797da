"""Share links over HTTP with a real database and tree: creating, listing and deleting them
behind the share permission, and using them without an account, password links included,
inside the shared item only and under the owner's rules and rights."""

import io
import json
import os
import sqlite3
import subprocess
import tarfile
import tempfile
import time
import unittest
import urllib.parse

from harness import DirvaneTestCase

OWNER_RULES = [
    {"regex": False, "allow": False, "path": "/docs/secret.txt", "regexp": None},
    {"regex": False, "allow": False, "path": "/docs/hidden", "regexp": None},
]


class ShareTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        self.root = self.path("srv")
        files = {
            "docs/a.txt": b"alpha", "docs/b.txt": b"bravo", "docs/sub/c.txt": b"charlie",
            "docs/secret.txt": b"SECRET-OWNER", "docs/hidden/h.txt": b"HIDDEN-DIR",
            "docs-private/p.txt": b"PRIVATE-NEIGHBOUR",
        }
        for rel, data in files.items():
            full = os.path.join(self.root, rel)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        self.hash = self.hash_password("secret")
        self.server = self.start("--password", self.hash, "--root", self.root)
        self.add_user(2, "carol", self.hash, perm=("share", "download"), rules=OWNER_RULES)
        self.add_user(3, "dave", self.hash, perm=("share",))
        self.add_user(4, "eve", self.hash, perm=("download",))
        self.tokens = {name: self.login(name) for name in ("admin", "carol", "dave", "eve")}

    # --- helpers

    def login(self, name):
        status, _, body = self.server.request(
            "POST", "/api/login", body=json.dumps({"username": name, "password": "secret"}))
        self.assertEqual(status, 200, body)
        return body.decode()

    def api(self, user, method, path, body=None):
        headers = {"X-Auth": self.tokens[user]} if user else {}
        return self.server.request(method, path, body=body, headers=headers)

    def create(self, user, path, **body):
        status, headers, raw = self.api(user, "POST", "/api/share" + path, json.dumps(body))
        self.assertEqual(status, 200, raw)
        self.assertTrue(headers["content-type"].startswith("application/json"))
        return json.loads(raw)

    def public(self, kind, rest, headers=None):
        return self.server.request("GET", "/api/public/%s/%s" % (kind, rest), headers=headers)

    def sql(self, query, args=()):
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            rows = conn.execute(query, args).fetchall()
        conn.close()
        return rows

    def set_perm(self, uid, **perm):
        value = json.loads(self.sql("SELECT value FROM User WHERE id=?", (uid,))[0][0])
        value["perm"].update(perm)
        self.sql("UPDATE User SET value=? WHERE id=?", (json.dumps(value), uid))

    # --- managing links

    def test_create_gives_hash_token_and_expiry_but_never_the_password_hash(self):
        plain = self.create("carol", "/docs/")
        self.assertEqual(len(plain["hash"]), 8)
        self.assertRegex(plain["hash"], r"^[A-Za-z0-9_-]{8}$")
        self.assertEqual((plain["path"], plain["userID"], plain["expire"]), ("/docs/", 2, 0))
        self.assertNotIn("token", plain)
        self.assertNotIn("password_hash", plain)

        before = int(time.time())
        # A password with a space, which no hash or token can hold by chance.
        guarded = self.create("carol", "/docs/", password="open sesame", expires="2",
                              unit="minutes")
        self.assertEqual(len(guarded["token"]), 128)
        self.assertRegex(guarded["token"], r"^[A-Za-z0-9_-]+$")
        self.assertNotIn("password_hash", guarded)
        self.assertNotIn("open sesame", json.dumps(guarded))
        self.assertTrue(before + 120 <= guarded["expire"] <= int(time.time()) + 120)
        self.assertNotEqual(plain["hash"], guarded["hash"])
        for unit in ("hours", "", "fortnights"):
            got = self.create("carol", "/docs/", expires="2", unit=unit)["expire"]
            self.assertTrue(before + 7200 <= got <= int(time.time()) + 7200, unit)
        got = self.create("carol", "/docs/", expires="1", unit="days")["expire"]
        self.assertTrue(before + 86400 <= got <= int(time.time()) + 86400)

        # The hash is stored, the password never.
        stored = json.loads(self.sql("SELECT value FROM Link WHERE hash=?",
                                     (guarded["hash"],))[0][0])
        self.assertTrue(stored["password_hash"].startswith("$2"))

        for body in (b"", b"not json", b"[1,"):
            status, _, _ = self.api("carol", "POST", "/api/share/docs/", body)
            self.assertEqual(status, 400, body)
        for expires in ("0", "-5", "abc", "1.5", " 1", "99999999999999999999",
                        "9223372036854775807"):
            status, _, raw = self.api("carol", "POST", "/api/share/docs/",
                                      json.dumps({"expires": expires, "unit": "seconds"}))
            self.assertEqual(status, 400, (expires, raw))
        status, _, _ = self.api("carol", "POST", "/api/share/docs/",
                                json.dumps({"password": "x" * 73}))
        self.assertEqual(status, 500)
        self.assertIsNotNone(self.server.wait_for("failed to hash password", 5), self.server.log())
        self.assertEqual(len(self.sql("SELECT hash FROM Link")), 6)

    def test_guard_needs_a_token_and_the_share_permission(self):
        for method, path, body in (("GET", "/api/shares", None), ("GET", "/api/share/docs/", None),
                                   ("POST", "/api/share/docs/", "{}"),
                                   ("DELETE", "/api/share/abcdefgh", None)):
            self.assertEqual(self.api(None, method, path, body)[0], 401, path)
            self.assertEqual(self.api("eve", method, path, body)[0], 403, path)
        self.assertEqual(self.sql("SELECT hash FROM Link"), [])

    def test_lists_by_owner_then_expiry_and_lookup_by_path(self):
        c_late = self.create("carol", "/docs/", expires="3", unit="days")
        c_never = self.create("carol", "/docs/a.txt")
        c_soon = self.create("carol", "/docs/", expires="1", unit="hours")
        d_link = self.create("dave", "/docs/")
        a_link = self.create("admin", "/docs/")

        def listing(user):
            status, _, raw = self.api(user, "GET", "/api/shares")
            self.assertEqual(status, 200, raw)
            self.assertNotIn(b"password_hash", raw)
            return [l["hash"] for l in json.loads(raw)]

        self.assertEqual(listing("carol"), [c_never["hash"], c_soon["hash"], c_late["hash"]])
        self.assertEqual(listing("dave"), [d_link["hash"]])
        self.assertEqual(listing("admin"), [a_link["hash"], c_never["hash"], c_soon["hash"],
                                            c_late["hash"], d_link["hash"]])

        status, _, raw = self.api("carol", "GET", "/api/share/docs/")
        self.assertEqual(status, 200)
        self.assertEqual(sorted(l["hash"] for l in json.loads(raw)),
                         sorted([c_late["hash"], c_soon["hash"]]))
        # An administrator sees only their own links of a path.
        status, _, raw = self.api("admin", "GET", "/api/share/docs/")
        self.assertEqual([l["hash"] for l in json.loads(raw)], [a_link["hash"]])
        status, _, raw = self.api("carol", "GET", "/api/share/nothing")
        self.assertEqual((status, json.loads(raw)), (200, []))

    def test_delete(self):
        mine = self.create("carol", "/docs/")["hash"]
        other = self.create("carol", "/docs/b.txt")["hash"]
        self.assertEqual(self.api("carol", "DELETE", "/api/share/")[0], 400)
        self.assertEqual(self.api("carol", "DELETE", "/api/share")[0], 400)
        self.assertEqual(self.api("dave", "DELETE", "/api/share/" + mine)[0], 403)
        self.assertEqual(self.public("share", mine)[0], 200)
        self.assertEqual(self.api("carol", "DELETE", "/api/share/nothing1")[0], 200)
        self.assertEqual(self.api("carol", "DELETE", "/api/share/" + mine + "/")[0], 200)
        self.assertEqual(self.public("share", mine)[0], 404)
        self.assertEqual(self.api("admin", "DELETE", "/api/share/" + other)[0], 200)
        self.assertEqual(self.public("share", other)[0], 404)
        self.assertEqual(self.sql("SELECT hash FROM Link"), [])

    # --- using links

    def test_password_link(self):
        password = "p w+%é"
        link = self.create("carol", "/docs/", password=password)
        h, token = link["hash"], link["token"]
        encoded = urllib.parse.quote(password, safe="")
        plus_form = urllib.parse.quote_plus(password)
        cases = [
            ({}, "", 401),
            ({"X-SHARE-PASSWORD": "wrong"}, "", 401),
            ({"X-SHARE-PASSWORD": "p w+%"}, "", 401),
            ({"X-SHARE-PASSWORD": "%zz"}, "", 401),
            ({"X-SHARE-PASSWORD": encoded}, "", 200),
            ({"X-SHARE-PASSWORD": plus_form}, "", 200),
            ({}, "?token=" + token, 200),
            ({}, "?token=" + token[:-1], 401),
            ({}, "?token=", 401),
            ({"X-SHARE-PASSWORD": encoded}, "?token=wrong", 200),
        ]
        for headers, query, want in cases:
            status, _, raw = self.public("share", h + query, headers)
            self.assertEqual(status, want, (headers, query))
            if want == 200:
                self.assertEqual(json.loads(raw)["token"], token)
            status, _, raw = self.public("dl", h + "/a.txt" + query, headers)
            self.assertEqual(status, want, (headers, query))
            if want == 200:
                self.assertEqual(raw, b"alpha")
        self.assertIsNotNone(self.server.wait_for("invalid URL escape", 5), self.server.log())

        # A link whose token was lost opens only with the password, never with an empty token;
        # a damaged stored hash opens with nothing and is logged.
        value = json.loads(self.sql("SELECT value FROM Link WHERE hash=?", (h,))[0][0])
        value["token"] = ""
        self.sql("UPDATE Link SET value=? WHERE hash=?", (json.dumps(value), h))
        self.assertEqual(self.public("share", h + "?token=")[0], 401)
        self.assertEqual(self.public("share", h, {"X-SHARE-PASSWORD": encoded})[0], 200)
        value["password_hash"] = "$2b$10$damaged"
        self.sql("UPDATE Link SET value=? WHERE hash=?", (json.dumps(value), h))
        self.assertEqual(self.public("share", h, {"X-SHARE-PASSWORD": encoded})[0], 401)
        self.assertIsNotNone(self.server.wait_for("damaged", 5), self.server.log())

    def test_directory_is_browsed_inside_the_shared_root_under_the_owners_rules(self):
        for path in ("/docs/", "/docs"):
            h = self.create("carol", path)["hash"]
            status, _, raw = self.public("share", h)
            self.assertEqual(status, 200, raw)
            info = json.loads(raw)
            self.assertNotIn("token", info)
            self.assertEqual([i["name"] for i in info["items"]], ["sub", "a.txt", "b.txt"])
            status, _, raw = self.public("share", h + "/sub")
            self.assertEqual([i["name"] for i in json.loads(raw)["items"]], ["c.txt"])
            status, _, raw = self.public("share", h + "/sub/c.txt")
            self.assertEqual((status, json.loads(raw)["name"]), (200, "c.txt"))
            self.assertEqual(self.public("dl", h + "/sub/c.txt")[2], b"charlie")

            # What the owner's rules hide stays hidden: by name, in a listing, in an archive.
            for rest in ("/secret.txt", "/hidden", "/hidden/h.txt", "/sub/../secret.txt"):
                self.assertEqual(self.public("share", h + rest)[0], 403, rest)
                self.assertEqual(self.public("dl", h + rest)[0], 403, rest)

            # No sub-path, selection or encoding reaches the neighbour /docs-private.
            for rest in ("/../docs-private/p.txt", "/%2e%2e/docs-private/p.txt",
                         "/..%2fdocs-private%2fp.txt", "/%2E%2E%2F%2E%2E%2Fdocs-private/p.txt",
                         "/sub/../../docs-private/p.txt", "/../../../etc/passwd",
                         "-private/p.txt", "/../docs-private", "?files=../docs-private/p.txt",
                         "?files=..%2Fdocs-private%2Fp.txt", "?files=%2e%2e/docs-private",
                         "?files=/../../docs-private,a.txt&algo=tar"):
                for kind in ("share", "dl"):
                    status, _, raw = self.public(kind, h + rest)
                    self.assertNotIn(b"PRIVATE-NEIGHBOUR", raw, (kind, rest))
                    self.assertNotIn(b"p.txt", raw, (kind, rest))
                    self.assertNotIn(b"root:", raw, (kind, rest))

    def test_archives_of_a_shared_directory_unpack_with_the_real_tools(self):
        h = self.create("carol", "/docs/")["hash"]
        for algo, unpack in (("zip", ["unzip", "-q"]), ("targz", ["tar", "-xzf"])):
            status, headers, raw = self.public("dl", h + "?algo=" + algo)
            self.assertEqual(status, 200, raw[:200])
            with tempfile.TemporaryDirectory() as out:
                archive = os.path.join(out, "share." + algo)
                with open(archive, "wb") as f:
                    f.write(raw)
                dest = os.path.join(out, "x")
                os.mkdir(dest)
                subprocess.run(unpack + [archive], cwd=dest, check=True)
                found = {}
                for base, _, names in os.walk(dest):
                    for name in names:
                        with open(os.path.join(base, name), "rb") as f:
                            found[os.path.relpath(os.path.join(base, name), dest)] = f.read()
            self.assertEqual(sorted(found.values()), [b"alpha", b"bravo", b"charlie"], algo)
            self.assertTrue(any(k.endswith("sub/c.txt") for k in found), found)
        # A selection inside the shared directory, and nothing hidden slips in by name.
        status, _, raw = self.public("dl", h + "?algo=tar&files=a.txt,secret.txt,hidden")
        self.assertEqual(status, 200)
        with tarfile.open(fileobj=io.BytesIO(raw)) as tar:
            names = tar.getnames()
        self.assertTrue(any(n.endswith("a.txt") for n in names), names)
        self.assertFalse(any("secret" in n or "hidden" in n for n in names), names)

    def test_shared_file_ignores_any_sub_path(self):
        h = self.create("carol", "/docs/a.txt")["hash"]
        for rest in ("", "/", "/whatever", "/../docs-private/p.txt", "/../../b.txt"):
            status, _, raw = self.public("share", h + rest)
            self.assertEqual((status, json.loads(raw)["name"]), (200, "a.txt"), rest)
            status, _, raw = self.public("dl", h + rest)
            self.assertEqual((status, raw), (200, b"alpha"), rest)
        hidden = self.create("carol", "/docs/secret.txt")["hash"]
        self.assertEqual(self.public("share", hidden)[0], 403)
        self.assertEqual(self.public("dl", hidden)[0], 403)
        self.assertEqual(self.public("share", "nosuchhh")[0], 404)
        self.assertEqual(self.public("share", "")[0], 404)

    def test_expired_link_answers_404_and_leaves_the_store(self):
        h = self.create("carol", "/docs/", expires="1", unit="seconds")["hash"]
        keep = self.create("carol", "/docs/")["hash"]
        deadline = time.time() + 2.2
        while time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.public("share", h)[0], 404)
        self.assertEqual(self.sql("SELECT hash FROM Link ORDER BY hash"), [(keep,)])
        for user, path in (("carol", "/api/shares"), ("carol", "/api/share/docs/")):
            raw = self.api(user, "GET", path)[2]
            self.assertEqual([l["hash"] for l in json.loads(raw)], [keep])

    def test_owner_rights_and_removal_decide_public_use(self):
        carols = self.create("carol", "/docs/")["hash"]
        daves = self.create("dave", "/docs/a.txt")["hash"]
        # Without the download right the owner's links describe but do not download.
        self.assertEqual(self.public("share", daves)[0], 200)
        self.assertEqual(self.public("dl", daves)[0], 403)
        self.set_perm(3, download=True)
        self.assertEqual(self.public("dl", daves)[2], b"alpha")
        # Without the share right the link is silent, and stored; with it back, it works.
        self.set_perm(2, share=False)
        self.assertEqual(self.public("share", carols)[0], 403)
        self.assertEqual(self.public("dl", carols + "/a.txt")[0], 403)
        self.assertEqual(len(self.sql("SELECT hash FROM Link WHERE hash=?", (carols,))), 1)
        self.set_perm(2, share=True)
        self.assertEqual(self.public("dl", carols + "/a.txt")[2], b"alpha")
        # A deleted owner's links answer 404.
        self.sql("DELETE FROM User WHERE id=2")
        self.assertEqual(self.public("share", carols)[0], 404)
        self.assertEqual(self.public("dl", carols + "/a.txt")[0], 404)


if __name__ == "__main__":
    unittest.main()
