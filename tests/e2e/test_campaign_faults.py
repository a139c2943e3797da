"""Faults: the server killed with SIGKILL in the middle of copies, moves, share creation and
user updates, then restarted; and a full file system under every kind of write. What was
answered as done survives, nothing half-written shows, and the database checks clean."""

import http.client
import json
import os
import resource
import shutil
import sqlite3
import subprocess
import threading
import time
import unittest

from harness import DirvaneTestCase

PARTIAL = ".dirvane-partial-"
MB = 1 << 20


def visible_partials(root):
    return [os.path.join(b, n) for b, _, names in os.walk(root) for n in names
            if n.startswith(PARTIAL)]


class FaultCase(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        os.mkdir(self.root)
        self.args = ["--password", self.hash_password("secret"), "--root", self.root]
        self.serve()

    def serve(self):
        self.server = self.start(*self.args)
        status, _, body = self.server.request(
            "POST", "/api/login", body=json.dumps({"username": "admin", "password": "secret"}))
        self.assertEqual(status, 200)
        self.token = body.decode()

    def api(self, method, path, body=None):
        return self.server.request(method, path, body=body, headers={"X-Auth": self.token})

    def kill_and_restart(self):
        self.server.stop(9)
        self.servers.remove(self.server)
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            self.assertEqual(conn.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        conn.close()
        self.serve()

    def killed_request(self, target):
        try:
            self.api("PATCH", target)
        except (OSError, http.client.HTTPException):
            pass  # the server died under it, as meant

    def listing(self, path):
        status, _, raw = self.api("GET", "/api/resources" + path)
        self.assertEqual(status, 200, raw)
        return {i["name"]: i for i in json.loads(raw)["items"]}


class KillTest(FaultCase):
    def test_kill_during_copies_and_moves_leaves_whole_files_only(self):
        data = os.urandom(64 * MB)
        with open(os.path.join(self.root, "big.bin"), "wb") as f:
            f.write(data)
        os.makedirs(os.path.join(self.root, "tree"))
        for i in range(50):
            with open(os.path.join(self.root, "tree", "t%02d.bin" % i), "wb") as f:
                f.write(data[:2 * MB])
        # A file system of its own makes the move a copy too, where mounting is allowed.
        other = os.path.join(self.root, "other")
        os.mkdir(other)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m", "tmpfs", other],
                                 capture_output=True).returncode == 0
        if mounted:
            self.addCleanup(subprocess.run, ["umount", "-l", other])
        requests = [
            "/api/resources/big.bin?action=copy&destination=%2Fcopy.bin",
            "/api/resources/tree?action=copy&destination=%2Ftree-copy",
            "/api/resources/big.bin?action=rename&destination=%2Fother%2Fmoved.bin",
        ]
        for target in requests:
            t = threading.Thread(target=self.killed_request, args=(target,))
            t.start()
            # Killed once the copy has begun writing.
            deadline = time.monotonic() + 20
            while not visible_partials(self.root) and time.monotonic() < deadline:
                time.sleep(0.001)
            self.kill_and_restart()
            t.join()
            self.assertIsNotNone(self.server.wait_for("unfinished file", 10), self.server.log())
            self.assertEqual(visible_partials(self.root), [])
            for base, _, names in os.walk(self.root):
                for n in names:
                    with open(os.path.join(base, n), "rb") as f:
                        got = f.read()
                    # Every file is whole: the original, or a complete copy of it.
                    self.assertIn(got, (data, data[:2 * MB]), os.path.join(base, n))
            # The source of the interrupted move is still there (or the move finished).
            moved = os.path.exists(os.path.join(other, "moved.bin"))
            self.assertTrue(moved or os.path.exists(os.path.join(self.root, "big.bin")))
            names = self.listing("/")
            self.assertFalse([n for n in names if n.startswith(PARTIAL)], names)

    def test_kill_during_share_creation_and_user_updates_loses_nothing_answered(self):
        os.makedirs(os.path.join(self.root, "docs"))
        answered_links = []
        answered_users = {}
        stop = threading.Event()

        def make_links():
            while not stop.is_set():
                try:
                    status, _, raw = self.api("POST", "/api/share/docs", body="{}")
                except OSError:
                    return
                if status == 200:
                    answered_links.append(json.loads(raw)["hash"])

        def update_users(uid):
            n = 0
            while not stop.is_set():
                n += 1
                user = {"id": uid, "username": "u%d" % uid, "locale": "l%d" % n}
                body = json.dumps({"what": "user", "which": ["locale"], "data": user})
                try:
                    status, _, _ = self.api("PUT", "/api/users/%d" % uid, body)
                except OSError:
                    return
                if status == 200:
                    answered_users[uid] = "l%d" % n

        for uid in (2, 3, 4):
            body = json.dumps({"what": "user", "which": [], "data": {
                "username": "u%d" % uid, "password": "pw-long-enough", "perm": {}}})
            self.assertEqual(self.api("POST", "/api/users", body)[0], 201)
        workers = [threading.Thread(target=make_links) for _ in range(4)]
        workers += [threading.Thread(target=update_users, args=(uid,)) for uid in (2, 3, 4)]
        for w in workers:
            w.start()
        time.sleep(1.5)
        self.server.stop(9)
        stop.set()
        for w in workers:
            w.join()
        self.servers.remove(self.server)
        self.assertGreater(len(answered_links), 5)
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            self.assertEqual(conn.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            stored = {r[0] for r in conn.execute("SELECT hash FROM Link")}
            for (value,) in conn.execute("SELECT value FROM User"):
                json.loads(value)
        conn.close()
        self.assertLessEqual(set(answered_links), stored)
        self.serve()
        for h in answered_links:
            self.assertEqual(self.server.request("GET", "/api/public/share/" + h)[0], 200, h)
        for uid, locale in answered_users.items():
            status, _, raw = self.api("GET", "/api/users/%d" % uid)
            self.assertEqual(status, 200)
            # The answered update, or one sent after it that was written before the kill.
            self.assertGreaterEqual(int(json.loads(raw)["locale"][1:]), int(locale[1:]))


class FullDiskTest(FaultCase):
    """Every kind of write onto a file system that is full: a small tmpfs where mounting is
    allowed, else a file-size limit on the server, which fails writes the same way."""

    def setUp(self):
        super().setUp()
        self.small = os.path.join(self.root, "small")
        os.mkdir(self.small)
        self.tmpfs = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs",
                                     self.small], capture_output=True).returncode == 0
        if self.tmpfs:
            self.addCleanup(subprocess.run, ["umount", "-l", self.small])
        else:
            limit = 2 * MB
            resource.prlimit(self.server.proc.pid, resource.RLIMIT_FSIZE, (limit, limit))

    def test_each_write_fails_clearly_and_keeps_what_was_there(self):
        with open(os.path.join(self.root, "big.bin"), "wb") as f:
            f.write(os.urandom(3 * MB))
        os.makedirs(os.path.join(self.root, "tree"))
        for i in range(3):
            with open(os.path.join(self.root, "tree", "t%d.bin" % i), "wb") as f:
                f.write(os.urandom(1 * MB))
        kept = os.path.join(self.small, "kept.txt")
        with open(kept, "wb") as f:
            f.write(b"kept")
        writes = [
            ("POST", "/api/resources/small/kept.txt?override=true", os.urandom(3 * MB)),
            ("PUT", "/api/resources/small/kept.txt", os.urandom(3 * MB)),
            ("POST", "/api/resources/small/new.bin", os.urandom(3 * MB)),
            ("PATCH", "/api/resources/big.bin?action=copy&destination=%2Fsmall%2Fc.bin", None),
            ("PATCH", "/api/resources/big.bin?action=copy&destination=%2Fsmall%2Fkept.txt"
                      "&override=true", None),
            ("PATCH", "/api/resources/big.bin?action=rename&destination=%2Fsmall%2Fm.bin", None),
            ("PATCH", "/api/resources/tree?action=copy&destination=%2Fsmall%2Ftree", None),
        ]
        if not self.tmpfs:
            writes = writes[:3]
        for method, target, body in writes:
            status, _, raw = self.api(method, target, body)
            self.assertEqual(status, 500, (method, target, raw))
            with open(kept, "rb") as f:
                self.assertEqual(f.read(), b"kept", target)
            self.assertEqual(visible_partials(self.root), [], target)
            for gone in ("new.bin", "c.bin", "m.bin"):
                self.assertFalse(os.path.exists(os.path.join(self.small, gone)), target)
        with open(os.path.join(self.root, "big.bin"), "rb") as f:
            self.assertEqual(len(f.read()), 3 * MB)
        reason = "no space left on device" if self.tmpfs else "file too large"
        self.assertIsNotNone(self.server.wait_for(reason, 5), self.server.log())
        # What fits is still written, and the server is well.
        self.assertEqual(self.api("PUT", "/api/resources/small/kept.txt", b"fits")[0], 200)
        with open(kept, "rb") as f:
            self.assertEqual(f.read(), b"fits")


