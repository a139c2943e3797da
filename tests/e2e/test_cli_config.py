"""The config commands, the database rule of every wrapped command and the start-up checks,
run as the real executable on real database files."""

import json
import os
import re
import sqlite3
import stat
import unittest

from harness import DirvaneTestCase

MISSING = " does not exist. Please run 'dirvane config init' first."


class DatabaseRuleTest(DirvaneTestCase):
    def test_commands_refuse_a_missing_database_and_make_its_directory(self):
        cases = [
            ["config", "cat"], ["config", "set", "--signup"], ["config", "export", "x.json"],
            ["users", "ls"], ["users", "add", "bob", "pw"], ["rules", "ls"], ["cmds", "ls"],
        ]
        for i, args in enumerate(cases):
            with self.subTest(args=args):
                db = self.path("d%d" % i, "sub", "x.db")
                out = self.run_cmd("--database", db, *args)
                self.assertEqual(out.returncode, 1, out.stdout)
                self.assertTrue(out.stderr.rstrip().endswith(db + MISSING), out.stderr)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(db)).st_mode), 0o700)
                self.assertFalse(os.path.exists(db))

    def test_empty_file_counts_as_missing(self):
        open(self.path("dirvane.db"), "w").close()
        out = self.run_cmd("users", "ls")
        self.assertEqual(out.returncode, 1)
        self.assertIn("./dirvane.db" + MISSING, out.stderr)

    def test_database_from_environment(self):
        env = dict(self.env, DV_DATABASE=self.path("env.db"))
        self.assertEqual(self.run_cmd("config", "init", env=env).returncode, 0)
        self.assertTrue(os.path.exists(self.path("env.db")))
        self.assertFalse(os.path.exists(self.path("dirvane.db")))


