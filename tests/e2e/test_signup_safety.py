"""What a stranger gets by signing up, and what an administrator gets by creating an account:
home folders of their own, never the whole root and never somebody else's folder, and names
that cannot pass for another account's. Against the real server and the real command line."""

import json
import os
import unittest

from test_auth import AuthTestCase
from test_hardening import request_from

ROOT_REFUSAL = (b"403 Forbidden: sign-up is disabled: new accounts would get the whole server "
                b"root\n")


class SignupSafetyTest(AuthTestCase):
    """Quick setup's records (default scope "."), with sign-up turned on."""

    def setUp(self):
        super().setUp()
        with open(self.path("admin-secret.txt"), "w") as f:
            f.write("ADMIN ONLY")

    def open_signup(self, create_user_dir=True, scope=None):
        defaults = self.config("settings")["defaults"]
        if scope is not None:
            defaults["scope"] = scope
        self.change_settings(signup=True, createUserDir=create_user_dir, defaults=defaults)

    def signup(self, server, name, password="pw-1234", source="127.0.0.1"):
        return request_from(source, server, "POST", "/api/signup",
                            body=json.dumps({"username": name, "password": password}))

    def token(self, server, name, password="pw-1234"):
        status, _, body = self.login(server, {"username": name, "password": password})
        self.assertEqual(status, 200, body)
        return body.decode()

    def get(self, server, token, path):
        return server.request("GET", path, headers={"X-Auth": token})

    def listing(self, server, token):
        status, _, raw = self.get(server, token, "/api/resources/")
        self.assertEqual(status, 200, raw)
        return sorted(item["name"] for item in json.loads(raw)["items"])

    def upload(self, server, token, path, content):
        status, _, raw = server.request("POST", "/api/resources" + path, body=content,
                                        headers={"X-Auth": token})
        self.assertEqual(status, 200, raw)

    def test_signup_with_home_folders_gets_its_own_folder_not_the_root(self):
        self.assertEqual(self.config("settings")["defaults"]["scope"], ".")
        self.open_signup()
        server = self.serve()
        self.assertEqual(self.signup(server, "mallory")[0], 200)
        token = self.token(server, "mallory")
        self.assertEqual(self.listing(server, token), [])
        self.assertEqual(self.get(server, token, "/api/raw/admin-secret.txt")[0], 404)
        self.assertEqual(self.get(server, token, "/api/resources/admin-secret.txt")[0], 404)
        server.stop()
        self.assertEqual(self.user("mallory")["scope"], "/users/mallory")
        self.assertTrue(os.path.isdir(self.path("users", "mallory")))

    def test_signup_is_refused_while_new_accounts_would_get_the_root(self):
        for i, scope in enumerate(["", ".", "/", " / ", "a/..", "/../.."]):
            with self.subTest(scope=scope):
                self.open_signup(create_user_dir=False, scope=scope)
                server = self.serve()
                status, _, body = self.signup(server, "stranger%d" % i)
                self.assertEqual((status, body), (403, ROOT_REFUSAL))
                server.stop()
                self.assertIsNone(self.user("stranger%d" % i))
        # A default scope below the root is the administrator's choice; home folders turn any
        # default into a folder of the account's own.
        self.open_signup(create_user_dir=False, scope="/guests")
        server = self.serve()
        self.assertEqual(self.signup(server, "guest")[0], 200)
        server.stop()
        self.assertEqual(self.user("guest")["scope"], "/guests")
        self.open_signup(create_user_dir=True, scope="/")
        server = self.serve()
        self.assertEqual(self.signup(server, "homed")[0], 200)
        server.stop()
        self.assertEqual(self.user("homed")["scope"], "/users/homed")

    def test_names_that_clean_alike_get_folders_of_their_own(self):
        # A folder left behind by a removed account, with its files.
        os.makedirs(self.path("users", "eve"))
        with open(self.path("users", "eve", "old.txt"), "w") as f:
            f.write("EVE'S OLD FILE")
        self.open_signup()
        server = self.serve()
        self.assertEqual(self.signup(server, "john-doe")[0], 200)
        first = self.token(server, "john-doe")
        self.upload(server, first, "/diary.txt", b"JOHN-DOE'S DIARY")
        names = ["john doe", "john--doe", ". .", ".../...", "eve"]
        for i, name in enumerate(names):
            self.assertEqual(self.signup(server, name, source="127.0.2.%d" % i)[0], 200, name)
        for name in names:
            with self.subTest(name=name):
                token = self.token(server, name)
                self.assertEqual(self.listing(server, token), [])
                self.assertEqual(self.get(server, token, "/api/raw/diary.txt")[0], 404)
                self.assertEqual(self.get(server, token, "/api/raw/old.txt")[0], 404)
        server.stop()
        scopes = [self.user(n)["scope"] for n in ["john-doe"] + names]
        self.assertEqual(len(set(scopes)), len(scopes), scopes)
        self.assertEqual(scopes[:3], ["/users/john-doe", "/users/john-doe-2", "/users/john-doe-3"])
        self.assertEqual(self.user("eve")["scope"], "/users/eve-2")
        for scope in scopes:
            self.assertNotEqual(scope, "/")

    def test_look_alike_names_are_refused(self):
        self.open_signup()
        self.add_user(3, "alice", "alice-pw")
        server = self.serve()
        admin = self.token(server, "admin", "admin-pw")
        cases = [
            ("ADMIN", b"too much like the name of an existing account"),
            ("Alice", b"too much like the name of an existing account"),
            ("\uff41\uff44\uff4d\uff49\uff4e", b"too much like the name of an existing account"),
            ("alice ", b"white space at the start or the end"),
            (" alice", b"white space at the start or the end"),
            ("admin\x00x", b"control or invisible characters"),
            ("ad\u200bmin", b"control or invisible characters"),
            ("ad\nmin", b"control or invisible characters"),
            ("a" * 65, b"longer than 64 characters"),
            ("a" * 100000, b"longer than 64 characters"),
        ]
        for i, (name, why) in enumerate(cases):
            with self.subTest(name=name[:20]):
                # Each sign-up from an address of its own: they are counted per address.
                status, _, body = self.signup(server, name, source="127.0.1.%d" % (i + 1))
                self.assertEqual(status, 400, body)
                self.assertIn(why, body)
                record = {"what": "user", "which": [], "data": {
                    "username": name, "password": "pw", "scope": "/x", "perm": {}}}
                status, _, body = server.request("POST", "/api/users", body=json.dumps(record),
                                                 headers={"X-Auth": admin})
                self.assertEqual(status, 400, body)
                self.assertIn(why, body)
        # A rename to a look-alike is refused too; the admin keeps its name.
        status, _, raw = server.request("GET", "/api/users/3", headers={"X-Auth": admin})
        alice = json.loads(raw)
        alice["username"] = "ADMIN"
        status, _, body = server.request(
            "PUT", "/api/users/3", headers={"X-Auth": admin},
            body=json.dumps({"what": "user", "which": ["username"], "data": alice}))
        self.assertEqual(status, 400, body)
        # The name is stored composed, so its decomposed twin is the same name.
        self.assertEqual(self.signup(server, "Zoe\u0308")[0], 200)
        self.assertEqual(self.signup(server, "Zo\u00eb", source="127.0.1.99")[0], 409)
        server.stop()
        names = [self.user(n) for n in ("ADMIN", "Alice", "alice ", "admin\x00x", "Zoe\u0308")]
        self.assertEqual(names, [None] * 5)
        self.assertEqual(self.user("Zo\u00eb")["scope"], "/users/Zo-")
        self.assertEqual(self.user("alice")["username"], "alice")

    def test_accounts_stored_before_keep_working(self):
        # Names stored before they were checked still sign in and can still be updated.
        self.add_user(3, "old name ", "old-pw")
        server = self.serve()
        token = self.token(server, "old name ", "old-pw")
        admin = self.token(server, "admin", "admin-pw")
        status, _, raw = server.request("GET", "/api/users/3", headers={"X-Auth": admin})
        record = json.loads(raw)
        record["locale"] = "de"
        status, _, body = server.request(
            "PUT", "/api/users/3", headers={"X-Auth": admin},
            body=json.dumps({"what": "user", "which": [], "data": record}))
        self.assertEqual(status, 200, body)
        self.assertEqual(self.get(server, token, "/api/renew")[0], 200)
        server.stop()
        self.assertEqual(self.user("old name ")["locale"], "de")

    def test_signups_are_limited_per_address(self):
        self.open_signup()
        server = self.serve()
        for i in range(5):
            self.assertEqual(self.signup(server, "burst%d" % i)[0], 200)
        status, headers, _ = self.signup(server, "burst5")
        self.assertEqual(status, 429)
        self.assertGreaterEqual(int(headers["retry-after"]), 60)
        # Another address is not held back.
        self.assertEqual(self.signup(server, "burst6", source="127.0.0.2")[0], 200)
        server.stop()
        self.assertIsNone(self.user("burst5"))
        self.assertIsNotNone(self.user("burst6"))


