"""The users and settings endpoints over HTTP against a real database: what an administrator
may do, what a user may do to their own account and nothing more, and that no answer ever
carries a password or its hash."""

import gzip
import json
import os
import re
import sqlite3
import unittest

from harness import DirvaneTestCase

# Anything that looks like a bcrypt hash.
HASH = re.compile(rb"\$2[aby]\$")


class UsersApiTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        self.root = self.path("srv")
        os.mkdir(self.root)
        self.hash = self.hash_password("secret")
        # Its accounts have short passwords; the minimum length has tests of its own.
        self.server = self.start("--password", self.hash, "--root", self.root,
                                 "--minimum-password-length", "0")
        self.add_user(2, "bob", self.hash, perm=("create", "modify"), scope="/bob")
        self.add_user(3, "carol", self.hash, perm=("download",), scope="/carol")
        self.tokens = {name: self.login(name, "secret") for name in ("admin", "bob", "carol")}

    # --- helpers

    def login(self, name, password):
        status, _, body = self.server.request(
            "POST", "/api/login", body=json.dumps({"username": name, "password": password}))
        self.assertEqual(status, 200, body)
        return body.decode()

    def login_status(self, name, password):
        return self.server.request(
            "POST", "/api/login", body=json.dumps({"username": name, "password": password}))[0]

    def api(self, user, method, path, body=None):
        """One request as `user`; whatever it answers must hold no password hash."""
        headers = {"X-Auth": self.tokens[user]} if user else {}
        if body is not None and not isinstance(body, (str, bytes)):
            body = json.dumps(body)
        status, resp_headers, raw = self.server.request(method, path, body=body, headers=headers)
        self.assertIsNone(HASH.search(raw), raw)
        self.assertNotIn(self.hash.encode(), raw)
        return status, resp_headers, raw

    def sql(self, query, args=()):
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            rows = conn.execute(query, args).fetchall()
        conn.close()
        return rows

    def stored(self, uid):
        rows = self.sql("SELECT value FROM User WHERE id=?", (uid,))
        return json.loads(rows[0][0]) if rows else None

    def stored_ids(self):
        return [r[0] for r in self.sql("SELECT id FROM User ORDER BY id")]

    def record(self, uid, **changes):
        """The stored record of `uid` as a client would send it back."""
        value = self.stored(uid)
        value["password"] = ""
        value.update(changes)
        return value

    def assert_logged(self, line):
        self.assertIsNotNone(self.server.wait_for(line), self.server.log())

    # --- listing and reading

    def test_list_is_for_administrators_in_id_order_without_passwords(self):
        self.add_user(9, "zed", self.hash)
        self.add_user(5, "amy", self.hash)
        status, headers, raw = self.api("admin", "GET", "/api/users")
        self.assertEqual(status, 200, raw)
        self.assertTrue(headers["content-type"].startswith("application/json"))
        users = json.loads(raw)
        self.assertEqual([u["id"] for u in users], [1, 2, 3, 5, 9])
        self.assertEqual({u["password"] for u in users}, {""})
        self.assertEqual(users[1]["scope"], "/bob")
        for user in ("bob", "carol", None):
            with self.subTest(user=user):
                self.assertEqual(self.api(user, "GET", "/api/users")[0], 403 if user else 401)

    def users_list(self, encoding=None):
        headers = {"X-Auth": self.tokens["admin"]}
        if encoding:
            headers["Accept-Encoding"] = encoding
        status, resp_headers, raw = self.server.request("GET", "/api/users", headers=headers)
        self.assertEqual(status, 200, raw)
        if resp_headers.get("content-encoding") == "gzip":
            raw = gzip.decompress(raw)
        self.assertIsNone(HASH.search(raw), raw)
        return resp_headers, [u["username"] for u in json.loads(raw)]

    def test_list_follows_every_change_and_is_compressed_for_those_who_accept_it(self):
        for uid in range(10, 40):
            self.add_user(uid, "user%d" % uid, self.hash)
        plain_headers, plain = self.users_list()
        self.assertNotIn("content-encoding", plain_headers)
        for encoding, compressed in [("gzip", True), ("deflate, gzip;q=0.5", True),
                                     ("GZIP", True), ("gzip;q=0", False), ("br", False),
                                     ("*", True)]:
            with self.subTest(encoding=encoding):
                headers, names = self.users_list(encoding)
                self.assertEqual(headers.get("content-encoding") == "gzip", compressed, headers)
                self.assertEqual(headers.get("vary"), "Accept-Encoding")
                self.assertEqual(names, plain)

        # An edit behind the server's back is seen by the very next request, ...
        self.sql("UPDATE User SET username='renamed', value=json_set(value, '$.username', "
                 "'renamed') WHERE id=10")
        self.assertIn("renamed", self.users_list("gzip")[1])
        self.assertIn("renamed", self.users_list()[1])
        self.sql("DELETE FROM User WHERE id=11")
        self.assertNotIn("user11", self.users_list()[1])

        # ... and a change through the API, seen at once.
        status, _, raw = self.api("admin", "DELETE", "/api/users/12")
        self.assertEqual(status, 200, raw)
        self.assertNotIn("user12", self.users_list("gzip")[1])
        self.assertNotIn("user12", self.users_list()[1])

    def test_get_one(self):
        cases = [
            # caller, id, status, scope shown
            ("carol", "3", 200, ""),
            ("admin", "3", 200, "/carol"),
            ("bob", "3", 403, None),
            ("carol", "1", 403, None),
            ("admin", "77", 404, None),
            ("admin", "18446744073709551616", 500, None),
            ("carol", "18446744073709551616", 500, None),
        ]
        for caller, uid, want, scope in cases:
            with self.subTest(caller=caller, uid=uid):
                status, _, raw = self.api(caller, "GET", "/api/users/" + uid)
                self.assertEqual(status, want, raw)
                if want == 200:
                    user = json.loads(raw)
                    self.assertEqual((user["id"], user["password"], user["scope"]),
                                     (int(uid), "", scope))
        self.assert_logged("/api/users/77: 404 127.0.0.1 the resource does not exist")
        self.assert_logged("value out of range")
        self.assertEqual(self.api(None, "GET", "/api/users/3")[0], 401)

    # --- creating

    def new_user(self, name, password="pw-" + "x", **fields):
        data = {"username": name, "password": password, "scope": "/" + name,
                "locale": "en", "viewMode": "list", "perm": {"download": True}}
        data.update(fields)
        return {"what": "user", "which": [], "data": data}

    def test_create_refusals_store_nothing(self):
        body = self.new_user("dave")
        cases = [
            ("not an administrator", "bob", body, 403),
            ("no body", "admin", None, 400),
            ("not JSON", "admin", "{nope", 400),
            ("wrong kind", "admin", dict(body, what="share"), 400),
            ("which given", "admin", dict(body, which=["all"]), 400),
            ("no data", "admin", {"what": "user", "which": []}, 400),
            ("null data", "admin", {"what": "user", "which": [], "data": None}, 400),
            ("data not a record", "admin", {"what": "user", "data": [1]}, 400),
            ("empty password", "admin", self.new_user("dave", password=""), 400),
            ("name taken", "admin", self.new_user("bob"), 409),
            ("invalid name", "admin", self.new_user(""), 400),
        ]
        for name, who, payload, want in cases:
            with self.subTest(name):
                status, _, raw = self.api(who, "POST", "/api/users", payload)
                self.assertEqual(status, want, raw)
        self.assert_logged("/api/users: 400 127.0.0.1 empty request")
        self.assert_logged("/api/users: 400 127.0.0.1 invalid data type")
        self.assert_logged("/api/users: 400 127.0.0.1 password is empty")
        self.assert_logged("/api/users: 409 127.0.0.1 the resource already exists")
        self.assertEqual(self.stored_ids(), [1, 2, 3])
        self.assertEqual(self.stored(2)["username"], "bob")

    def test_create_makes_a_new_account_whatever_id_the_body_names(self):
        bob_before = self.stored(2)
        cases = [("no id", None), ("someone else's id", 2), ("the admin's id", 1),
                 ("a free id", 40)]
        for i, (name, uid) in enumerate(cases):
            with self.subTest(name):
                body = self.new_user("new%d" % i, password="pw%d" % i)
                if uid is not None:
                    body["data"]["id"] = uid
                status, headers, raw = self.api("admin", "POST", "/api/users", body)
                self.assertEqual(status, 201, raw)
                new_id = self.sql("SELECT id FROM User WHERE username=?", ("new%d" % i,))[0][0]
                self.assertNotIn(new_id, (1, 2, 3))
                self.assertEqual(headers["location"], "/settings/users/%d" % new_id)
                stored = self.stored(new_id)
                self.assertTrue(stored["password"].startswith("$2"), stored)
                self.assertEqual(self.login_status("new%d" % i, "pw%d" % i), 200)
                self.assert_logged("user: new%d, home dir: [/new%d]." % (i, i))
        self.assertEqual(self.stored(2), bob_before)
        self.assertEqual(self.login_status("admin", "secret"), 200)
        self.assertEqual(self.login_status("bob", "secret"), 200)

    # --- changing

    def put(self, who, uid, which, data):
        return self.api(who, "PUT", "/api/users/%d" % uid,
                        {"what": "user", "which": which, "data": data})

    def test_self_edit_changes_only_what_a_user_may(self):
        status, _, raw = self.put("bob", 2, ["locale"], self.record(2, locale="fr", scope="/"))
        self.assertEqual(status, 200, raw)
        self.assertEqual(self.stored(2)["locale"], "fr")
        self.assertEqual(self.stored(2)["scope"], "/bob")

        before = self.stored(2)
        grab = self.record(2, username="root", scope="/", lockPassword=True, commands=["sh"],
                           rules=[], perm={k: True for k in self.PERMS})
        grab["rules"] = [{"regex": False, "allow": True, "path": "/", "regexp": None}]
        refused = [["scope"], ["perm"], ["username"], ["lockPassword"], ["commands"],
                   ["rules"], ["PERM"], ["sCOPE"], ["Perm"], ["pERM"], ["LOCKPASSWORD"],
                   ["locale", "perm"], [], ["all"]]
        for which in refused:
            with self.subTest(which=which):
                status, _, raw = self.put("bob", 2, which, grab)
                self.assertEqual(status, 403, raw)
        self.assertEqual(self.stored(2), before)
        self.assertEqual(self.login_status("bob", "secret"), 200)

        # Another user's account stays out of reach altogether.
        self.assertEqual(self.put("carol", 2, ["locale"], self.record(2, locale="de"))[0], 403)
        self.assertEqual(self.stored(2)["locale"], "fr")

    def test_password_change(self):
        status, _, raw = self.put("bob", 2, ["password"], self.record(2, password="new-pw"))
        self.assertEqual(status, 200, raw)
        self.assertTrue(self.stored(2)["password"].startswith("$2"))
        self.assertEqual(self.login_status("bob", "new-pw"), 200)
        self.assertEqual(self.login_status("bob", "secret"), 403)

        self.sql("UPDATE User SET value=json_set(value, '$.lockPassword', json('true')) "
                 "WHERE id=3")
        before = self.stored(3)
        status, _, raw = self.put("carol", 3, ["password"], self.record(3, password="mine"))
        self.assertEqual(status, 403, raw)
        self.assertEqual(self.stored(3), before)
        # A locked password is still the administrator's to change.
        status, _, raw = self.put("admin", 3, ["password"], self.record(3, password="given"))
        self.assertEqual(status, 200, raw)
        self.assertEqual(self.login_status("carol", "given"), 200)

    def test_change_refusals(self):
        before = self.stored(2)
        cases = [
            ("no body", "bob", 2, None, 400),
            ("wrong kind", "bob", 2, {"what": "users", "which": ["locale"],
                                      "data": self.record(2)}, 400),
            ("no data", "bob", 2, {"what": "user", "which": ["locale"]}, 400),
            ("null data", "admin", 2, {"what": "user", "which": ["locale"], "data": None}, 400),
            ("id differs", "bob", 2, {"what": "user", "which": ["locale"],
                                      "data": self.record(3, locale="de")}, 400),
            ("no such field", "bob", 2, {"what": "user", "which": ["nosuchfield"],
                                         "data": self.record(2, locale="de")}, 500),
        ]
        for name, who, uid, body, want in cases:
            with self.subTest(name):
                status, _, raw = self.api(who, "PUT", "/api/users/%d" % uid, body)
                self.assertEqual(status, want, raw)
        self.assert_logged("/api/users/2: 500 127.0.0.1 invalid field: Nosuchfield")
        self.assertEqual(self.stored(2), before)

    def test_administrator_changes(self):
        # Field by field, admin-only fields included.
        perm = dict(self.stored(3)["perm"], share=True)
        status, _, raw = self.put("admin", 3, ["perm", "viewMode"],
                                  self.record(3, perm=perm, viewMode="list", locale="xx"))
        self.assertEqual(status, 200, raw)
        carol = self.stored(3)
        self.assertTrue(carol["perm"]["share"])
        self.assertEqual((carol["viewMode"], carol["locale"]), ("list", self.stored(2)["locale"]))

        # The whole record with an empty password keeps the stored hash.
        hash_before = self.stored(3)["password"]
        for which in ([], ["all"]):
            with self.subTest(which=which):
                status, _, raw = self.put("admin", 3, which,
                                          self.record(3, locale="de", scope="/elsewhere"))
                self.assertEqual(status, 200, raw)
                self.assertEqual(self.stored(3)["locale"], "de")
                self.assertEqual(self.stored(3)["scope"], "/elsewhere")
                self.assertEqual(self.stored(3)["password"], hash_before)
        self.assertEqual(self.login_status("carol", "secret"), 200)

    # --- deleting

    def test_delete(self):
        cases = [
            ("the first user", "admin", 1, 403),
            ("someone else", "bob", 3, 403),
            ("the first user as a user", "bob", 1, 403),
            ("no such user", "admin", 50, 500),
        ]
        for name, who, uid, want in cases:
            with self.subTest(name):
                status, _, raw = self.api(who, "DELETE", "/api/users/%d" % uid)
                self.assertEqual(status, want, raw)
        self.assert_logged("user with id 1 can't be deleted")
        self.assertEqual(self.stored_ids(), [1, 2, 3])

        status, _, raw = self.api("carol", "DELETE", "/api/users/3")
        self.assertEqual((status, raw), (200, b"200 OK\n"))
        self.assertEqual(self.stored_ids(), [1, 2])
        # The token of a deleted account is worth nothing.
        self.assertEqual(self.api("carol", "GET", "/api/users/3")[0], 401)
        status, _, raw = self.api("admin", "DELETE", "/api/users/2")
        self.assertEqual(status, 200, raw)
        self.assertEqual(self.stored_ids(), [1])

    # --- settings

    def stored_settings(self):
        return json.loads(self.sql("SELECT value FROM config WHERE key='settings'")[0][0])

    def test_settings_round_trip(self):
        for who in ("bob", "carol"):
            self.assertEqual(self.api(who, "GET", "/api/settings")[0], 403)
            self.assertEqual(self.api(who, "PUT", "/api/settings", {"signup": True})[0], 403)
        before = self.stored_settings()

        status, _, raw = self.api("admin", "GET", "/api/settings")
        self.assertEqual(status, 200, raw)
        shown = json.loads(raw)
        self.assertEqual(sorted(shown), sorted(["signup", "createUserDir", "userHomeBasePath",
                                                "defaults", "rules", "branding", "shell",
                                                "commands", "trustedProxies", "allowedHosts",
                                                "maxSharesPerUser", "minimumPasswordLength",
                                                "allowLinksInRoot", "exec", "trash", "versions",
                                                "extract", "tus", "webdav"]))
        self.assertEqual((shown["trustedProxies"], shown["allowedHosts"],
                          shown["maxSharesPerUser"]), ([], [], 1000))

        shown.update(signup=True, shell=["bash", "-c"], userHomeBasePath="/homes")
        shown["branding"]["name"] = "Vane"
        shown["rules"] = [{"regex": False, "allow": False, "path": "/secret", "regexp": None}]
        shown["defaults"]["locale"] = ""
        del shown["commands"]
        status, _, raw = self.api("admin", "PUT", "/api/settings", shown)
        self.assertEqual(status, 200, raw)

        status, _, raw = self.api("admin", "GET", "/api/settings")
        again = json.loads(raw)
        self.assertTrue(again["signup"])
        self.assertEqual(again["shell"], ["bash", "-c"])
        self.assertEqual(again["userHomeBasePath"], "/homes")
        self.assertEqual(again["branding"]["name"], "Vane")
        self.assertEqual(again["rules"][0]["path"], "/secret")
        self.assertEqual(again["defaults"]["locale"], "en")
        events = ("save", "copy", "rename", "upload", "delete")
        self.assertEqual(again["commands"],
                         {"%s_%s" % (w, e): [] for w in ("before", "after") for e in events})
        stored = self.stored_settings()
        self.assertEqual((stored["key"], stored["authMethod"]),
                         (before["key"], before["authMethod"]))
        # The new global rule holds at once.
        os.mkdir(os.path.join(self.root, "secret"))
        self.assertEqual(self.api("admin", "GET", "/api/resources/secret/")[0], 403)

        # A member left out is emptied; a body that is no settings record changes nothing.
        status, _, raw = self.api("admin", "PUT", "/api/settings", {"signup": True})
        self.assertEqual(status, 200, raw)
        self.assertEqual(json.loads(self.api("admin", "GET", "/api/settings")[2])["shell"], [])
        before = self.stored_settings()
        for body in ("{nope", '{"signup": "yes"}', "[]"):
            with self.subTest(body=body):
                self.assertEqual(self.api("admin", "PUT", "/api/settings", body)[0], 400)
        self.assertEqual(self.stored_settings(), before)

    def test_signup_never_makes_an_administrator(self):
        def edit(settings):
            settings["signup"] = True
            settings["createUserDir"] = True
            settings["defaults"]["perm"] = {k: True for k in self.PERMS}
        self.server = self.edit_settings(self.server, edit)
        status, _, raw = self.server.request(
            "POST", "/api/signup", body=json.dumps({"username": "mallory", "password": "pw"}))
        self.assertEqual(status, 200, raw)
        uid = self.sql("SELECT id FROM User WHERE username='mallory'")[0][0]
        perm = self.stored(uid)["perm"]
        self.assertFalse(perm["admin"])
        self.assertTrue(perm["share"])
        self.tokens["mallory"] = self.login("mallory", "pw")
        self.assertEqual(self.api("mallory", "GET", "/api/users")[0], 403)


if __name__ == "__main__":
    unittest.main()
