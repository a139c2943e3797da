"""Rules whose expression does not compile: refused wherever a rule is stored (the users and
settings endpoints, the rules, config and users commands), and, when one is stored anyway (by
an older version or by hand), every path of the users it applies to is refused until it is
fixed, with one log line naming it."""

import json
import os
import sqlite3
import unittest

from harness import DirvaneTestCase
from test_cli_rules import RulesCmdsCase

# Expressions RE2 will not compile, with a part of what it says about each.
BROKEN = [("(", "missing ): ("), ("a{1000}{1000}", "bad repetition operator"),
          ("\\pL{1000}", "pattern too large")]


def deny(raw):
    return {"regex": True, "allow": False, "path": "", "regexp": {"raw": raw}}


class ApiRefusesInvalidRulesTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        self.root = self.path("srv")
        os.makedirs(os.path.join(self.root, "bob"))
        self.hash = self.hash_password("secret")
        self.server = self.start("--password", self.hash, "--root", self.root)
        self.add_user(2, "bob", self.hash, perm=("create", "modify"), scope="/bob")
        self.token = self.login("admin")

    def login(self, name):
        status, _, body = self.server.request(
            "POST", "/api/login", body=json.dumps({"username": name, "password": "secret"}))
        self.assertEqual(status, 200, body)
        return body.decode()

    def api(self, method, path, body, token=None):
        return self.server.request(method, path, body=json.dumps(body),
                                   headers={"X-Auth": token or self.token})

    def stored_user(self, uid):
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            row = conn.execute("SELECT value FROM User WHERE id=?", (uid,)).fetchone()
        conn.close()
        return json.loads(row[0]) if row else None

    def test_creating_a_user_with_an_invalid_rule_is_refused_with_the_reason(self):
        for raw, reason in BROKEN:
            with self.subTest(raw=raw):
                user = dict(self.stored_user(2), id=0, username="eve", password="pw-long-enough",
                            scope="/eve", rules=[deny("\\.key$"), deny(raw)])
                status, _, body = self.api("POST", "/api/users",
                                           {"what": "user", "which": [], "data": user})
                self.assertEqual(status, 400, body)
                text = body.decode()
                self.assertIn("rule 1: invalid expression", text)
                self.assertIn(reason, text)
                with sqlite3.connect(self.path("dirvane.db")) as conn:
                    names = [r[0] for r in conn.execute("SELECT username FROM User")]
                conn.close()
                self.assertNotIn("eve", names)

    def test_changing_a_users_rules_to_an_invalid_one_is_refused(self):
        before = self.stored_user(2)
        for which in ([], ["all"], ["rules"]):
            with self.subTest(which=which):
                user = dict(before, password="", rules=[deny("(")])
                status, _, body = self.api("PUT", "/api/users/2",
                                           {"what": "user", "which": which, "data": user})
                self.assertEqual(status, 400, body)
                self.assertIn("missing ): (", body.decode())
                self.assertEqual(self.stored_user(2)["rules"], before["rules"])
        # A sound rule in the same request goes through: the refusal is the expression's.
        user = dict(before, password="", rules=[deny("\\.key$")])
        status, _, body = self.api("PUT", "/api/users/2",
                                   {"what": "user", "which": ["rules"], "data": user})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.stored_user(2)["rules"], [deny("\\.key$")])

    def test_a_global_invalid_rule_is_refused_with_the_reason(self):
        status, _, body = self.server.request("GET", "/api/settings",
                                              headers={"X-Auth": self.token})
        self.assertEqual(status, 200, body)
        settings = json.loads(body)
        for raw, reason in BROKEN:
            with self.subTest(raw=raw):
                status, _, body = self.api("PUT", "/api/settings",
                                           dict(settings, rules=[deny(raw)]))
                self.assertEqual(status, 400, body)
                self.assertIn("global rules: rule 0: invalid expression", body.decode())
                self.assertIn(reason, body.decode())
        status, _, body = self.server.request("GET", "/api/settings",
                                              headers={"X-Auth": self.token})
        self.assertEqual(json.loads(body)["rules"], settings["rules"])
        # Nothing was stored, so bob still sees his files.
        bob = self.login("bob")
        status, _, body = self.server.request("GET", "/api/resources/",
                                              headers={"X-Auth": bob})
        self.assertEqual(status, 200, body)


