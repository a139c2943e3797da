"""The decoder workers of a real server: their confinement seen from outside, and what a crash,
a hang, a bomb or a hidden file does to a preview request and to every request after it."""

import json
import os
import shutil
import signal
import struct
import subprocess
import threading
import zlib

import harness
from harness import DirvaneTestCase, poll


def png_claiming(width, height):
    """A PNG whose header declares `width` x `height` pixels and whose data is a few rows of
    zeros: a decompression bomb of a few hundred bytes."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = zlib.compress(b"\0" * (width * 3 + 1) * 4, 9)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", rows) + chunk(b"IEND", b""))


class WorkersTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        os.mkdir(self.root)
        self.photo = os.path.join(self.root, "photo.jpg")
        subprocess.run(["vips", "gaussnoise", self.photo, "800", "600"], check=True)
        shutil.copy(self.photo, os.path.join(self.root, "other.jpg"))
        self.pw = self.hash_password("secret")

    def serve(self, *extra):
        self.server = self.start("--password", self.pw, "--root", self.root, *extra)
        self.token = self.login("admin")

    def login(self, name):
        status, _, body = self.server.request(
            "POST", "/api/login", body=json.dumps({"username": name, "password": "secret"}))
        self.assertEqual(status, 200, body)
        return body.decode()

    def get(self, path, token=None):
        return self.server.request("GET", path, headers={"X-Auth": token or self.token})

    def assert_healthy(self):
        status, _, body = self.server.request("GET", "/health")
        self.assertEqual((status, body), (200, b'{"status":"OK"}'))

    def workers(self):
        """The server's decoder workers: its children running the hidden sub-command."""
        pids = []
        for task in os.listdir("/proc/%d/task" % self.server.proc.pid):
            try:
                with open("/proc/%d/task/%s/children" % (self.server.proc.pid, task)) as f:
                    children = f.read().split()
            except FileNotFoundError:
                continue  # a thread that ended since the listing
            for pid in children:
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as c:
                        if c.read().split(b"\0")[1:2] == [b"__decoder"]:
                            pids.append(int(pid))
                except (FileNotFoundError, ProcessLookupError):
                    pass
        return sorted(pids)

    @staticmethod
    def ended(pid):
        """True once `pid` has exited (a zombie, or reaped): its descriptors are closed."""
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except FileNotFoundError:
            return True

    def holds_open(self, path):
        """True while the server holds `path` open (a preview being made of it)."""
        fds = "/proc/%d/fd" % self.server.proc.pid
        for fd in os.listdir(fds):
            try:
                if os.readlink(os.path.join(fds, fd)) == path:
                    return True
            except FileNotFoundError:
                pass
        return False

    def preview_in_background(self, name):
        result = {}
        def ask():
            result["answer"] = self.get("/api/preview/thumb/" + name)
        thread = threading.Thread(target=ask)
        thread.start()
        return thread, result

    def test_workers_start_with_the_server_one_per_image_processor_and_are_confined(self):
        self.serve("--img-processors", "3")
        pids = self.workers()
        self.assertEqual(len(pids), 3)
        for pid in pids:
            with open("/proc/%d/status" % pid) as f:
                status = dict(line.split(":", 1) for line in f.read().splitlines())
            self.assertEqual(status["NoNewPrivs"].strip(), "1")
            self.assertEqual(status["Seccomp"].strip(), "2")  # a filter
            with open("/proc/%d/limits" % pid) as f:
                limits = f.read()
            self.assertRegex(limits, r"Max address space\s+2147483648\s+2147483648")
            self.assertRegex(limits, r"Max cpu time\s+\d+\s+3600")
            self.assertRegex(limits, r"Max file size\s+0\s+0")
            # Nothing of the server's environment reaches them.
            with open("/proc/%d/environ" % pid, "rb") as f:
                self.assertNotIn(b"HOME=", f.read())

    def test_a_tighter_address_space_limit_of_the_server_stays_the_bound(self):
        wrapper = self.path("limited.sh")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec prlimit --as=1900000000:1900000000 -- "%s" "$@"\n' %
                    os.path.abspath(harness.BIN))
        os.chmod(wrapper, 0o755)
        real, harness.BIN = harness.BIN, wrapper
        try:
            self.serve("--img-processors", "1")
        finally:
            harness.BIN = real
        [worker] = self.workers()
        with open("/proc/%d/limits" % worker) as f:
            self.assertRegex(f.read(), r"Max address space\s+1900000000\s+1900000000")
        status, _, body = self.get("/api/preview/thumb/photo.jpg")
        self.assertEqual(status, 200, body)

    def test_a_worker_killed_while_idle_is_replaced_and_nobody_notices(self):
        self.serve("--img-processors", "1")
        [first] = self.workers()
        os.kill(first, signal.SIGKILL)
        poll(lambda: self.ended(first), timeout=10)
        status, _, body = self.get("/api/preview/thumb/photo.jpg")
        self.assertEqual(status, 200, body)
        self.assertTrue(body.startswith(b"\xff\xd8"))
        [second] = self.workers()
        self.assertNotEqual(first, second)

    def test_a_worker_that_crashes_mid_preview_answers_an_error_and_is_replaced(self):
        self.serve("--img-processors", "1")
        [worker] = self.workers()
        # Stopped, it cannot take the job; killed once the server has handed it over (the
        # server holds the file open from before it sends until the answer).
        os.kill(worker, signal.SIGSTOP)
        thread, result = self.preview_in_background("photo.jpg")
        poll(lambda: self.holds_open(self.photo), timeout=10)
        self.assert_healthy()
        os.kill(worker, signal.SIGKILL)
        thread.join(30)
        status, _, body = result["answer"]
        self.assertEqual(status, 500, body)
        self.assertIsNotNone(self.server.wait_for("preview decoder ended", 5), self.server.log())
        self.assert_healthy()
        status, _, body = self.get("/api/preview/thumb/other.jpg")
        self.assertEqual(status, 200, body)
        self.assertNotIn(worker, self.workers())

    def test_a_worker_that_hangs_is_killed_at_the_time_limit(self):
        self.serve("--img-processors", "1", "--preview-timeout", "1s")
        [worker] = self.workers()
        os.kill(worker, signal.SIGSTOP)
        thread, result = self.preview_in_background("photo.jpg")
        self.assert_healthy()
        thread.join(30)
        status, _, body = result["answer"]
        self.assertEqual(status, 500, body)
        self.assertIsNotNone(self.server.wait_for("preview decoder timed out", 5),
                             self.server.log())
        poll(lambda: self.ended(worker), timeout=10)
        status, _, body = self.get("/api/preview/thumb/other.jpg")
        self.assertEqual(status, 200, body)

    def test_a_worker_that_failed_on_a_damaged_file_sees_no_other_file(self):
        with open(self.photo, "rb") as f:
            whole = f.read()
        with open(os.path.join(self.root, "cut.jpg"), "wb") as f:
            f.write(whole[:len(whole) // 2])
        self.serve("--img-processors", "1")
        [first] = self.workers()
        status, _, body = self.get("/api/preview/thumb/cut.jpg")
        self.assertEqual(status, 500, body)
        poll(lambda: self.workers() not in ([], [first]), timeout=10)
        status, _, body = self.get("/api/preview/thumb/other.jpg")
        self.assertEqual(status, 200, body)
        self.assertNotIn(first, self.workers())

    def test_a_decompression_bomb_is_never_decoded(self):
        bomb = png_claiming(60_000, 60_000)
        with open(os.path.join(self.root, "bomb.png"), "wb") as f:
            f.write(bomb)
        self.serve("--img-processors", "1")
        [worker] = self.workers()
        # Too many pixels to decode: the file itself, as for any image too large.
        status, _, body = self.get("/api/preview/big/bomb.png")
        self.assertEqual((status, body), (200, bomb))
        self.assert_healthy()
        self.assertEqual(self.workers(), [worker])

    def test_a_hidden_file_has_no_preview_for_a_user_the_rules_keep_from_it(self):
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=duration=1:size=160x120:rate=5",
                        os.path.join(self.root, "secret.mp4")], check=True)
        self.serve()
        self.add_user(2, "guest", self.pw, perm=("download",),
                      rules=[{"regex": False, "allow": False, "path": "/secret.mp4"}])
        guest = self.login("guest")
        # The preview is refused as the file itself is.
        raw_status, _, _ = self.get("/api/raw/secret.mp4", token=guest)
        self.assertIn(raw_status, (403, 404))
        status, _, _ = self.get("/api/preview/thumb/secret.mp4", token=guest)
        self.assertEqual(status, raw_status)
        status, _, body = self.get("/api/preview/thumb/photo.jpg", token=guest)
        self.assertEqual(status, 200, body)
        status, _, body = self.get("/api/preview/thumb/secret.mp4")
        self.assertEqual(status, 200, body)


if __name__ == "__main__":
    import unittest
    unittest.main()
