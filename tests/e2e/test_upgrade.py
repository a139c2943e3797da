"""The upgrade command: an installation of the older generation (its SQLite database with the
old record shapes, and its configuration file) becomes a database that the server runs on."""

import base64
import json
import os
import shutil
import sqlite3
import tempfile
import unittest

from harness import DirvaneTestCase

OLD_KEY = bytes(range(64))

CONFIGS = {
    "json": json.dumps({
        "port": "8081", "baseURL": "/files/", "log": "stdout", "address": "127.0.0.1",
        "defaults": {"commands": ["ls", "df"], "scope": "files/new", "viewMode": "list",
                     "locale": "fr", "allowCommands": False, "allowEdit": True,
                     "allowNew": True},
        "recaptcha": {"key": "", "secret": "", "host": ""},
        "auth": {"method": "default"},
        "unknownKey": [1, 2, 3],
    }),
    "toml": """port = 8081
baseURL = "/files/"
log = "stdout"
address = "127.0.0.1"
unknownKey = [1, 2, 3]

[defaults]
commands = ["ls", "df"]
scope = "files/new"
viewMode = "list"
locale = "fr"
allowCommands = false
allowEdit = true
allowNew = true

[recaptcha]
key = ""
secret = ""
host = ""

[auth]
method = "default"
""",
    "yaml": """port: 8081
baseURL: /files/
log: stdout
address: 127.0.0.1
unknownKey: [1, 2, 3]
defaults:
  commands:
    - ls
    - df
  scope: files/new
  viewMode: list
  locale: fr
  allowCommands: false
  allowEdit: true
  allowNew: true
recaptcha:
  key: ""
  secret: ""
  host: ""
auth:
  method: default
""",
}


def stored(db, key):
    with sqlite3.connect(db) as conn:
        row = conn.execute("SELECT value FROM config WHERE key = ?", (key,)).fetchone()
    conn.close()
    return None if row is None else json.loads(row[0])


def new_users(db):
    with sqlite3.connect(db) as conn:
        rows = conn.execute("SELECT id, value FROM User ORDER BY id").fetchall()
    conn.close()
    return [(uid, json.loads(value)) for uid, value in rows]