class StoredInvalidRuleTest(DirvaneTestCase):
    BROKEN_RULE = deny("(")

    def setUp(self):
        super().setUp()
        self.root = self.path("srv")
        os.makedirs(os.path.join(self.root, "bob", "pub"))
        with open(os.path.join(self.root, "bob", "pub", "p.txt"), "w") as f:
            f.write("P")
        with open(os.path.join(self.root, "bob", "notes.key"), "w") as f:
            f.write("K")
        self.hash = self.hash_password("secret")
        self.server = self.start("--password", self.hash, "--root", self.root)

    def login(self, name):
        status, _, body = self.server.request(
            "POST", "/api/login", body=json.dumps({"username": name, "password": "secret"}))
        self.assertEqual(status, 200, body)
        return body.decode()

    def get(self, token, path):
        return self.server.request("GET", path, headers={"X-Auth": token})[0]

    def set_user_rules(self, uid, rules):
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            value = json.loads(
                conn.execute("SELECT value FROM User WHERE id=?", (uid,)).fetchone()[0])
            value["rules"] = rules
            conn.execute("UPDATE User SET value=? WHERE id=?", (json.dumps(value), uid))
        conn.close()

    def log_lines(self, part):
        return [line for line in self.server.log().splitlines() if part in line]

    def test_a_users_invalid_rule_refuses_every_path_until_fixed(self):
        # The rule was meant to hide the keys; written as it is, it compiles to nothing.
        self.add_user(2, "bob", self.hash, perm=("download", "create"), scope="/bob",
                      rules=[{"regex": False, "allow": True, "path": "/pub", "regexp": None},
                             self.BROKEN_RULE])
        self.add_user(3, "carol", self.hash, perm=("download",), scope="/bob")
        bob, carol = self.login("bob"), self.login("carol")
        for _ in range(5):
            for path in ("/api/resources/", "/api/resources/pub/", "/api/raw/notes.key",
                         "/api/raw/pub/p.txt", "/api/resources/notes.key"):
                with self.subTest(path=path):
                    self.assertEqual(self.get(bob, path), 403)
        # Only bob's rules are broken.
        self.assertEqual(self.get(carol, "/api/raw/pub/p.txt"), 200)
        line = ('every path refused until the rules of the user "bob" are fixed: rule 1: '
                'invalid expression "(": missing ): (')
        self.assertIsNotNone(self.server.wait_for(line), self.server.log())
        self.assertEqual(len(self.log_lines("every path refused")), 1, self.server.log())

        self.set_user_rules(2, [deny("\\.key$")])
        self.assertEqual(self.get(bob, "/api/resources/"), 200)
        self.assertEqual(self.get(bob, "/api/raw/pub/p.txt"), 200)
        self.assertEqual(self.get(bob, "/api/raw/notes.key"), 403)

    def test_a_global_invalid_rule_refuses_everyone(self):
        self.add_user(2, "bob", self.hash, perm=("download",), scope="/bob")
        self.server = self.edit_settings(
            self.server, lambda s: s.update(rules=[deny("\\.key$"), deny("a{1000}{1000}")]))
        bob, admin = self.login("bob"), self.login("admin")
        for token in (bob, admin, bob):
            self.assertEqual(self.get(token, "/api/resources/"), 403)
            self.assertEqual(self.get(token, "/api/raw/bob/pub/p.txt" if token == admin
                                      else "/api/raw/pub/p.txt"), 403)
        line = ("every path refused until the global rules are fixed: rule 1: invalid "
                "expression \"a{1000}{1000}\": bad repetition operator")
        self.assertIsNotNone(self.server.wait_for(line), self.server.log())
        self.assertEqual(len(self.log_lines("every path refused")), 1, self.server.log())

        self.server = self.edit_settings(self.server, lambda s: s.update(rules=[deny("\\.key$")]))
        bob = self.login("bob")
        self.assertEqual(self.get(bob, "/api/raw/pub/p.txt"), 200)
        self.assertEqual(self.get(bob, "/api/raw/notes.key"), 403)


class CommandsRefuseInvalidRulesTest(RulesCmdsCase):
    def database(self):
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            settings = conn.execute("SELECT value FROM config WHERE key='settings'").fetchone()
            users = conn.execute("SELECT id, value FROM User ORDER BY id").fetchall()
        conn.close()
        return settings, users

    def write(self, name, value):
        with open(self.path(name), "w") as f:
            json.dump(value, f)

    def test_rules_add_refuses_an_expression_that_does_not_compile(self):
        before = self.database()
        for raw, reason in BROKEN:
            for target in ([], ["-u", "bob"]):
                with self.subTest(raw=raw, target=target):
                    err = self.fails("rules", "add", "--regex", raw, *target)
                    self.assertIn('invalid expression "' + raw + '": ' + reason, err)
        self.assertEqual(self.database(), before)

    def test_config_import_refuses_a_file_with_an_invalid_rule(self):
        self.ok("config", "export", "c.json")
        with open(self.path("c.json")) as f:
            config = json.load(f)
        config["settings"]["rules"] = [deny("\\.key$"), deny("(")]
        self.write("bad.json", config)
        before = self.database()
        err = self.fails("config", "import", "bad.json")
        self.assertIn('settings: rules: rule 1: invalid expression "(": missing ): (', err)
        self.assertEqual(self.database(), before)
        # Nor does the import make a database when there is none.
        err = self.fails("config", "import", "bad.json", "--database", self.path("new.db"))
        self.assertIn("missing ): (", err)
        self.assertFalse(os.path.exists(self.path("new.db")))

    def test_users_import_refuses_a_file_with_an_invalid_rule(self):
        self.ok("users", "export", "u.json")
        with open(self.path("u.json")) as f:
            users = json.load(f)
        fresh = dict(users[1], id=0, username="eve", rules=[deny("a{1000}{1000}")])
        self.write("bad.json", [dict(users[1], id=0, username="dan"), fresh])
        before = self.database()
        err = self.fails("users", "import", "bad.json")
        self.assertIn('user "eve": rules: rule 0: invalid expression', err)
        self.assertIn("bad repetition operator", err)
        # The first entry was sound, but nothing is stored unless every entry is.
        self.assertEqual(self.database(), before)

    def test_commands_storing_a_record_with_an_invalid_stored_rule_say_which(self):
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            value = json.loads(conn.execute(
                "SELECT value FROM User WHERE username='bob'").fetchone()[0])
            value["rules"] = [deny("(")]
            conn.execute("UPDATE User SET value=? WHERE username='bob'", (json.dumps(value),))
        conn.close()
        self.assertEqual(self.ok("rules", "ls", "-u", "bob"),
                         'Rules for user bob:\n\n(0) Disallow Regex: \t(\t(invalid expression '
                         '"(": missing ): ()\n')
        err = self.fails("rules", "add", "/private", "-u", "bob")
        self.assertIn('rules: rule 0: invalid expression "(": missing ): (', err)
        # Removing the broken rule is how it is fixed.
        self.ok("rules", "rm", "0", "--index", "0", "-u", "bob")
        self.ok("rules", "add", "/private", "-u", "bob")


if __name__ == "__main__":
    unittest.main()
