"""Thousands of kept-alive connections held open at once against the real server."""

import json
import os
import resource
import socket
import threading
import time

from harness import DirvaneTestCase

# No wait in these tests is longer than this for something that must happen.
PATIENCE = 30
# As many idle connections as the descriptor limit leaves room for, up to this.
WANTED = 10000
# Far fewer than one thread per connection, with room for the image library's own threads and
# workers added while requests arrive in bursts.
MAX_THREADS = 200

HEALTH = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
HEALTH_BODY = b'{"status":"OK"}'


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} in /proc/{pid}/status")


def read_answer(s):
    """One answer with a Content-Length body; fails the test on a time-out or a close."""
    got = b""
    while True:
        head, sep, rest = got.partition(b"\r\n\r\n")
        if sep:
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(rest) >= length:
                return head, rest[:length]
        chunk = s.recv(65536)
        if not chunk:
            raise AssertionError("connection closed after %r" % got)
        got += chunk


class ConnectionsTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        # This process and the server each need a descriptor per connection, and a reserve.
        self.count = min(WANTED, hard * 7 // 8 - 200)
        self.assertGreaterEqual(self.count, 100, "descriptor limit too low")
        self.root = self.path("root")
        os.makedirs(self.root)
        # Room for every held connection and a few more, so none is evicted for a newcomer.
        self.server = self.start("--password", self.hash_password("secret"), "--root", self.root,
                                 "--max-connections", str(self.count + 64))
        status, _, body = self.server.request(
            "POST", "/api/login", body=json.dumps({"username": "admin", "password": "secret"}))
        self.assertEqual(status, 200, body)
        self.token = body.decode()

    def connect(self):
        s = socket.create_connection((self.server.host, self.server.port), timeout=PATIENCE)
        self.addCleanup(s.close)
        return s

    def hold_idle(self):
        """`self.count` connections that each were answered once and are kept alive."""
        socks = []
        for _ in range(self.count):
            s = self.connect()
            s.sendall(HEALTH)
            socks.append(s)
        for s in socks:
            head, body = read_answer(s)
            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)
            self.assertEqual(body, HEALTH_BODY)
        return socks

    def assert_all_still_served(self, socks):
        for s in socks:
            s.sendall(HEALTH)
        for s in socks:
            head, body = read_answer(s)
            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)

    def threads(self):
        return proc_status(self.server.proc.pid, "Threads")

    def test_idle_connections_hold_no_thread_while_health_answers(self):
        socks = self.hold_idle()
        held = self.threads()
        self.assertLess(held, MAX_THREADS, f"{held} threads for {len(socks)} idle connections")
        for _ in range(20):
            self.assertEqual(self.server.request("GET", "/health")[::2], (200, HEALTH_BODY))
        self.assert_all_still_served(socks)
        self.assertLess(self.threads(), MAX_THREADS)

    def test_slow_upload_proceeds_while_idle_connections_are_held(self):
        socks = self.hold_idle()
        chunk = os.urandom(32 * 1024)
        pieces = 20
        up = self.connect()
        up.sendall(b"POST /api/resources/slow.bin?override=true HTTP/1.1\r\nHost: x\r\n"
                   b"X-Auth: " + self.token.encode() + b"\r\n"
                   b"Content-Length: " + str(len(chunk) * pieces).encode() + b"\r\n\r\n")
        failures = []

        def trickle():
            try:
                for _ in range(pieces):
                    up.sendall(chunk)
                    time.sleep(0.05)
            except OSError as e:
                failures.append(e)

        sender = threading.Thread(target=trickle)
        sender.start()
        # While the body trickles in, other clients are answered and threads stay few.
        while sender.is_alive():
            self.assertEqual(self.server.request("GET", "/health")[::2], (200, HEALTH_BODY))
            self.assertLess(self.threads(), MAX_THREADS)
            time.sleep(0.05)
        sender.join()
        self.assertEqual(failures, [])
        head, body = read_answer(up)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"),
                        (head, body, self.server.log()[-2000:]))
        with open(os.path.join(self.root, "slow.bin"), "rb") as f:
            self.assertTrue(f.read() == chunk * pieces)
        self.assert_all_still_served(socks)


if __name__ == "__main__":
    import unittest
    unittest.main()