class UpgradeTestCase(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        # A tree outside the working directory, named by absolute paths in the old records. The
        # upgrade stores as the root the directory the old users' directories have in common, so
        # both trees go below one directory of this test's own: a server with the shared /tmp
        # as its root would sweep, at its start, what the writes of every other test left there.
        self.top = tempfile.mkdtemp(prefix="dirvane-e2e-upgrade-")
        self.addCleanup(shutil.rmtree, self.top, True)
        work = os.path.join(self.top, "work")
        os.rename(self.dir, work)
        self.dir, self.home = work, os.path.join(work, "home")
        self.env["HOME"] = self.home
        self.outside = os.path.join(self.top, "old")
        os.mkdir(self.outside)
        self.password = "old secret"
        self.hash = self.hash_password(self.password)

    def write(self, path, data=b"x"):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def old_user(self, name, filesystem, **fields):
        record = {"id": 0, "username": name, "password": self.hash, "filesystem": filesystem,
                  "locale": "de", "lockPassword": False, "viewMode": "", "commands": ["ls"],
                  "rules": [], "admin": False, "allowCommands": True, "allowNew": True,
                  "allowEdit": True, "allowPublish": True}
        record.update(fields)
        return record

    def make_old_db(self, path, users, config=None, user_table=True):
        """The old generation's database: the "User" table keyed by the old ID, with rows of the
        object layer's own that hold no record, and the "config" table; links that the upgrade
        does not carry."""
        if config is None:
            config = {"commands": json.dumps({"before_save": ["echo saved"]}),
                      "key": json.dumps(base64.b64encode(OLD_KEY).decode())}
        conn = sqlite3.connect(path)
        with conn:
            conn.execute("CREATE TABLE config(key TEXT PRIMARY KEY, value TEXT NOT NULL)")
            for k, v in config.items():
                conn.execute("INSERT INTO config VALUES(?, ?)", (k, v))
            if user_table:
                conn.execute("CREATE TABLE User(id INTEGER PRIMARY KEY, value BLOB NOT NULL)")
                conn.execute("INSERT INTO User VALUES(0, ?)", (b"",))
                conn.execute("INSERT INTO User VALUES(-1, ?)", (b"__storm_metadata",))
                for key, record in users:
                    conn.execute("INSERT INTO User VALUES(?, ?)",
                                 (key, json.dumps(record).encode()))
            conn.execute("CREATE TABLE Link(hash TEXT PRIMARY KEY, value TEXT)")
            conn.execute("INSERT INTO Link VALUES('abc', ?)",
                         (json.dumps({"hash": "abc", "path": "/", "userID": 1, "expire": 0}),))
        conn.close()

    def standard_old_db(self, path):
        """Three old users, their keys out of insertion order: alice with an absolute directory
        outside the working directory, bob with a relative one, limited rights and a deny rule
        written the old way, carol an administrator."""
        self.write(os.path.join(self.outside, "alice", "a.txt"))
        self.write(os.path.join(self.outside, "alice", "sub", "deep.txt"))
        self.write(self.path("files", "bob", "b.txt"))
        self.write(self.path("files", "bob", "private", "p.txt"))
        self.write(os.path.join(self.outside, "carol", "c.txt"))
        self.make_old_db(path, [
            (9, self.old_user("carol", os.path.join(self.outside, "carol"), admin=True)),
            (3, self.old_user("alice", os.path.join(self.outside, "alice") + "/")),
            (5, self.old_user("bob", "./files/bob", allowEdit=False, allowNew=True,
                              lockPassword=True, viewMode="mosaic",
                              rules=[{"regex": False, "allow": False, "path": "private",
                                      "regexp": None}])),
        ])

    def upgrade(self, *args):
        return self.run_cmd("upgrade", *args)

    def listing(self, dir_path):
        return sorted(os.listdir(dir_path))

    def login(self, server, name, password=None):
        status, _, body = server.request("POST", "/files/api/login", body=json.dumps(
            {"username": name, "password": password or self.password}))
        return status, body.decode()

    def names(self, server, token, path):
        status, _, body = server.request("GET", "/files/api/resources" + path,
                                         headers={"X-Auth": token})
        self.assertEqual(status, 200, body)
        return sorted(item["name"] for item in json.loads(body)["items"])


class UpgradeServesTheSameFilesTest(UpgradeTestCase):
    def test_each_config_format_gives_a_server_with_the_old_users(self):
        self.standard_old_db(self.path("old.db"))
        with open(self.path("old.db"), "rb") as f:
            old_bytes = f.read()
        for fmt, text in CONFIGS.items():
            with self.subTest(fmt=fmt):
                conf = self.path("old-conf." + fmt)
                with open(conf, "w") as f:
                    f.write(text)
                db = "new-%s.db" % fmt
                out = self.upgrade("--old.database", "old.db", "--old.config", conf,
                                   "--database", db)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(out.stdout, "3 users successfully imported into the new DB.\n"
                                             "Configuration successfully imported.\n")
                self.check_new_database(self.path(db))
                self.check_served(db)
        # The old database is only read: not a byte changed, no file made beside it.
        with open(self.path("old.db"), "rb") as f:
            self.assertEqual(f.read(), old_bytes)
        leftovers = [n for n in os.listdir(self.dir) if n.startswith(("old.db-", ".new-"))]
        self.assertEqual(leftovers, [])

    def check_new_database(self, db):
        users = new_users(db)
        self.assertEqual([(uid, u["username"]) for uid, u in users],
                         [(1, "alice"), (2, "bob"), (3, "carol")])
        alice, bob, carol = (u for _, u in users)
        self.assertEqual(alice["password"], self.hash)
        self.assertEqual(bob["viewMode"], "mosaic")
        self.assertEqual(alice["viewMode"], "list")
        self.assertEqual(alice["sorting"]["by"], "name")
        self.assertTrue(bob["lockPassword"])
        self.assertEqual(bob["perm"], {"admin": False, "execute": True, "create": True,
                                       "rename": False, "modify": False, "delete": False,
                                       "share": True, "download": True, "webdav": True})
        self.assertTrue(carol["perm"]["admin"])
        self.assertEqual(bob["rules"], [{"regex": False, "allow": False, "path": "/private",
                                         "regexp": None}])
        # The root is the nearest directory the old users' directories share, and each scope,
        # below it, is the user's old directory.
        server = stored(db, "server")
        root = server["root"]
        self.assertEqual(os.path.normpath(root), self.top)
        for user, old_dir in ((alice, os.path.join(self.outside, "alice")),
                              (bob, self.path("files", "bob")),
                              (carol, os.path.join(self.outside, "carol"))):
            resolved = os.path.normpath(root + "/" + user["scope"].lstrip("/"))
            self.assertEqual(resolved, os.path.normpath(old_dir), user["username"])
        self.assertEqual((server["port"], server["baseURL"], server["log"], server["address"]),
                         ("8081", "/files", "stdout", "127.0.0.1"))

        settings = stored(db, "settings")
        self.assertEqual(base64.b64decode(settings["key"]), OLD_KEY)
        self.assertEqual(settings["authMethod"], "json")
        self.assertFalse(settings["signup"])
        defaults = settings["defaults"]
        self.assertEqual(os.path.normpath(root + "/" + defaults["scope"].lstrip("/")),
                         self.path("files", "new"))
        self.assertEqual((defaults["commands"], defaults["viewMode"], defaults["locale"]),
                         (["ls", "df"], "list", "fr"))
        self.assertEqual(defaults["perm"], {"admin": False, "execute": False, "create": True,
                                            "rename": True, "modify": True, "delete": True,
                                            "share": True, "download": True, "webdav": True})
        self.assertEqual(sorted(settings["commands"]), sorted(
            p + e for p in ("before_", "after_")
            for e in ("save", "copy", "rename", "upload", "delete")))
        self.assertTrue(all(v == [] for v in settings["commands"].values()))
        auther = stored(db, "auther")
        self.assertTrue(auther["recaptcha"]["host"].startswith("https://"), auther)
        self.assertEqual((auther["recaptcha"]["key"], auther["recaptcha"]["secret"]), ("", ""))
        self.assertEqual(stored(db, "version"), 2)
        with sqlite3.connect(db) as conn:
            self.assertEqual(conn.execute("SELECT count(*) FROM Link").fetchone()[0], 0)
        conn.close()

    def check_served(self, db):
        server = self.start("--database", db)
        try:
            expected = {
                "alice": ["a.txt", "sub"],
                "bob": ["b.txt"],  # the denied directory is not listed
                "carol": ["c.txt"],
            }
            tokens = {}
            for name, files in expected.items():
                status, token = self.login(server, name)
                self.assertEqual(status, 200, token)
                tokens[name] = token
                self.assertEqual(self.names(server, token, "/"), files, name)
            self.assertEqual(self.login(server, "alice", "wrong")[0], 403)
            self.assertEqual(self.names(server, tokens["alice"], "/sub"), ["deep.txt"])
            bob = {"X-Auth": tokens["bob"]}
            # The deny rule the old record spelled "private" applies.
            self.assertEqual(server.request("GET", "/files/api/resources/private/p.txt",
                                            headers=bob)[0], 403)
            # Bob may create but not delete.
            self.assertEqual(server.request("POST", "/files/api/resources/new.txt", body=b"n",
                                            headers=bob)[0], 200)
            self.assertEqual(server.request("DELETE", "/files/api/resources/b.txt",
                                            headers=bob)[0], 403)
            self.assertTrue(os.path.exists(self.path("files", "bob", "new.txt")))
            os.unlink(self.path("files", "bob", "new.txt"))
            # Only an administrator sees the users.
            self.assertEqual(server.request("GET", "/files/api/users",
                                            headers={"X-Auth": tokens["carol"]})[0], 200)
            self.assertEqual(server.request("GET", "/files/api/users", headers=bob)[0], 403)
        finally:
            server.stop()
            self.servers.remove(server)

    def test_without_a_config_file_the_built_in_one_is_used(self):
        self.standard_old_db(self.path("old.db"))
        out = self.upgrade("--old.database", self.path("old.db"))
        self.assertEqual(out.returncode, 0, out.stderr)
        db = self.path("dirvane.db")
        settings, server = stored(db, "settings"), stored(db, "server")
        defaults = settings["defaults"]
        self.assertEqual((defaults["commands"], defaults["viewMode"], defaults["locale"]),
                         (["git", "svn", "hg"], "mosaic", "en"))
        self.assertEqual(defaults["perm"], {k: k != "admin" for k in self.PERMS + ("webdav",)})
        self.assertEqual(
            os.path.realpath(server["root"] + "/" + defaults["scope"].lstrip("/")),
            os.path.realpath(self.dir))
        self.assertEqual((server["port"], server["log"]), ("0", "stdout"))
        self.assertEqual(settings["authMethod"], "json")
        self.assertIsNotNone(stored(db, "auther")["recaptcha"])

    def test_auth_methods_are_carried(self):
        cases = [("none", "noauth", {}), ("proxy", "proxy", {"header": "X-User"}),
                 ("hook", "hook", {"command": "/bin/true"}), ("json", "json", None)]
        self.standard_old_db(self.path("old.db"))
        for i, (method, new_method, record) in enumerate(cases):
            with self.subTest(method=method):
                conf = self.path("auth%d.json" % i)
                with open(conf, "w") as f:
                    json.dump({"auth": {"method": method, "header": "X-User",
                                        "command": "/bin/true"},
                               "recaptcha": {"host": "https://captcha.example", "key": "k",
                                             "secret": "s"}}, f)
                db = self.path("auth%d.db" % i)
                out = self.upgrade("--old.database", "old.db", "--old.config", conf,
                                   "--database", db)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(stored(db, "settings")["authMethod"], new_method)
                auther = stored(db, "auther")
                if record is None:
                    self.assertEqual(auther["recaptcha"], {"host": "https://captcha.example",
                                                           "key": "k", "secret": "s"})
                else:
                    for k, v in record.items():
                        self.assertEqual(auther[k], v)

    def test_old_database_without_user_table_imports_no_users(self):
        self.make_old_db(self.path("old.db"), [], user_table=False)
        out = self.upgrade("--old.database", "old.db")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("no users imported", out.stdout)
        self.assertIn("Configuration successfully imported.", out.stdout)
        self.assertEqual(new_users(self.path("dirvane.db")), [])
        self.assertEqual(base64.b64decode(stored(self.path("dirvane.db"), "settings")["key"]),
                         OLD_KEY)


class UpgradeFailuresTest(UpgradeTestCase):
    def snapshot(self):
        found = {}
        for top, dirs, files in os.walk(self.dir):
            for name in dirs + files:
                full = os.path.join(top, name)
                if os.path.isfile(full):
                    with open(full, "rb") as f:
                        found[full] = f.read()
                else:
                    found[full] = None
        return found

    def test_failures_leave_the_files_as_they_were(self):
        # Each case prepares the working directory and gives the arguments and the message.
        def missing_old(_):
            return ["--old.database", "typo/old.db", "--database", "fresh/new.db"], \
                "no such file or directory"

        def mistyped_old(_):
            self.standard_old_db(self.path("old.db"))
            return ["--old.database", "olld.db"], "no such file or directory"

        def corrupt_old(_):
            self.write(self.path("old.db"), os.urandom(4096))
            return ["--old.database", "old.db", "--database", "fresh/new.db"], \
                "not a database"

        def non_empty_target(_):
            self.standard_old_db(self.path("old.db"))
            self.write(self.path("taken.db"), b"someone's data")
            return ["--old.database", "old.db", "--database", "taken.db"], "already exists"

        def old_as_target(_):
            self.standard_old_db(self.path("old.db"))
            return ["--old.database", "old.db", "--database", "old.db"], "already exists"

        def stale_log_beside_target(_):
            self.standard_old_db(self.path("old.db"))
            self.write(self.path("new.db-wal"), b"pages of some earlier database")
            return ["--old.database", "old.db", "--database", "new.db"], "new.db-wal already exists"

        def missing_key(_):
            self.standard_old_db(self.path("old.db"))
            with sqlite3.connect(self.path("old.db")) as conn:
                conn.execute("DELETE FROM config WHERE key = 'key'")
            conn.close()
            return ["--old.database", "old.db", "--database", "fresh/new.db"], "config/key"

        def duplicate_user(_):
            self.make_old_db(self.path("old.db"), [(1, self.old_user("dan", ".")),
                                                   (2, self.old_user("dan", "."))])
            return ["--old.database", "old.db", "--database", "fresh/new.db"], \
                "the resource already exists"

        def user_without_password(_):
            self.make_old_db(self.path("old.db"), [(1, self.old_user("dan", ".", password=""))])
            return ["--old.database", "old.db", "--database", "fresh/new.db"], \
                "password is empty"

        def unsupported_extension(_):
            self.standard_old_db(self.path("old.db"))
            self.write(self.path("old.ini"), b"port=1\n")
            return ["--old.database", "old.db", "--old.config", "old.ini",
                    "--database", "fresh/new.db"], "unsupported config extension .ini"

        def missing_config_file(_):
            self.standard_old_db(self.path("old.db"))
            return ["--old.database", "old.db", "--old.config", "gone.ini",
                    "--database", "fresh/new.db"], "no such file or directory"

        def broken_config_file(_):
            self.standard_old_db(self.path("old.db"))
            self.write(self.path("old.yaml"), b"port: [unclosed\n")
            return ["--old.database", "old.db", "--old.config", "old.yaml",
                    "--database", "fresh/new.db"], "old.yaml"

        def no_old_database_flag(_):
            return ["--database", "fresh/new.db"], "old.database is required"

        cases = [missing_old, mistyped_old, corrupt_old, non_empty_target, old_as_target,
                 stale_log_beside_target, missing_key,
                 duplicate_user, user_without_password, unsupported_extension,
                 missing_config_file, broken_config_file, no_old_database_flag]
        for case in cases:
            with self.subTest(case=case.__name__):
                for name in os.listdir(self.dir):
                    if name != "home":
                        full = self.path(name)
                        shutil.rmtree(full) if os.path.isdir(full) else os.unlink(full)
                args, message = case(None)
                before = self.snapshot()
                out = self.upgrade(*args)
                self.assertEqual(out.returncode, 1, out.stdout)
                self.assertIn(message, out.stderr.lower() if message.islower() else out.stderr)
                self.assertNotIn("successfully", out.stdout)
                # No half-made database, no temporary file, no directory: nothing changed.
                self.assertEqual(self.snapshot(), before)


if __name__ == "__main__":
    unittest.main()
