"""The users commands on real database files, and a user they create logging in over HTTP."""

import json
import os
import sqlite3
import stat
import subprocess
import unittest

from harness import BIN, DirvaneTestCase

HEADER = ("ID  Username  Scope  Locale  V. Mode  S.Click  Admin  Execute  Create  Rename  Modify  "
          "Delete  Share  Download  Pwd Lock")


class UsersTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        # Its accounts have short passwords; the minimum length has tests of its own.
        out = self.run_cmd("config", "init", "--minimum-password-length", "0")
        self.assertEqual(out.returncode, 0, out.stderr)

    def ok(self, *args, stdin=None):
        out = subprocess.run([BIN] + list(args), cwd=self.dir, env=self.env, input=stdin,
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def fails(self, *args):
        out = self.run_cmd(*args)
        self.assertEqual(out.returncode, 1, out.stdout)
        return out.stderr.rstrip("\n").splitlines()[-1]

    def record(self, name):
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            row = conn.execute("SELECT value FROM User WHERE username=?", (name,)).fetchone()
        conn.close()
        return json.loads(row[0]) if row else None

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def test_add_hashes_and_prints_the_row(self):
        out = self.ok("users", "add", "bob", "pw")
        self.assertEqual(out, HEADER + "\n" +
                         "1   bob       /      en      list     false    false  true     true    "
                         "true    true    true    true   true      false  \n")
        rec = self.record("bob")
        self.assertTrue(rec["password"].startswith("$2"), rec["password"])
        self.assertNotIn("pw", rec["password"][7:10])

    def test_add_flags_apply_to_the_user_only(self):
        self.ok("users", "add", "bob", "pw", "--perm.admin", "--viewMode", "mosaic",
                "--commands", "ls,git", "--commands", "top")
        rec = self.record("bob")
        self.assertTrue(rec["perm"]["admin"])
        self.assertEqual(rec["viewMode"], "mosaic")
        self.assertEqual(rec["commands"], ["ls", "git", "top"])
        self.assertIn("  View mode:     list\n", self.ok("config", "cat"))
        self.assertIn("    Admin:     false\n", self.ok("config", "cat"))

    def test_add_refuses_bad_view_mode(self):
        self.assertIn('view mode must be "list" or "mosaic"',
                      self.fails("users", "add", "bob", "pw", "--viewMode", "grid"))
        self.assertIsNone(self.record("bob"))

    def test_identifiers_and_messages(self):
        self.ok("users", "add", "admin", "pw")
        self.ok("users", "add", "bob", "pw")
        self.ok("users", "add", "3x", "pw")
        cases = [
            (["users", "rm", "1"], "user with id 1 can't be deleted"),
            (["users", "rm", "admin"], "user with id 1 can't be deleted"),
            (["users", "rm", "nosuch"], "the resource does not exist"),
            (["users", "update", "0"], "the resource does not exist"),
            (["users", "update", "2", "--username", "admin"], "the resource already exists"),
            (["users", "add", "bob", "pw"], "the resource already exists"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertTrue(self.fails(*args).endswith(message))
        self.assertIn("\n3   3x ", self.ok("users", "find", "3x"))
        self.assertIn("\n2   bob ", self.ok("users", "find", "2"))
        self.assertEqual(self.ok("users", "rm", "bob"), "user deleted successfully\n")
        out = self.run_cmd("users", "rm", "42")
        self.assertEqual(out.returncode, 1)
        self.assertNotIn("successfully", out.stdout)

    def test_update_keeps_the_lock_unless_asked(self):
        self.ok("users", "add", "bob", "pw", "--lockPassword")
        self.assertTrue(self.record("bob")["lockPassword"])
        self.ok("users", "update", "bob", "--locale", "fr")
        rec = self.record("bob")
        self.assertEqual(rec["locale"], "fr")
        self.assertTrue(rec["lockPassword"])
        self.ok("users", "update", "bob", "--lockPassword=false")
        self.assertFalse(self.record("bob")["lockPassword"])

    def test_password_from_standard_input(self):
        self.ok("users", "add", "bob", "-", stdin="from-stdin\n")
        first = self.record("bob")["password"]
        self.ok("users", "update", "bob", "--password", "-", stdin="other\n")
        self.assertNotEqual(self.record("bob")["password"], first)
        out = subprocess.run([BIN, "users", "add", "eve", "-"], cwd=self.dir, env=self.env,
                             input="", capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 1)
        self.assertIn("no password on standard input", out.stderr)
        self.assertIsNone(self.record("eve"))

    def test_export_then_import_overwrite_leaves_users_unchanged(self):
        self.ok("users", "add", "admin", "pw", "--perm.admin")
        self.ok("users", "add", "bob", "pw", "--scope", "/bob", "--lockPassword")
        self.ok("rules", "add", "-u", "bob", "/secret")
        # Texts that YAML would read as other types unless they are quoted.
        self.ok("users", "add", "no", "pw", "--locale", "yes", "--scope", "0123")
        for name in ("all.yaml", "all.json"):
            with self.subTest(name=name):
                listing = self.ok("users", "ls")
                self.ok("users", "export", name)
                self.assertEqual(stat.S_IMODE(os.stat(self.path(name)).st_mode), 0o600)
                exported = self.read(name)
                if name.endswith(".yaml"):
                    self.assertIn("lockpassword: true", exported)
                self.ok("users", "import", name, "--overwrite")
                self.assertEqual(self.ok("users", "ls"), listing)
                self.ok("users", "export", "again" + name[3:])
                self.assertEqual(self.read("again" + name[3:]), exported)

    def test_import_conflicts_store_nothing(self):
        self.ok("users", "add", "admin", "pw")
        self.ok("users", "add", "bob", "pw")
        listing = self.ok("users", "ls")
        entry = {"password": "$2a$10$x", "scope": "."}
        cases = [
            ([dict(entry, username="new1"), dict(entry, username="bob")], [],
             "the resource already exists"),
            ([dict(entry, username="dup"), dict(entry, username="dup")], [],
             "the resource already exists"),
            ([dict(entry, username="new2"), dict(entry, id=2, username="admin")],
             ["--overwrite"], 'because the username is already registred with the user 1'),
        ]
        for users, flags, message in cases:
            with self.subTest(message=message, users=users):
                with open(self.path("in.json"), "w") as f:
                    json.dump(users, f)
                self.assertTrue(self.fails("users", "import", "in.json", *flags).endswith(message))
                self.assertEqual(self.ok("users", "ls"), listing)

    def test_import_without_overwrite_stops_at_a_known_id(self):
        self.ok("users", "add", "admin", "pw")
        self.ok("users", "export", "all.json")
        users = json.loads(self.read("all.json"))
        new = dict(users[0], id=0, username="carol")
        with open(self.path("in.json"), "w") as f:
            json.dump([new] + users, f)
        self.assertTrue(self.fails("users", "import", "in.json").endswith(
            "user 1 is already registred"))
        # Every entry is checked before any is stored: not even the one before it came in.
        self.assertIsNone(self.record("carol"))

    def test_import_overwrite_refuses_a_taken_name(self):
        self.ok("users", "add", "admin", "pw")
        for name in ("x2", "x3", "x4", "dave"):
            self.ok("users", "add", name, "pw")
        self.ok("users", "rm", "x2")
        for name in ("x6", "x7", "x8", "carol"):
            self.ok("users", "add", name, "pw")
        dave = self.record("dave")
        self.assertEqual(dave["id"], 5)
        self.assertEqual(self.record("carol")["id"], 9)
        with open(self.path("in.json"), "w") as f:
            json.dump([dict(dave, username="carol")], f)
        self.assertTrue(self.fails("users", "import", "in.json", "--overwrite").endswith(
            'can\'t import user with ID 5 and username "carol" because the username is '
            'already registred with the user 9'))

    def test_import_checks_every_entry_first(self):
        self.ok("users", "add", "admin", "pw")
        with open(self.path("in.json"), "w") as f:
            json.dump([{"username": "ok", "password": "$2a$10$x"}, {"username": "nopw"}], f)
        self.assertTrue(self.fails("users", "import", "in.json").endswith("password is empty"))
        self.assertIsNone(self.record("ok"))

    def test_replace_backs_up_and_keeps_the_first_user(self):
        self.ok("users", "add", "admin", "pw", "--perm.admin")
        self.ok("users", "add", "bob", "pw")
        listing = self.ok("users", "ls")
        with open(self.path("users.backup.json"), "w") as f:
            f.write("stale")
        os.chmod(self.path("users.backup.json"), 0o644)
        with open(self.path("in.yaml"), "w") as f:
            f.write("- id: 7\n  username: carol\n  password: $2a$10$abc\n  scope: /carol\n")
        self.ok("users", "import", "in.yaml", "--replace")
        self.assertEqual(stat.S_IMODE(os.stat(self.path("users.backup.json")).st_mode), 0o600)
        backup = json.loads(self.read("users.backup.json"))
        self.assertEqual([u["username"] for u in backup], ["admin", "bob"])
        self.assertIsNone(self.record("bob"))
        self.assertTrue(self.record("admin")["perm"]["admin"])
        carol = self.record("carol")
        self.assertNotEqual(carol["id"], 7)
        self.assertEqual(carol["scope"], "/carol")
        self.assertNotEqual(self.ok("users", "ls"), listing)


class LoginTest(DirvaneTestCase):
    def test_user_made_on_the_command_line_logs_in(self):
        self.assertEqual(self.run_cmd("config", "init").returncode, 0)
        out = subprocess.run([BIN, "users", "add", "alice", "-", "--perm.admin"], cwd=self.dir,
                             env=self.env, input="looking-glass\n", capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        server = self.start()
        status, _, body = server.request(
            "POST", "/api/login", body=json.dumps({"username": "alice", "password": "looking-glass"}))
        self.assertEqual(status, 200, body)
        self.assertEqual(body.count(b"."), 2)
        status, _, _ = server.request(
            "POST", "/api/login", body=json.dumps({"username": "alice", "password": "wrong"}))
        self.assertEqual(status, 403)


if __name__ == "__main__":
    unittest.main()
