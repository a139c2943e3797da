"""Clients that send or take nothing, and floods of connections, against the real server."""

import json
import os
import socket
import stat
import sys
import time
import unittest
from unittest import mock

import harness
from harness import DirvaneTestCase

# No wait in these tests is longer than this for something that must happen.
PATIENCE = 15


def connect(server, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(PATIENCE)
    s.connect((server.host, server.port))
    return s


def read_to_close(s):
    """Everything the server sends until it closes; fails the test on a time-out."""
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return out
        if not chunk:
            return out
        out += chunk


def answered(s):
    """Whether the server has sent anything on `s`, without waiting."""
    s.settimeout(0)
    try:
        return bool(s.recv(1, socket.MSG_PEEK))
    except BlockingIOError:
        return False
    finally:
        s.settimeout(PATIENCE)


def health(server):
    status, _, body = server.request("GET", "/health")
    return status, body


class LimitsTest(DirvaneTestCase):
    def start_server(self, *args, wrapper=None):
        """A server with user "admin", started through `wrapper` if given."""
        self.root = self.path("root")
        os.makedirs(self.root, exist_ok=True)
        pw = self.hash_password("secret")
        args = ["--password", pw, "--root", self.root] + list(args)
        if wrapper:
            # The wrapper's first argument is the real executable.
            real = os.path.abspath(harness.BIN)
            with mock.patch.object(harness, "BIN", wrapper):
                server = self.start(real, *args)
        else:
            server = self.start(*args)
        status, _, body = server.request(
            "POST", "/api/login", body=json.dumps({"username": "admin", "password": "secret"}))
        self.assertEqual(status, 200, body)
        self.token = body.decode()
        return server

    def hold(self, server, count, first_bytes=b""):
        socks = []
        for _ in range(count):
            s = connect(server)
            if first_bytes:
                s.sendall(first_bytes)
            socks.append(s)
        self.addCleanup(lambda: [s.close() for s in socks])
        return socks

    def test_idle_flood_beyond_the_cap_leaves_health_answering(self):
        server = self.start_server("--max-connections", "20")
        self.hold(server, 40)
        for _ in range(5):
            self.assertEqual(health(server), (200, b'{"status":"OK"}'))
        self.assertNotIn("Too many open files", server.log())

    def test_flood_beyond_the_descriptor_limit_leaves_health_answering(self):
        # The server runs with 256 descriptors at most and is given more idle connections than
        # that; the cap it derives from the limit keeps accepting and its files working.
        wrapper = self.path("limited")
        with open(wrapper, "w") as f:
            f.write("#!%s\nimport os, resource, sys\n"
                    "resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))\n"
                    "os.execv(sys.argv[1], sys.argv[1:])\n" % sys.executable)
        os.chmod(wrapper, stat.S_IRWXU)
        server = self.start_server(wrapper=wrapper)
        self.hold(server, 300)
        for _ in range(5):
            self.assertEqual(health(server), (200, b'{"status":"OK"}'))
        status, _, _ = server.request("GET", "/api/resources/", headers={"X-Auth": self.token})
        self.assertEqual(status, 200)
        self.assertNotIn("Too many open files", server.log())

    def test_busy_connections_at_the_cap_answer_503_to_newcomers(self):
        # The head deadline is far off, so that however slow the machine, the connections are
        # still busy when the newcomer arrives (the deadline itself is tested below).
        server = self.start_server("--max-connections", "5", "--read-header-timeout", "60s")
        # Requests whose heads never end keep every connection busy. The login's connection may
        # still be finishing, and a connection that meets it at the cap is refused: refused
        # ones are made again until five are held.
        held = []
        for _ in range(50):
            held += self.hold(server, 5 - len(held), b"GET /health HTTP/1.1\r\nHost: x\r\n")
            time.sleep(0.3)
            held = [h for h in held if not answered(h)]
            if len(held) == 5:
                break
        self.assertEqual(len(held), 5)
        s = connect(server)
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        answer = read_to_close(s)
        s.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), answer)
        self.assertIn(b"\r\nRetry-After: 1\r\n", answer)
        # The busy ones go, and service resumes.
        for h in held:
            h.close()
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            status, _ = health(server)
            if status == 200:
                break
            time.sleep(0.2)
        self.assertEqual(health(server), (200, b'{"status":"OK"}'))

    def test_trickling_head_is_cut_at_the_head_deadline(self):
        server = self.start_server("--read-header-timeout", "1s")
        s = connect(server)
        start = time.monotonic()
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
        s.settimeout(0.2)
        answer = b""
        while time.monotonic() - start < PATIENCE:
            try:
                s.sendall(b"X-Pad: 1\r\n")
                chunk = s.recv(4096)
            except socket.timeout:
                continue
            except (BrokenPipeError, ConnectionResetError):
                break
            if not chunk:
                break
            answer += chunk
        s.close()
        elapsed = time.monotonic() - start
        self.assertTrue(answer.startswith(b"HTTP/1.1 408 Request Timeout\r\n"), answer)
        self.assertGreaterEqual(elapsed, 0.9)
        self.assertLess(elapsed, PATIENCE)

    def test_upload_declaring_2gb_that_stalls_is_dropped(self):
        server = self.start_server("--read-timeout", "1s")
        s = connect(server)
        s.sendall(b"POST /api/resources/big.bin?override=true HTTP/1.1\r\nHost: x\r\n"
                  b"X-Auth: " + self.token.encode() + b"\r\n"
                  b"Content-Length: 2147483648\r\n\r\n")
        s.sendall(b"x" * (1 << 20))
        start = time.monotonic()
        read_to_close(s)
        s.close()
        elapsed = time.monotonic() - start
        self.assertGreaterEqual(elapsed, 0.9)
        self.assertLess(elapsed, PATIENCE)
        self.assertEqual(health(server), (200, b'{"status":"OK"}'))

    def test_slow_download_that_keeps_moving_is_never_cut(self):
        server = self.start_server("--write-timeout", "1s")
        data = os.urandom(8 << 20)
        with open(os.path.join(self.root, "big.bin"), "wb") as f:
            f.write(data)
        s = connect(server, rcvbuf=16384)
        s.sendall(b"GET /api/raw/big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  b"X-Auth: " + self.token.encode() + b"\r\n\r\n")
        start = time.monotonic()
        got = b""
        while True:
            chunk = s.recv(16384)
            if not chunk:
                break
            got += chunk
            time.sleep(0.002)
        s.close()
        head, _, body = got.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)
        self.assertEqual(len(body), len(data))
        self.assertTrue(body == data)
        self.assertGreater(time.monotonic() - start, 1.0)

    def test_invalid_limit_values_are_fatal(self):
        for flag, value, message in [
            ("--read-timeout", "soon", '--read-timeout: invalid duration "soon"'),
            ("--idle-timeout", "-5s", '--idle-timeout: invalid duration "-5s"'),
            ("--max-connections", "many", '--max-connections: invalid number "many"'),
        ]:
            out = self.run_cmd("--port", "0", flag, value, timeout=15)
            self.assertEqual(out.returncode, 1, (flag, out.stdout, out.stderr))
            self.assertIn(message, out.stdout + out.stderr)


if __name__ == "__main__":
    unittest.main()