class FullDatabaseDiskTest(DirvaneTestCase):
    """The database's own file system fills up: link creation, user changes and settings
    writes fail with an error, and what was stored before stays, in a database that checks
    clean once there is room again."""

    def test_database_writes_on_a_full_disk(self):
        root = self.path("root")
        os.makedirs(os.path.join(root, "docs"))
        dbdir = self.path("dbfs")
        os.mkdir(dbdir)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", dbdir],
                          capture_output=True).returncode != 0:
            self.skipTest("mounting a small file system is not allowed here")
        self.addCleanup(subprocess.run, ["umount", "-l", dbdir])
        db = os.path.join(dbdir, "dirvane.db")
        server = self.start("--password", self.hash_password("secret"), "--root", root,
                            "--database", db)
        status, _, body = server.request(
            "POST", "/api/login", body=json.dumps({"username": "admin", "password": "secret"}))
        token = body.decode()

        def api(method, path, body=None):
            return server.request(method, path, body=body, headers={"X-Auth": token})

        status, _, raw = api("POST", "/api/share/docs", "{}")
        self.assertEqual(status, 200)
        kept = json.loads(raw)["hash"]
        filler = os.path.join(dbdir, "filler")
        # Unbuffered: a write the disk takes only in part leaves nothing for the close to flush
        # (and fail on), wherever the free space happens to end.
        with open(filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
            except OSError:
                pass
        failures = 0
        for i in range(40):
            status, _, _ = api("POST", "/api/share/docs", json.dumps({"password": "p%d" % i}))
            failures += status == 500
            self.assertIn(status, (200, 500))
        self.assertGreater(failures, 0)
        self.assertIsNotNone(server.wait_for("database or disk is full", 5), server.log())
        body = json.dumps({"what": "user", "which": [], "data": {
            "username": "x" * 64, "password": "pw-long-enough", "perm": {},
            "locale": "y" * 200000}})
        self.assertEqual(api("POST", "/api/users", body)[0], 500)
        before = api("GET", "/api/settings")[2]
        changed = json.loads(before)
        changed["branding"]["name"] = "n" * 300000
        self.assertEqual(api("PUT", "/api/settings", json.dumps(changed))[0], 500)
        # The running server goes on with the settings that are stored, not the ones that
        # failed to be.
        self.assertEqual(api("GET", "/api/settings")[2], before)
        self.assertEqual(api("GET", "/api/public/share/" + kept)[0], 200)
        os.unlink(filler)
        # With room again the server goes on, and what it answered as stored is there.
        status, _, raw = api("POST", "/api/share/docs", "{}")
        self.assertEqual(status, 200, raw)
        server.stop()
        with sqlite3.connect(db) as conn:
            self.assertEqual(conn.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            stored = {r[0] for r in conn.execute("SELECT hash FROM Link")}
        conn.close()
        self.assertIn(kept, stored)
        self.assertIn(json.loads(raw)["hash"], stored)


if __name__ == "__main__":
    unittest.main()
