"""The minimum length of account passwords, through every way a password is set: sign-up, the
users API (create and change), the users commands, quick setup and configuration import; off in
an installation upgraded from records that lack it. Characters are counted as code points."""

import json
import os
import re
import sqlite3
import signal
import subprocess
import threading
import unittest

from harness import BIN, Client, DirvaneTestCase, free_port, poll
from test_page import FIXTURE, page_settings

TWELVE = "\u00e9" * 12  # twelve characters, twenty-four bytes
ELEVEN = "\u00e9" * 11  # eleven characters, twenty-two bytes
TOO_SHORT = b"400 Bad Request: password is too short: it must have at least 12 characters\n"


class ApiTest(DirvaneTestCase):
    """A new installation made by quick setup."""

    def setUp(self):
        super().setUp()
        self.root = self.path("srv")
        os.mkdir(self.root)
        self.hash = self.hash_password("secret")
        self.server = self.start("--password", self.hash, "--root", self.root, "--assets",
                                 os.path.join(FIXTURE, "dist"))
        self.admin = self.login("admin", "secret")

    def login_status(self, name, password):
        return self.server.request(
            "POST", "/api/login", body=json.dumps({"username": name, "password": password}))

    def login(self, name, password):
        status, _, body = self.login_status(name, password)
        self.assertEqual(status, 200, body)
        return body.decode()

    def api(self, token, method, path, body=None):
        if body is not None and not isinstance(body, (str, bytes)):
            body = json.dumps(body)
        return self.server.request(method, path, body=body, headers={"X-Auth": token})

    def settings(self):
        status, _, raw = self.api(self.admin, "GET", "/api/settings")
        self.assertEqual(status, 200, raw)
        return json.loads(raw)

    def create(self, name, password, **data):
        return self.api(self.admin, "POST", "/api/users", {
            "what": "user", "which": [],
            "data": dict({"username": name, "password": password, "scope": "/" + name,
                          "perm": {}}, **data)})

    def change_password(self, token, uid, password):
        return self.api(token, "PUT", "/api/users/%d" % uid, {
            "what": "user", "which": ["password"], "data": {"id": uid, "password": password}})

    def stored_ids(self):
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            ids = [r[0] for r in conn.execute("SELECT id FROM User ORDER BY id")]
        conn.close()
        return ids

    def test_a_new_installation_asks_twelve_and_says_so_in_the_page(self):
        self.assertEqual(self.settings()["minimumPasswordLength"], 12)
        status, _, page = self.server.request("GET", "/")
        self.assertEqual(status, 200, page)
        self.assertEqual(page_settings(page)["MinimumPasswordLength"], "12")

    def test_creating_an_account_counts_characters_not_bytes(self):
        for password in ("short", ELEVEN, "abcdefghijk"):
            with self.subTest(password=password):
                status, _, body = self.create("bob", password)
                self.assertEqual((status, body), (400, TOO_SHORT))
        self.assertEqual(self.stored_ids(), [1])
        status, _, body = self.create("bob", TWELVE)
        self.assertEqual(status, 201, body)
        self.login("bob", TWELVE)

    def test_changing_a_password_through_the_api(self):
        self.assertEqual(self.create("bob", "bob-password-1", perm={"share": True})[0], 201)
        bob = self.login("bob", "bob-password-1")
        for token in (bob, self.admin):
            with self.subTest(by="bob" if token == bob else "admin"):
                status, _, body = self.change_password(token, 2, ELEVEN)
                self.assertEqual((status, body), (400, TOO_SHORT))
                self.assertEqual(self.login_status("bob", ELEVEN)[0], 403)
        # The whole record with a new password is held to it too; with none, the password stays.
        record = {"id": 2, "username": "bob", "password": "x", "scope": "/bob", "perm": {}}
        status, _, body = self.api(self.admin, "PUT", "/api/users/2",
                                   {"what": "user", "which": [], "data": record})
        self.assertEqual((status, body), (400, TOO_SHORT))
        record["password"] = ""
        status, _, body = self.api(self.admin, "PUT", "/api/users/2",
                                   {"what": "user", "which": [], "data": record})
        self.assertEqual(status, 200, body)
        self.login("bob", "bob-password-1")
        status, _, body = self.change_password(bob, 2, TWELVE)
        self.assertEqual(status, 200, body)
        self.login("bob", TWELVE)

    def test_signup(self):
        def edit(settings):
            settings.update(signup=True, createUserDir=True)
        self.server = self.edit_settings(self.server, edit)
        signup = lambda password: self.server.request(  # noqa: E731
            "POST", "/api/signup", body=json.dumps({"username": "carol", "password": password}))
        self.assertEqual(signup(ELEVEN)[:3:2], (400, TOO_SHORT))
        self.assertEqual(self.stored_ids(), [1])
        self.assertEqual(signup(TWELVE)[0], 200)
        self.login("carol", TWELVE)

    def test_the_administrator_moves_the_minimum(self):
        settings = self.settings()
        settings["minimumPasswordLength"] = 4
        status, _, body = self.api(self.admin, "PUT", "/api/settings", settings)
        self.assertEqual(status, 200, body)
        status, _, body = self.create("bob", "abc")
        self.assertEqual((status, body), (
            400, b"400 Bad Request: password is too short: it must have at least 4 characters\n"))
        self.assertEqual(self.create("bob", "abcd")[0], 201)
        # A client that does not know the member leaves it as it is.
        del settings["minimumPasswordLength"]
        self.assertEqual(self.api(self.admin, "PUT", "/api/settings", settings)[0], 200)
        self.assertEqual(self.settings()["minimumPasswordLength"], 4)
        # Share-link passwords are no account passwords.
        os.mkdir(os.path.join(self.root, "docs"))
        status, _, body = self.api(self.admin, "POST", "/api/share/docs", {"password": "a"})
        self.assertEqual(status, 200, body)

    def test_an_upgraded_installation_keeps_accepting_short_passwords(self):
        def edit(settings):
            del settings["minimumPasswordLength"]
        self.server = self.edit_settings(self.server, edit)
        self.assertEqual(self.settings()["minimumPasswordLength"], 0)
        self.assertEqual(page_settings(self.server.request("GET", "/")[2])["MinimumPasswordLength"],
                         "0")
        self.assertEqual(self.create("bob", "pw")[0], 201)
        self.login("bob", "pw")


