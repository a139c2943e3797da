"""What a user without administrator rights can reach: the server's own files, entries hidden
by rules through renames and copies, files still being written, and hook commands given names
that are not UTF-8.

The server runs in the default layout: its root is the working directory, which also holds
the database, the preview cache and the log file. The database is changed directly only
while the server is stopped.
"""

import io
import json
import os
import re
import sqlite3
import subprocess
import unittest
import urllib.parse
import zipfile

from harness import DirvaneTestCase, LogFileServer

PERM_KEYS = ["admin", "execute", "create", "rename", "modify", "delete", "share", "download"]
ROTATED_LOG = "dirvane-2026-12-23T02-15-10.123.log"


class AccessTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        self.db = self.path("dirvane.db")
        self.log_path = self.path("dirvane.log")
        self.password_hash = self.hash_password("secret")
        # Quick setup makes the database and the administrator; bob is added beside them.
        server = self.serve()
        server.stop()
        self.servers.remove(server)
        os.unlink(self.log_path)
        self.add_user(2, "bob")

    # --- set-up helpers

    def serve(self):
        args = ["--password", self.password_hash, "--root", ".", "--cache-dir", "state/cache",
                "--log", "dirvane.log", "--port", "0"]
        server = LogFileServer(self.dir, args, self.env, self.log_path)
        self.servers.append(server)
        return server

    def change(self, table_key, **changes):
        """Changes the settings record (table_key "settings") or a user's record by name."""
        with sqlite3.connect(self.db) as conn:
            if table_key == "settings":
                row = conn.execute("SELECT value FROM config WHERE key='settings'").fetchone()
                record = json.loads(row[0])
                record.update(changes)
                conn.execute("UPDATE config SET value=? WHERE key='settings'",
                             (json.dumps(record),))
            else:
                row = conn.execute("SELECT value FROM User WHERE username=?",
                                   (table_key,)).fetchone()
                record = json.loads(row[0])
                record.update(changes)
                conn.execute("UPDATE User SET value=? WHERE username=?",
                             (json.dumps(record), table_key))

    def add_user(self, uid, name):
        with sqlite3.connect(self.db) as conn:
            row = conn.execute("SELECT value FROM User WHERE username='admin'").fetchone()
            record = json.loads(row[0])
            record.update(id=uid, username=name)
            record["perm"] = {k: k != "admin" for k in PERM_KEYS}
            conn.execute("INSERT INTO User(id, username, value) VALUES(?, ?, ?)",
                         (uid, name, json.dumps(record)))

    def login(self, server, name):
        status, _, body = server.request(
            "POST", "/api/login", body=json.dumps({"username": name, "password": "secret"}))
        self.assertEqual(status, 200, body)
        return body.decode()

    def write(self, rel, data=b"x"):
        full = self.path(rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        return full

    def read(self, rel):
        with open(self.path(rel), "rb") as f:
            return f.read()

    def as_user(self, server, token):
        def req(method, path, body=None):
            return server.request(method, path, body=body, headers={"X-Auth": token})
        return req

    def names(self, req, path):
        status, _, body = req("GET", "/api/resources" + path)
        self.assertEqual(status, 200, body)
        return {item["name"] for item in json.loads(body)["items"]}

    def zip_names(self, req, path):
        status, _, body = req("GET", "/api/raw" + path + "?algo=zip")
        self.assertEqual(status, 200, body[:200])
        archive = self.path("listing.zip")
        with open(archive, "wb") as f:
            f.write(body)
        # The real tool reads the archive, not the server's own code.
        out = subprocess.run(["unzip", "-Z1", archive], capture_output=True, check=True)
        os.unlink(archive)
        return set(out.stdout.decode("utf-8", "replace").split())

    # --- the server's own files

    def test_server_files_are_refused_to_every_user(self):
        self.write("state/cache/ab/preview.bin", b"cached")
        self.write(ROTATED_LOG, b"old log lines")
        self.write(".dirvane-partial-upload", b"half")
        self.write("docs/.dirvane-partial-x", b"half")
        # Names that only look alike stay visible.
        for decoy in ("dirvane.dbx", "dirvane.db.txt", "cache.txt", "state/other.txt",
                      "dirvane-notastamp.log"):
            self.write(decoy, b"decoy")
        server = self.serve()
        self.assertTrue(os.path.exists(self.path("dirvane.db-wal")), os.listdir(self.dir))
        for name in ("dirvane.db-shm", "dirvane.db-journal"):
            if not os.path.exists(self.path(name)):
                self.write(name, b"sqlite side file")
        with open(self.db, "rb") as f:
            self.assertEqual(f.read(16), b"SQLite format 3\x00")

        refused = ["/dirvane.db", "/dirvane.db-wal", "/dirvane.db-shm", "/dirvane.db-journal",
                   "/state/cache", "/state/cache/", "/state/cache/ab/preview.bin",
                   "/dirvane.log", "/" + ROTATED_LOG, "/.dirvane-partial-upload",
                   "/docs/.dirvane-partial-x",
                   # Other spellings of the same entries.
                   "/dirvane.db/", "//dirvane.db", "/./dirvane.db", "/docs/../dirvane.db",
                   "/state//cache/ab/../ab/preview.bin", "/%64irvane.db"]
        for user in ("bob", "admin"):
            req = self.as_user(server, self.login(server, user))
            for path in refused:
                for api in ("/api/resources", "/api/raw"):
                    status, _, body = req("GET", api + path)
                    self.assertEqual(status, 403, (user, api, path, body[:100]))
                    self.assertNotIn(b"SQLite", body)
            status, _, _ = req("GET", "/api/resources/dirvane.db?checksum=sha256")
            self.assertEqual(status, 403, user)

            listed = self.names(req, "/")
            for hidden in ("dirvane.db", "dirvane.db-wal", "dirvane.db-shm", "dirvane.db-journal",
                           "dirvane.log", ROTATED_LOG, ".dirvane-partial-upload"):
                self.assertNotIn(hidden, listed, user)
            for shown in ("dirvane.dbx", "dirvane.db.txt", "cache.txt", "state", "docs",
                          "dirvane-notastamp.log"):
                self.assertIn(shown, listed, user)
            self.assertEqual(self.names(req, "/state/"), {"other.txt"})
            self.assertEqual(self.names(req, "/docs/"), set())

            entries = self.zip_names(req, "/")
            self.assertIn("dirvane.dbx", entries)
            self.assertIn("state/other.txt", entries)
            leaked = [e for e in entries
                      if re.match(r"(dirvane\.db(-wal|-shm|-journal)?|dirvane\.log|"
                                  r"dirvane-2026.*|state/cache.*|.*\.dirvane-partial-.*)$", e)]
            self.assertEqual(leaked, [], user)

    def test_server_files_cannot_be_changed_or_moved(self):
        self.write("state/cache/ab/preview.bin", b"cached")
        self.write("note.txt", b"note")
        server = self.serve()
        req = self.as_user(server, self.login(server, "bob"))
        db_before = os.path.getsize(self.db)
        attempts = [
            ("PATCH", "/api/resources/dirvane.db?action=rename&destination=%2Fstolen.db"),
            ("PATCH", "/api/resources/dirvane.db?action=copy&destination=%2Fstolen.db"),
            ("PATCH", "/api/resources/state/cache?action=copy&destination=%2Fcache-copy"),
            ("PATCH", "/api/resources/state?action=rename&destination=%2Fmoved-state"),
            ("PATCH", "/api/resources/note.txt?action=rename&destination=%2Fdirvane.db-journal"),
            ("PATCH", "/api/resources/note.txt?action=copy&destination=%2Fdirvane.db&override=true"),
            ("PATCH", "/api/resources/note.txt?action=copy&destination=%2Fstate%2Fcache%2Fx"),
            ("POST", "/api/resources/dirvane.db?override=true"),
            ("POST", "/api/resources/dirvane.db-wal?override=true"),
            ("PUT", "/api/resources/dirvane.log"),
            ("DELETE", "/api/resources/dirvane.db"),
            ("DELETE", "/api/resources/state/cache"),
        ]
        for method, path in attempts:
            status, _, _ = req(method, path, body=b"overwritten")
            self.assertEqual(status, 403, (method, path))
        for gone in ("stolen.db", "cache-copy", "moved-state", "dirvane.db-journal"):
            self.assertFalse(os.path.exists(self.path(gone)), gone)
        self.assertEqual(self.read("state/cache/ab/preview.bin"), b"cached")
        self.assertEqual(self.read("note.txt"), b"note")
        self.assertGreaterEqual(os.path.getsize(self.db), db_before)
        # The server still works on its database.
        self.login(server, "bob")

    # --- hidden entries and renames

    def test_renames_do_not_walk_hidden_entries_out_of_their_rules(self):
        self.change("settings", rules=[
            {"regex": False, "allow": False, "path": "/docs/private", "regexp": None}])
        self.change("bob", rules=[
            {"regex": False, "allow": False, "path": "/vault/", "regexp": None},
            {"regex": False, "allow": False, "path": "/sealed/", "regexp": None},
            {"regex": False, "allow": False, "path": "/deep/a/private", "regexp": None}])
        self.write("docs/private/p.txt", b"secret")
        self.write("docs/shown.txt", b"shown")
        self.write("vault/s.txt", b"vaulted")
        self.write("deep/a/private/q.txt", b"deep secret")
        self.write("pub/a.txt", b"a")
        self.write("pub2/b.txt", b"b")
        server = self.serve()
        req = self.as_user(server, self.login(server, "bob"))
        self.assertEqual(req("GET", "/api/resources/docs/private/p.txt")[0], 403)
        self.assertEqual(req("GET", "/api/resources/vault/s.txt")[0], 403)
        self.assertEqual(req("GET", "/api/resources/vault")[0], 200)

        attacks = [
            # The folder holding a hidden entry, and a folder above that one.
            ("/docs", "/docs_moved", "/docs_moved/private/p.txt"),
            ("/deep", "/deep_moved", "/deep_moved/a/private/q.txt"),
            # A rule on the folder's contents is undone by renaming the folder itself.
            ("/vault", "/opened", "/opened/s.txt"),
            # To a path whose contents the rules hide.
            ("/pub2", "/sealed", "/sealed/b.txt"),
        ]
        for src, dst, exposed in attacks:
            query = "?action=rename&destination=" + urllib.parse.quote(dst, safe="")
            status, _, _ = req("PATCH", "/api/resources" + src + query)
            self.assertEqual(status, 403, src)
            self.assertTrue(os.path.isdir(self.path(src.lstrip("/"))), src)
            if exposed:
                self.assertFalse(os.path.exists(self.path(dst.lstrip("/"))), dst)
                self.assertIn(req("GET", "/api/resources" + exposed)[0], (403, 404), exposed)
        self.assertEqual(req("GET", "/api/resources/docs/private/p.txt")[0], 403)
        self.assertEqual(req("GET", "/api/resources/vault/s.txt")[0], 403)

        # A folder with nothing hidden in it moves as before.
        status, _, _ = req("PATCH", "/api/resources/pub?action=rename&destination=%2Fpub_moved")
        self.assertEqual(status, 200)
        self.assertEqual(self.read("pub_moved/a.txt"), b"a")
        # So does a single visible file out of a folder that holds hidden ones.
        status, _, _ = req("PATCH",
                           "/api/resources/docs/shown.txt?action=rename&destination=%2Fshown.txt")
        self.assertEqual(status, 200)

    def test_copy_does_not_overwrite_what_the_destination_hides(self):
        self.change("bob", rules=[
            {"regex": False, "allow": False, "path": "/dst/private", "regexp": None}])
        self.write("src/private/p.txt", b"planted by bob")
        self.write("src/shown.txt", b"new")
        self.write("dst/private/p.txt", b"kept secret")
        self.write("dst/shown.txt", b"old")
        server = self.serve()
        req = self.as_user(server, self.login(server, "bob"))
        self.assertEqual(req("GET", "/api/resources/dst/private/p.txt")[0], 403)
        status, _, _ = req("PATCH", "/api/resources/src?action=copy&destination=%2Fdst&override=true")
        self.assertEqual(status, 200)
        self.assertEqual(self.read("dst/shown.txt"), b"new")
        self.assertEqual(self.read("dst/private/p.txt"), b"kept secret")
        # A single file cannot be copied onto the hidden one either.
        status, _, _ = req("PATCH", "/api/resources/src/shown.txt?action=copy"
                           "&destination=%2Fdst%2Fprivate%2Fp.txt&override=true")
        self.assertEqual(status, 403)
        self.assertEqual(self.read("dst/private/p.txt"), b"kept secret")

    # --- hook commands and names that are not UTF-8

    def test_hooks_get_names_that_are_not_utf8_byte_for_byte(self):
        record = self.path("record.sh")
        with open(record, "w") as f:
            f.write('#!/bin/sh\nprintf "%s" "$1" > "$2"\nprintf "%s" "$FILE" > "$2.env"\n')
        os.chmod(record, 0o755)
        self.change("settings", commands={
            "after_upload": [record + " $FILE " + self.path("out-arg")],
            "after_rename": [record + " ${DESTINATION} " + self.path("out-rename")],
        })
        server = self.serve()
        req = self.as_user(server, self.login(server, "bob"))
        self.assertEqual(req("POST", "/api/resources/x%FF.txt", body=b"payload")[0], 200)
        self.assertEqual(req("PATCH", "/api/resources/x%FF.txt?action=rename"
                             "&destination=%252Fy%25FE%2520z.txt")[0], 200)
        root = os.fsencode(os.path.realpath(self.dir))
        with open(self.path("out-arg"), "rb") as f:
            self.assertEqual(f.read(), root + b"/x\xff.txt")
        with open(self.path("out-arg.env"), "rb") as f:
            self.assertEqual(f.read(), root + b"/x\xff.txt")
        with open(self.path("out-rename"), "rb") as f:
            self.assertEqual(f.read(), root + b"/y\xfe z.txt")
        self.assertEqual(self.read(os.fsdecode(b"y\xfe z.txt")), b"payload")
        server.stop()
        self.servers.remove(server)
        os.unlink(self.log_path)

        # A configured shell reads the values from its environment.
        self.change("settings", shell=["/bin/sh", "-c"], commands={
            "before_delete": ['printf %s "$FILE" > ' + self.path("out-shell")]})
        server = self.serve()
        req = self.as_user(server, self.login(server, "bob"))
        self.assertEqual(req("DELETE", "/api/resources/y%FE%20z.txt")[0], 200)
        with open(self.path("out-shell"), "rb") as f:
            self.assertEqual(f.read(), root + b"/y\xfe z.txt")
        self.assertFalse(os.path.exists(self.path(os.fsdecode(b"y\xfe z.txt"))))
        self.assertEqual(server.proc.poll(), None)


if __name__ == "__main__":
    unittest.main()
