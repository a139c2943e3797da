"""The rules and cmds commands on real database files, and a rule they store denying over
HTTP."""

import json
import os
import sqlite3
import unittest

from harness import DirvaneTestCase


class RulesCmdsCase(DirvaneTestCase):
    """A database made by config init, with an administrator and bob, and the commands run on it."""

    def setUp(self):
        super().setUp()
        # Its accounts have short passwords; the minimum length has tests of its own.
        self.ok("config", "init", "--minimum-password-length", "0")
        self.ok("users", "add", "admin", "pw", "--perm.admin")
        self.ok("users", "add", "bob", "secret")

    def ok(self, *args):
        out = self.run_cmd(*args)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def fails(self, *args):
        out = self.run_cmd(*args)
        self.assertEqual(out.returncode, 1, out.stdout)
        return out.stderr


class RulesCmdsTest(RulesCmdsCase):
    def stored(self):
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            settings = json.loads(
                conn.execute("SELECT value FROM config WHERE key='settings'").fetchone()[0])
        conn.close()
        return settings

    def user_rules(self, name):
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            row = conn.execute("SELECT value FROM User WHERE username=?", (name,)).fetchone()
        conn.close()
        return json.loads(row[0])["rules"]

    def test_cmds_add_ls_rm(self):
        out = self.ok("cmds", "add", "before_save", "echo", "saved")
        self.assertEqual(out, "before_save(0): echo saved\n")
        self.ok("cmds", "add", "before_save", "b")
        self.ok("cmds", "add", "before_save", "c")
        self.ok("cmds", "add", "after_copy", "--", "ls", "-la")
        self.assertEqual(self.ok("cmds", "ls", "-e", "save"),
                         "before_save(0): echo saved\nbefore_save(1): b\nbefore_save(2): c\n")
        self.assertEqual(self.ok("cmds", "ls", "-e", "nosuch"), "")
        self.assertIn("after_copy(0): ls -la\n", self.ok("cmds", "ls"))
        self.ok("cmds", "rm", "before_save", "1")
        self.assertEqual(self.stored()["commands"]["before_save"], ["echo saved", "c"])
        self.ok("cmds", "rm", "before_save", "0", "1")
        self.assertEqual(self.stored()["commands"]["before_save"], [])

    def test_cmds_refusals_store_nothing(self):
        self.ok("cmds", "add", "before_save", "a")
        before = self.stored()
        cases = [
            (["cmds", "add", "on_boot", "ls"], 'unknown event "on_boot"'),
            (["cmds", "add", "before_save"], "at least 2"),
            (["cmds", "rm", "before_save", "x"], 'invalid index "x"'),
            (["cmds", "rm", "before_save", "1"], "no entries from 1 to 1"),
            (["cmds", "rm", "before_save", "0", "3"], "no entries from 0 to 3"),
            (["cmds", "rm", "before_save", "-1"], "no entries from -1 to -1"),
            (["cmds", "rm", "before_save", "1", "0"], "no entries from 1 to 0"),
            (["cmds", "rm", "before_save"], "2 to 3 arguments"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertIn(message, self.fails(*args))
                self.assertEqual(self.stored(), before)

    def test_rules_add_ls_rm(self):
        self.assertEqual(self.ok("rules", "add", "private"),
                         "Global Rules:\n\n(0) Disallow Path: \t/private\n")
        self.ok("rules", "add", "-a", "/a/../public/")
        self.ok("rules", "add", "-r", r"\.tmp$")
        self.ok("rules", "add", "-r", "-a", "x")
        self.assertEqual(self.ok("rules", "ls"),
                         "Global Rules:\n\n(0) Disallow Path: \t/private\n"
                         "(1) Allow Path: \t/public/\n(2) Disallow Regex: \t\\.tmp$\n"
                         "(3) Allow Regex: \tx\n")
        self.ok("rules", "rm", "1", "2", "--index", "0")
        self.assertEqual([r["path"] or r["regexp"]["raw"] for r in self.stored()["rules"]],
                         ["/private", "x"])
        self.assertIn("--index is required", self.fails("rules", "rm", "0"))
        self.assertIn("no entries from 2 to 2", self.fails("rules", "rm", "2", "--index", "0"))
        self.assertIn("missing )", self.fails("rules", "add", "-r", "a(b"))
        self.assertEqual(len(self.stored()["rules"]), 2)

    def test_user_rules(self):
        out = self.ok("rules", "add", "-u", "bob", "secret")
        self.assertEqual(out, "Rules for user bob:\n\n(0) Disallow Path: \t/secret\n")
        self.assertEqual(self.ok("rules", "ls", "-i", "2", "-u", "admin"),
                         "Rules for user 2:\n\n(0) Disallow Path: \t/secret\n")
        self.assertEqual(self.user_rules("bob")[0]["path"], "/secret")
        self.assertEqual(self.stored()["rules"], [])
        self.assertIn("the resource does not exist", self.fails("rules", "ls", "-u", "nosuch"))
        self.ok("rules", "rm", "0", "--index", "0", "-u", "bob")
        self.assertEqual(self.user_rules("bob"), [])

    def test_stored_rule_denies_over_http(self):
        for rel in ("private/secret.txt", "mine/secret/a.txt", "open.txt"):
            os.makedirs(os.path.dirname(self.path(rel)) or self.dir, exist_ok=True)
            with open(self.path(rel), "w") as f:
                f.write("x")
        # Forms that, stored as given, would never match the paths the access test compares.
        self.ok("rules", "add", "/x/../private")
        self.ok("rules", "add", "-u", "bob", "mine//secret")
        server = self.start()
        status, _, token = server.request(
            "POST", "/api/login", body=json.dumps({"username": "bob", "password": "secret"}))
        self.assertEqual(status, 200, token)
        headers = {"X-Auth": token.decode()}
        for path, want in (("/private/secret.txt", 403), ("/mine/secret/a.txt", 403),
                           ("/open.txt", 200)):
            with self.subTest(path=path):
                status, _, body = server.request("GET", "/api/resources" + path, headers=headers)
                self.assertEqual(status, want, body)
        status, _, body = server.request("GET", "/api/resources/", headers=headers)
        self.assertEqual(status, 200, body)
        names = {item["name"] for item in json.loads(body)["items"]}
        self.assertNotIn("private", names)
        self.assertIn("open.txt", names)


if __name__ == "__main__":
    unittest.main()