class AdminCreatedAccountsTest(AuthTestCase):
    def setUp(self):
        super().setUp()
        self.change_settings(createUserDir=True)

    def create(self, server, token, name, scope):
        record = {"what": "user", "which": [], "data": {
            "username": name, "password": "pw", "scope": scope, "perm": {"download": True}}}
        return server.request("POST", "/api/users", body=json.dumps(record),
                              headers={"X-Auth": token})

    def test_users_api_gives_the_default_scope_a_home_folder_and_keeps_a_chosen_one(self):
        os.makedirs(self.path("users", "dora"))
        server = self.serve()
        status, _, token = self.login(server, {"username": "admin", "password": "admin-pw"})
        self.assertEqual(status, 200)
        token = token.decode()
        for name, scope in [("carl", "."), ("dora", ""), ("ed", "/shared")]:
            status, _, body = self.create(server, token, name, scope)
            self.assertEqual(status, 201, body)
        server.stop()
        self.assertEqual(self.user("carl")["scope"], "/users/carl")
        self.assertEqual(self.user("dora")["scope"], "/users/dora-2")
        self.assertEqual(self.user("ed")["scope"], "/shared")

    def test_an_account_the_store_refuses_leaves_no_home_folder_behind(self):
        server = self.serve()
        status, _, token = self.login(server, {"username": "admin", "password": "admin-pw"})
        self.assertEqual(status, 200)
        record = {"what": "user", "which": [], "data": {
            "username": "hal", "password": "pw", "scope": ".", "perm": {"download": True},
            "rules": [{"regex": True, "allow": False, "regexp": {"raw": "("}}]}}
        status, _, body = server.request("POST", "/api/users", body=json.dumps(record),
                                         headers={"X-Auth": token.decode()})
        self.assertEqual(status, 400, body)
        server.stop()
        self.assertIsNone(self.user("hal"))
        self.assertFalse(os.path.exists(self.path("users", "hal")))

    def test_command_line_gives_the_default_scope_a_home_folder_and_keeps_a_chosen_one(self):
        os.makedirs(self.path("users", "fay"))
        for args in (["fay", "pw"], ["gus", "pw", "--scope", "/team"], ["bob2", "pw"]):
            out = self.run_cmd("users", "add", *args)
            self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.user("fay")["scope"], "/users/fay-2")
        self.assertEqual(self.user("gus")["scope"], "/team")
        self.assertEqual(self.user("bob2")["scope"], "/users/bob2")
        for args in (["users", "add", "BOB", "pw"], ["users", "add", "carla ", "pw"],
                     ["users", "add", "x" * 65, "pw"], ["users", "update", "bob2", "-u", "Bob"]):
            out = self.run_cmd(*args)
            self.assertEqual(out.returncode, 1, (args, out.stdout))
            self.assertIn("invalid username", out.stderr)
        self.assertIsNone(self.user("BOB"))
        self.assertIsNone(self.user("Bob"))
        self.assertIsNotNone(self.user("bob2"))


if __name__ == "__main__":
    unittest.main()