class CommandsTest(DirvaneTestCase):
    def ok(self, *args, stdin=None):
        out = subprocess.run([BIN] + list(args), cwd=self.dir, env=self.env, input=stdin,
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def fails(self, *args, stdin=None):
        out = subprocess.run([BIN] + list(args), cwd=self.dir, env=self.env, input=stdin,
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 1, out.stdout)
        return out.stderr.rstrip("\n").splitlines()[-1]

    def users(self):
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            rows = conn.execute("SELECT username, value FROM User ORDER BY id").fetchall()
        conn.close()
        return {name: json.loads(value)["password"] for name, value in rows}

    def test_users_add_and_update(self):
        self.assertRegex(self.ok("config", "init"), r"Minimum password length:\s+12\n")
        message = "password is too short: it must have at least 12 characters"
        self.assertTrue(self.fails("users", "add", "bob", ELEVEN).endswith(message))
        self.assertTrue(self.fails("users", "add", "bob", "-", stdin="short\n").endswith(message))
        self.assertEqual(self.users(), {})
        self.ok("users", "add", "bob", TWELVE)
        before = self.users()
        self.assertTrue(self.fails("users", "update", "bob", "--password", "short")
                        .endswith(message))
        self.assertEqual(self.users(), before)
        self.ok("users", "update", "bob", "--password", "-", stdin="a-new-long-one\n")
        self.assertNotEqual(self.users(), before)

    def test_config_init_and_set_choose_it(self):
        self.assertRegex(self.ok("config", "init", "--minimum-password-length", "0"),
                         r"Minimum password length:\s+0\n")
        self.ok("users", "add", "bob", "pw")
        self.assertRegex(self.ok("config", "set", "--minimum-password-length", "3"),
                         r"Minimum password length:\s+3\n")
        self.fails("users", "add", "carol", "pw")
        self.ok("users", "add", "carol", "pwd")
        # Other changes keep it.
        self.assertRegex(self.ok("config", "set", "--signup"), r"Minimum password length:\s+3\n")

    def test_config_import(self):
        self.ok("config", "init", "--minimum-password-length", "0")
        self.ok("config", "export", "c.json")
        with open(self.path("c.json")) as f:
            config = json.load(f)
        self.assertEqual(config["settings"]["minimumPasswordLength"], 0)
        config["settings"]["minimumPasswordLength"] = 20
        with open(self.path("twenty.json"), "w") as f:
            json.dump(config, f)
        self.assertRegex(self.ok("config", "import", "twenty.json"),
                         r"Minimum password length:\s+20\n")
        self.fails("users", "add", "bob", TWELVE)
        self.ok("users", "add", "bob", TWELVE + "abcdefgh")
        # A file from before the member existed comes from an upgraded installation: no minimum.
        del config["settings"]["minimumPasswordLength"]
        with open(self.path("older.json"), "w") as f:
            json.dump(config, f)
        self.assertRegex(self.ok("config", "import", "older.json"),
                         r"Minimum password length:\s+0\n")
        self.ok("users", "add", "carol", "pw")

    def test_quick_setup_takes_it_from_a_flag(self):
        server = self.start("--password", self.hash_password("x"),
                            "--minimum-password-length", "5")
        server.stop()
        self.assertRegex(self.ok("config", "cat"), r"Minimum password length:\s+5\n")
        self.fails("users", "add", "bob", "four")
        self.ok("users", "add", "bob", "fives")
        out = subprocess.run([BIN, "--minimum-password-length", "many", "--database", "n.db"],
                             cwd=self.dir, env=self.env, capture_output=True, text=True,
                             timeout=30)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("--minimum-password-length", out.stderr)
        self.assertFalse(re.search(r"Listening on", out.stdout + out.stderr))


class FirstRunTest(DirvaneTestCase):
    """The administrator's password that the run script generates on the first run."""

    def test_the_generated_password_meets_the_new_installations_minimum(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                              "run.sh")
        port = free_port()
        env = dict(self.env, DV_PORT=str(port))
        proc = subprocess.Popen([script, BIN, self.path("var")], cwd=self.dir, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True)
        self.addCleanup(proc.wait, 30)
        self.addCleanup(os.killpg, proc.pid, signal.SIGTERM)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True)
        reader.start()
        line = poll(lambda: next((l for l in list(lines) if l.startswith("Password: ")), None),
                    timeout=60)
        password = line.split()[1]
        server = Client()
        server.host, server.port = "127.0.0.1", port
        status, _, token = server.request(
            "POST", "/api/login", body=json.dumps({"username": "admin", "password": password}))
        self.assertEqual(status, 200, token)
        status, _, raw = server.request("GET", "/api/settings", headers={"X-Auth": token.decode()})
        self.assertEqual(json.loads(raw)["minimumPasswordLength"], 12)
        # The password the administrator is handed is one the installation would take.
        self.assertGreaterEqual(len(password), 12, line)


if __name__ == "__main__":
    unittest.main()