class ConfigTest(DirvaneTestCase):
    def init(self, *args):
        out = self.run_cmd("config", "init", *args)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def stored(self, key):
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            row = conn.execute("SELECT value FROM config WHERE key=?", (key,)).fetchone()
        conn.close()
        return json.loads(row[0])

    def test_init_report_and_second_init(self):
        report = self.init("--port", "9000", "--shell", "bash  -c")
        self.assertIn("Congratulations! You've set up your database to use with Dirvane.\n",
                      report)
        self.assertIn("\nServer:\n  Log:           stdout\n  Port:          9000\n", report)
        self.assertIn("Shell:            bash  -c  \n", report)
        self.assertTrue(report.endswith(
            "\nAuther configuration (raw):\n\n{\n  \"recaptcha\": null\n}\n\n"), report)
        self.assertEqual(self.stored("settings")["shell"], ["bash", "", "-c"])
        self.assertEqual(self.stored("server")["port"], "9000")
        out = self.run_cmd("config", "init")
        self.assertEqual(out.returncode, 1)
        self.assertIn("./dirvane.db already exists", out.stderr)

    def test_init_takes_flags_not_environment(self):
        out = self.run_cmd("config", "init", env=dict(self.env, DV_PORT="9000"))
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.stored("server")["port"], "8080")

    def test_bad_values_leave_no_database(self):
        cases = [
            (["--viewMode", "grid"], 'view mode must be "list" or "mosaic"'),
            (["--auth.method", "proxy"], "you must set the flag 'auth.header' for method 'proxy'"),
            (["--auth.method", "hook"], "you must set the flag 'auth.command' for method 'hook'"),
            (["--auth.method", "ldap"], "invalid auth method"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                out = self.run_cmd("config", "init", *args)
                self.assertEqual(out.returncode, 1)
                self.assertIn(message, out.stderr)
                self.assertFalse(os.path.exists(self.path("dirvane.db")))

    def test_set_changes_only_what_is_given(self):
        before = self.init("--perm.admin=false", "--recaptcha.key", "k", "--recaptcha.secret", "s",
                           "--recaptcha.host", "https://recaptcha.net")
        after = self.run_cmd("config", "set", "--branding.color", "red", "--perm.admin")
        self.assertEqual(after.returncode, 0, after.stderr)
        diff = [(a, b) for a, b in zip(before.split("Sign up:")[1].splitlines(),
                                       after.stdout.split("Sign up:")[1].splitlines()) if a != b]
        self.assertEqual(diff, [("  Color:                               ",
                                 "  Color:                               red"),
                                ("    Admin:     false", "    Admin:     true")])
        # The reCAPTCHA host, key and secret stay; the secret is masked in the report.
        self.assertEqual(self.stored("auther")["recaptcha"],
                         {"host": "https://recaptcha.net", "key": "k", "secret": "s"})
        self.assertIn('"secret": "********"', after.stdout)
        self.assertNotIn('"secret": "s"', after.stdout)
        self.assertEqual(self.stored("settings")["branding"]["color"], "red")
        self.assertTrue(self.stored("settings")["defaults"]["perm"]["execute"])

    def test_set_method_without_recaptcha_flags_switches_it_off(self):
        self.init("--recaptcha.key", "k", "--recaptcha.secret", "s")
        out = self.run_cmd("config", "set", "--auth.method", "json")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIsNone(self.stored("auther")["recaptcha"])

    def test_set_refuses_bad_values_and_stores_nothing(self):
        self.init()
        before = {k: self.stored(k) for k in ("settings", "server", "auther")}
        for args in (["--port", "1", "--viewMode", "grid"],
                     ["--signup", "--auth.method", "proxy"]):
            with self.subTest(args=args):
                out = self.run_cmd("config", "set", *args)
                self.assertEqual(out.returncode, 1)
                self.assertEqual({k: self.stored(k) for k in before}, before)

    def test_noauth_cat(self):
        self.init("--auth.method", "noauth")
        out = self.run_cmd("config", "cat")
        self.assertTrue(out.stdout.endswith("Auther configuration (raw):\n\n{}\n\n"), out.stdout)

    def test_export_import_round_trip_keeps_key(self):
        self.init("--auth.method", "hook", "--auth.command", "/bin/check <user> & co",
                  "--branding.name", "Files")
        key = self.stored("settings")["key"]
        for name in ("conf.json", "conf.yaml", "conf.yml"):
            with self.subTest(name=name):
                before = {k: self.stored(k) for k in ("settings", "server", "auther")}
                out = self.run_cmd("config", "export", name)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(stat.S_IMODE(os.stat(self.path(name)).st_mode), 0o600)
                text = self.read(name)
                self.assertNotIn(key, text)
                if name.endswith(".json"):
                    self.assertTrue(text.endswith("}\n"))
                    self.assertIn('\n    "settings": {\n        "key": "",', text)
                    self.assertIn("\\u003cuser\\u003e \\u0026 co", text)
                    self.assertEqual(json.loads(text)["auther"]["command"],
                                     "/bin/check <user> & co")
                else:
                    self.assertIn("authmethod: hook", text)
                    self.assertIn("createuserdir:", text)
                    self.assertIn("tlskey:", text)
                out = self.run_cmd("config", "import", name)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(self.stored("settings")["key"], key)
                # What was imported exports as the very same file.
                again = self.run_cmd("config", "export", "again" + name[4:])
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertEqual(self.read("again" + name[4:]), text)
                # An empty home base path reads as "/users", so only that member may differ.
                after = {k: self.stored(k) for k in before}
                before["settings"]["userHomeBasePath"] = "/users"
                self.assertEqual(after, before)

    def test_import_into_new_database_makes_a_key(self):
        self.init()
        self.assertEqual(self.run_cmd("config", "export", "c.yaml").returncode, 0)
        os.rename(self.path("dirvane.db"), self.path("old.db"))
        out = self.run_cmd("config", "import", "c.yaml")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertNotEqual(self.stored("settings")["key"], "")

    def test_import_refuses_bad_files_before_storing_anything(self):
        self.init()
        self.assertEqual(self.run_cmd("config", "export", "c.json").returncode, 0)
        good = json.loads(self.read("c.json"))
        key = self.stored("settings")["key"]
        # A key that is not even base64 is ignored like any other key in the file.
        with open(self.path("key.json"), "w") as f:
            json.dump(dict(good, settings=dict(good["settings"], key="not base64!")), f)
        out = self.run_cmd("config", "import", "key.json")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.stored("settings")["key"], key)
        before = {k: self.stored(k) for k in ("settings", "server", "auther")}
        no_auther = {k: v for k, v in good.items() if k != "auther"}
        bad_method = dict(good, settings=dict(good["settings"], authMethod="ldap", signup=True))
        bad_type = dict(good, server=dict(good["server"], port=8080))
        cases = [(no_auther, 'the member "auther" is missing'),
                 (bad_method, "invalid auth method"),
                 (bad_type, "server:")]
        for record, message in cases:
            with self.subTest(message=message):
                with open(self.path("bad.json"), "w") as f:
                    json.dump(record, f)
                out = self.run_cmd("config", "import", "bad.json")
                self.assertEqual(out.returncode, 1)
                self.assertIn(message, out.stderr)
                self.assertEqual({k: self.stored(k) for k in before}, before)
        # Nor is a database made for a bad file.
        os.remove(self.path("dirvane.db"))
        out = self.run_cmd("config", "import", "bad.json")
        self.assertEqual(out.returncode, 1)
        self.assertFalse(os.path.exists(self.path("dirvane.db")))

    def test_yaml_auther_keys_become_text(self):
        self.init()
        self.assertEqual(self.run_cmd("config", "export", "c.yaml").returncode, 0)
        text = self.read("c.yaml")
        text = re.sub(r"authmethod: \w+", "authmethod: proxy", text)
        text = re.sub(r"auther:.*", "auther:\n  header: X-User\n  1: one\n  true: yes", text,
                      flags=re.S)
        with open(self.path("c.yaml"), "w") as f:
            f.write(text)
        out = self.run_cmd("config", "import", "c.yaml")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.stored("auther")["header"], "X-User")

    def test_file_formats(self):
        self.init()
        for name, message in (("conf.txt", "invalid format: .txt"), ("conf", "invalid format: "),
                              ("conf.YAML", "invalid format: .YAML")):
            with self.subTest(name=name):
                out = self.run_cmd("config", "export", name)
                self.assertEqual(out.returncode, 1)
                self.assertTrue(out.stderr.rstrip("\n").endswith(message), out.stderr)
                self.assertFalse(os.path.exists(self.path(name)))

    def test_export_replaces_a_readable_file_with_a_private_one(self):
        self.init()
        with open(self.path("c.json"), "w") as f:
            f.write("old")
        os.chmod(self.path("c.json"), 0o644)
        self.assertEqual(self.run_cmd("config", "export", "c.json").returncode, 0)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("c.json")).st_mode), 0o600)
        self.assertIn('"settings"', self.read("c.json"))


