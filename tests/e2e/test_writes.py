"""Writes that do not finish: clients that go away, a killed server, a full disk, special files
and hidden destinations, against the real server. The file a write replaces must survive."""

import json
import os
import resource
import socket
import sqlite3
import time
import unittest

from harness import DirvaneTestCase

PARTIAL = ".dirvane-partial-"
PERMS = ("admin", "execute", "create", "rename", "modify", "delete", "share", "download")


class WritesTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        os.mkdir(self.root)
        self.db = self.path("dirvane.db")
        self.args = ["--password", self.hash_password("admin-pw"), "--root", self.root]
        self.start(*self.args).stop()
        # bob may do everything but administer, and does not see /dst/secret.txt.
        with sqlite3.connect(self.db) as conn:
            record = json.loads(conn.execute(
                "SELECT value FROM User WHERE username = 'admin'").fetchone()[0])
            record.update(id=2, username="bob", password=self.hash_password("bob-pw"))
            record["perm"] = {k: k != "admin" for k in PERMS}
            record["rules"] = [{"regex": False, "allow": False, "path": "/dst/secret.txt",
                                "regexp": None}]
            conn.execute("INSERT INTO User(id, username, value) VALUES(?, ?, ?)",
                         (2, "bob", json.dumps(record)))
        self.serve()

    def serve(self):
        self.server = self.start(*self.args)
        self.admin = self.login("admin", "admin-pw")
        self.bob = self.login("bob", "bob-pw")

    def login(self, name, password):
        status, _, body = self.server.request(
            "POST", "/api/login", body=json.dumps({"username": name, "password": password}))
        self.assertEqual(status, 200, body)
        return body.decode()

    def req(self, method, path, body=None, token=None):
        return self.server.request(method, path, body=body,
                                   headers={"X-Auth": token or self.bob})

    def write(self, rel, data):
        full = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)

    def read(self, rel):
        with open(os.path.join(self.root, rel), "rb") as f:
            return f.read()

    def partials(self, rel=""):
        return [n for n in os.listdir(os.path.join(self.root, rel)) if n.startswith(PARTIAL)]

    def written(self, rel, size):
        """Whether a file being written in `rel` holds at least `size` bytes."""
        return any(os.path.getsize(os.path.join(self.root, rel, p)) >= size
                   for p in self.partials(rel))

    def listed(self, rel="", token=None):
        status, _, body = self.req("GET", "/api/resources/" + rel, token=token)
        self.assertEqual(status, 200, body)
        return sorted(i["name"] for i in json.loads(body)["items"])

    def begin_write(self, method, path, total, sent):
        """A request declaring `total` body bytes of which only `sent` are sent; the open
        socket is returned."""
        sock = socket.create_connection((self.server.host, self.server.port), timeout=10)
        head = ("%s /api/resources/%s HTTP/1.1\r\nHost: localhost\r\nX-Auth: %s\r\n"
                "Content-Length: %d\r\n\r\n" % (method, path, self.bob, total))
        sock.sendall(head.encode() + b"n" * sent)
        return sock

    def wait(self, condition, what, timeout=20):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                self.fail("timed out waiting for " + what + "\n" + self.server.log())
            time.sleep(0.05)

    def test_upload_that_waits_for_the_go_ahead_arrives_whole(self):
        payload = os.urandom(5 << 20)
        with socket.create_connection((self.server.host, self.server.port), timeout=10) as sock:
            sock.sendall(("POST /api/resources/up/big.bin HTTP/1.1\r\nHost: localhost\r\n"
                          "X-Auth: %s\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n"
                          % (self.bob, len(payload))).encode())
            interim = b""
            while b"\r\n\r\n" not in interim:
                interim += sock.recv(1)
            self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
            # In uneven pieces, with pauses, as a client on a slow line sends it.
            at = 0
            for i, size in enumerate((1, 4095, 70000, 1 << 20, len(payload))):
                sock.sendall(payload[at:at + size])
                at = min(at + size, len(payload))
                if i < 3:
                    time.sleep(0.05)
            answer = b""
            while b"\r\n\r\n" not in answer:
                answer += sock.recv(4096)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer)
        self.assertTrue(self.read("up/big.bin") == payload)
        self.assertEqual(self.partials("up"), [])

    def test_client_gone_halfway_leaves_the_original(self):
        original = os.urandom(300 * 1024)
        for method, query in (("POST", "?override=true"), ("PUT", "")):
            with self.subTest(method=method):
                name = method.lower() + ".bin"
                self.write(name, original)
                sock = self.begin_write(method, name + query, 4 << 20, 1536 * 1024)
                # The first chunk of the body is on disk (in a file of its own, or else over
                # the original).
                self.wait(lambda: self.written("", 1) or self.read(name) != original,
                          "the write to begin")
                self.assertEqual(self.read(name), original)
                sock.close()
                self.wait(lambda: self.server.wait_for("/" + name + ": ", 0) is not None,
                          "the failure to be logged")
                self.wait(lambda: not self.partials(), "the temporary file to go")
                self.assertEqual(self.read(name), original)
                self.assertIn(name, self.listed())

    def test_write_in_progress_is_invisible_and_a_kill_leaves_no_trace(self):
        original = b"the original\n" * 1000
        self.write("docs/a.txt", original)
        sock = self.begin_write("POST", "docs/a.txt?override=true", 8 << 20, 3 << 20)
        self.wait(lambda: self.written("docs", 1 << 20) or self.read("docs/a.txt") != original,
                  "the write to begin")
        # Others see the old file and nothing of the new one while it arrives.
        for token in (self.bob, self.admin):
            self.assertEqual(self.listed("docs/", token), ["a.txt"])
            status, _, body = self.req("GET", "/api/raw/docs/a.txt", token=token)
            self.assertEqual((status, body), (200, original))
            status, _, body = self.req("GET", "/api/resources/docs/a.txt", token=token)
            self.assertEqual(json.loads(body)["content"], original.decode())

        self.server.stop(9)
        sock.close()
        self.assertEqual(self.read("docs/a.txt"), original)
        self.assertEqual(len(self.partials("docs")), 1)
        self.serve()
        self.assertIsNotNone(self.server.wait_for("Removed 1 unfinished file", 20),
                             self.server.log())
        self.assertEqual(self.partials("docs"), [])
        self.assertEqual(self.read("docs/a.txt"), original)
        self.assertEqual(self.listed("docs/"), ["a.txt"])

    def plant_leftover(self, name):
        """A temporary file as a crashed writer leaves it, long before any server started."""
        self.write("docs/" + PARTIAL + name, b"x")
        os.utime(os.path.join(self.root, "docs", PARTIAL + name), (1, 1))

    def test_a_second_server_on_the_same_tree_leaves_a_write_in_progress_alone(self):
        # This server's own sweep runs in the background: it is over once it has taken the
        # leftover it met at start, so it cannot be the one that takes the next.
        self.server.stop()
        self.plant_leftover("before")
        self.serve()
        self.assertIsNotNone(self.server.wait_for("Removed 1 unfinished file", 20),
                             self.server.log())
        total, sent = 2 << 20, 1 << 20
        sock = self.begin_write("POST", "docs/new.bin", total, sent)
        self.wait(lambda: os.path.isdir(os.path.join(self.root, "docs")) and
                  self.written("docs", 1), "the write to begin")
        # What a crashed writer left, beside it: the other server's sweep must take that one.
        self.plant_leftover("crashed")
        # Another instance on the same tree, as when one serves a folder above this one's root;
        # its run begins after the write in progress did.
        other = self.start(*self.args, "--database", self.path("other.db"))
        # Its own log says it took the leftover: no third server's sweep did it instead.
        swept = other.wait_for("unfinished file", 20)
        self.assertIsNotNone(swept, other.log())
        self.assertIn("Removed 1 unfinished file", swept)
        self.assertNotIn(PARTIAL + "crashed", self.partials("docs"))
        self.assertEqual(len(self.partials("docs")), 1, other.log())
        sock.sendall(b"n" * (total - sent))
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = sock.recv(4096)
            if not chunk:
                break
            answer += chunk
        sock.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), (answer, self.server.log()))
        self.assertEqual(self.read("docs/new.bin"), b"n" * total)
        self.assertEqual(self.partials("docs"), [])

    def test_full_disk_leaves_the_original(self):
        # The file-size limit makes writes fail as a full disk does ("file too large").
        limit = 256 * 1024
        resource.prlimit(self.server.proc.pid, resource.RLIMIT_FSIZE, (limit, limit))
        original = b"o" * 1000
        self.write("kept.txt", original)
        body = b"n" * (1 << 20)
        for method, path in (("POST", "kept.txt?override=true"), ("PUT", "kept.txt"),
                             ("POST", "new.bin")):
            with self.subTest(method=method, path=path):
                status, _, _ = self.req(method, "/api/resources/" + path, body=body)
                self.assertEqual(status, 500)
                self.assertEqual(self.read("kept.txt"), original)
                self.assertFalse(os.path.exists(os.path.join(self.root, "new.bin")))
                self.assertEqual(self.partials(), [])
        self.assertIsNotNone(self.server.wait_for("file too large", 5), self.server.log())
        # The server lives on, and what fits is still written.
        self.assertEqual(self.req("PUT", "/api/resources/kept.txt", body=b"fits")[0], 200)
        self.assertEqual(self.read("kept.txt"), b"fits")

    def test_special_files_answer_at_once(self):
        self.write("dir/a.txt", b"a")
        os.mkfifo(os.path.join(self.root, "dir", "pipe"))
        os.symlink("/dev/zero", os.path.join(self.root, "zero.txt"))
        # Each request would wait for ever on the pipe or read /dev/zero without end; the
        # connection's time-out turns that into a failure here.
        status, _, _ = self.req("PATCH", "/api/resources/dir?action=copy&destination=%2Fcopy")
        self.assertEqual(status, 500)
        self.assertEqual(self.read("copy/a.txt"), b"a")
        self.assertFalse(os.path.lexists(os.path.join(self.root, "copy", "pipe")))
        self.assertIsNotNone(self.server.wait_for("open /dir/pipe: not a regular file", 5))
        self.assertEqual(self.req("GET", "/api/resources/dir/pipe?checksum=md5")[0], 500)
        # The device lies outside the scope: the link to it is refused at once, never read.
        self.assertEqual(self.req("GET", "/api/resources/zero.txt")[0], 403)
        self.assertEqual(self.req("GET", "/api/resources/zero.txt?checksum=sha1")[0], 403)
        status, _, body = self.req("GET", "/api/raw/zero.txt")
        self.assertEqual((status, body), (403, b"403 Forbidden\n"))
        # Listed all the same, as the link it is.
        status, _, body = self.req("GET", "/api/resources/")
        self.assertEqual(status, 200)
        entry = [i for i in json.loads(body)["items"] if i["name"] == "zero.txt"]
        self.assertEqual([(e["isSymlink"], e["type"]) for e in entry], [(True, "invalid_link")])

    def test_copy_never_overwrites_what_the_rules_hide(self):
        self.write("src/a.txt", b"new a")
        self.write("src/secret.txt", b"new secret")
        self.write("dst/secret.txt", b"bob must not touch this")
        self.assertEqual(self.req("GET", "/api/resources/dst/secret.txt")[0], 403)
        status, _, _ = self.req(
            "PATCH", "/api/resources/src?action=copy&destination=%2Fdst&override=true")
        # The hidden file is passed over without a word: a failure would tell it is there.
        self.assertEqual(status, 200)
        self.assertEqual(self.read("dst/secret.txt"), b"bob must not touch this")
        self.assertEqual(self.read("dst/a.txt"), b"new a")
        # The administrator has no such rule and copies everything.
        status, _, _ = self.req(
            "PATCH", "/api/resources/src?action=copy&destination=%2Fdst&override=true",
            token=self.admin)
        self.assertEqual(status, 200)
        self.assertEqual(self.read("dst/secret.txt"), b"new secret")


if __name__ == "__main__":
    unittest.main()