class CommandLineTest(DirvaneTestCase):
    def test_argument_errors_are_one_line_with_a_hint(self):
        cases = [
            (["users", "add", "bob"], "dirvane users add --help"),
            (["users", "add", "--bogus", "a", "b"], "dirvane users add --help"),
            (["nosuch"], "dirvane --help"),
            (["rules", "rm", "0"], "dirvane rules rm --help"),
        ]
        for args, hint in cases:
            with self.subTest(args=args):
                out = self.run_cmd(*args)
                self.assertEqual(out.returncode, 1)
                self.assertIn(hint, out.stderr)
                self.assertNotIn("OPTIONS", out.stderr)
                self.assertLessEqual(len(out.stderr.strip().splitlines()), 2, out.stderr)

    def test_help_for_every_command(self):
        for args in (["users", "add"], ["config", "set"], ["rules", "rm"], ["cmds", "add"],
                     ["hash"], ["version"], ["users", "import"]):
            with self.subTest(args=args):
                out = self.run_cmd(*args, "--help")
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertIn("Usage:", out.stdout)

    def test_plain_password_is_refused_before_anything_is_made(self):
        out = self.run_cmd("--password", "secret", "--port", "0")
        self.assertEqual(out.returncode, 1)
        self.assertIn("dirvane hash", out.stderr)
        self.assertFalse(os.path.exists(self.path("dirvane.db")))

    def test_version_names_the_commit(self):
        out = self.run_cmd("version")
        self.assertEqual(out.returncode, 0)
        self.assertRegex(out.stdout, r"^Dirvane v\S+/\S+\n$")
        if os.path.isdir(os.path.join(os.path.dirname(__file__), "..", "..", ".git")) or \
                os.path.isfile(os.path.join(os.path.dirname(__file__), "..", "..", ".git")):
            self.assertNotIn("(unknown)", out.stdout)

    def test_hash_reads_standard_input(self):
        import subprocess
        from harness import BIN
        out = subprocess.run([BIN, "hash", "-"], input="s3cret\n", capture_output=True,
                             text=True, cwd=self.dir, env=self.env)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertRegex(out.stdout, r"^\$2[aby]\$10\$")


if __name__ == "__main__":
    unittest.main()
