"""What an outsider or a user with a token can do with names, log lines, forwarding headers,
guesses and old tokens, tried against the real server over loopback.

The database is changed directly only while no server runs.
"""

import http.client
import json
import os
import re
import socket
import stat
import subprocess
import time
import unittest

import test_auth
from harness import BIN
from test_auth import AuthTestCase, decode


def request_from(source, server, method, path, body=None, headers=None):
    """One request whose connection comes from the loopback address `source`."""
    conn = http.client.HTTPConnection(server.host, server.port, timeout=10,
                                      source_address=(source, 0))
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def login_from(source, server, username, password):
    return request_from(source, server, "POST", "/api/login",
                        body=json.dumps({"username": username, "password": password}))


class LoggedServer:
    """A server whose log goes to a file; it is ready once the file says where it listens."""

    def __init__(self, workdir, log_path, env, timeout=15):
        self.proc = subprocess.Popen([BIN, "--port", "0", "--log", log_path], cwd=workdir,
                                     env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.log_path = log_path
        deadline = time.monotonic() + timeout
        while True:
            match = re.search(r"Listening on (\S+)", self.text())
            if match:
                break
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                raise AssertionError("server did not start:\n" + self.text())
            time.sleep(0.05)
        self.host, _, port = match.group(1).rpartition(":")
        self.port = int(port)

    def text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "strict")
        except FileNotFoundError:
            return ""

    def wait_for(self, needle, timeout=10):
        deadline = time.monotonic() + timeout
        while needle not in self.text():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class ListingTest(AuthTestCase):
    def test_a_name_that_is_not_utf8_gives_strict_json_with_nosniff(self):
        with open(os.path.join(os.fsencode(self.dir), b"x\xff.txt"), "wb") as f:
            f.write(b"bytes")
        server = self.serve()
        status, _, token = self.login(server, {"username": "admin", "password": "admin-pw"})
        self.assertEqual(status, 200)
        status, headers, body = server.request("GET", "/api/resources/",
                                               headers={"X-Auth": token.decode()})
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        listing = json.loads(body.decode("utf-8", "strict"))
        names = [item["name"] for item in listing["items"]]
        self.assertIn("x\ufffd.txt", names)


class LogFileTest(AuthTestCase):
    def setUp(self):
        super().setUp()
        self.log_path = self.path("logs", "dirvane.log")
        self.server = LoggedServer(self.dir, self.log_path, self.env)

    def tearDown(self):
        self.server.stop()
        super().tearDown()

    def get(self, path, headers=None, source="127.0.0.1"):
        return request_from(source, self.server, "GET", path, headers=headers)

    def test_an_encoded_newline_in_the_path_forges_no_line(self):
        forged = "2001/01/01 00:00:00 /api/users: 200 203.0.113.1 <nil>"
        target = "/nothing%0A" + forged.replace(" ", "%20") + "%0D%1B[2J"
        self.assertEqual(self.get(target)[0], 404)
        self.assertTrue(self.server.wait_for("/nothing"), self.server.text())
        lines = self.server.text().splitlines()
        self.assertFalse([l for l in lines if l.startswith("2001/")], lines)
        (line,) = [l for l in lines if "/nothing" in l]
        self.assertIn("/nothing\\n2001/01/01 00:00:00 /api/users: 200 203.0.113.1 <nil>\\r\\x1b[2J:"
                      " 404 127.0.0.1 <nil>", line)
        self.assertFalse(any(c < " " for c in line), line)

    def test_the_log_file_is_not_readable_by_others(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.log_path).st_mode) & 0o777, 0o640)


class ForwardedForTest(AuthTestCase):
    def log_server(self, log_name="dirvane.log"):
        self.log_path = self.path(log_name)
        server = LoggedServer(self.dir, self.log_path, self.env)
        self.addCleanup(server.stop)
        return server

    def client_logged_for(self, server, source, name, headers):
        path = "/forwarded-%s" % name
        self.assertEqual(request_from(source, server, "GET", path, headers=headers)[0], 404)
        self.assertTrue(server.wait_for(path + ":"), server.text())
        (line,) = [l for l in server.text().splitlines() if path + ":" in l]
        return re.search(r": 404 (\S*) <nil>$", line).group(1)

    def test_only_a_trusted_proxy_names_the_client(self):
        # The reverse proxy connects from 127.0.0.2 only; everybody else speaks for themselves.
        self.set_method("proxy", {"header": "X-Remote-User", "trustedProxies": ["127.0.0.2"]})
        server = self.log_server()
        spoof = {"X-Forwarded-For": "203.0.113.9", "X-Real-Ip": "198.51.100.1"}
        cases = [
            ("untrusted-peer", "127.0.0.1", spoof, "127.0.0.1"),
            ("other-untrusted-peer", "127.0.0.3", spoof, "127.0.0.3"),
            ("trusted-proxy", "127.0.0.2", spoof, "203.0.113.9"),
            ("trusted-proxy-real-ip", "127.0.0.2", {"X-Real-Ip": "198.51.100.1"}, "198.51.100.1"),
            ("trusted-proxy-no-header", "127.0.0.2", {}, "127.0.0.2"),
        ]
        for name, source, headers, want in cases:
            with self.subTest(name):
                self.assertEqual(self.client_logged_for(server, source, name, headers), want)

    def test_no_proxy_is_trusted_unless_configured(self):
        server = self.log_server()
        self.assertEqual(self.client_logged_for(server, "127.0.0.1", "default",
                                                {"X-Forwarded-For": "203.0.113.9"}),
                         "127.0.0.1")
        server.stop()
        self.change_settings(trustedProxies=["127.0.0.1"])
        server = self.log_server("configured.log")
        self.assertEqual(self.client_logged_for(server, "127.0.0.1", "configured",
                                                {"X-Forwarded-For": "203.0.113.9"}),
                         "203.0.113.9")


class GuessingTest(AuthTestCase):
    def test_repeated_wrong_logins_must_wait(self):
        server = self.serve()
        for i in range(5):
            self.assertEqual(login_from("127.0.0.1", server, "bob", "guess-%d" % i)[0], 403)
        status, headers, body = login_from("127.0.0.1", server, "bob", "guess-5")
        self.assertEqual((status, body), (429, b"429 Too Many Requests\n"))
        self.assertGreaterEqual(int(headers["retry-after"]), 1)
        # The address waits for the name, however right the password.
        self.assertEqual(login_from("127.0.0.1", server, "bob", "bob-pw")[0], 429)
        # Another name is not held back, from the same address or another.
        self.assertEqual(login_from("127.0.0.1", server, "admin", "admin-pw")[0], 200)
        self.assertEqual(login_from("127.0.0.5", server, "admin", "admin-pw")[0], 200)

        # Once the wait is over bob may try again; the right password lets him in and his count
        # starts afresh.
        time.sleep(int(headers["retry-after"]))
        self.assertEqual(login_from("127.0.0.1", server, "bob", "bob-pw")[0], 200)
        for i in range(5):
            self.assertEqual(login_from("127.0.0.1", server, "bob", "again-%d" % i)[0], 403)

    def test_a_burst_of_guesses_gets_only_a_handful_checked(self):
        server = self.serve()
        conn = server.connection()
        statuses = []
        for i in range(60):
            conn.request("POST", "/api/login",
                         body=json.dumps({"username": "bob", "password": "burst-%d" % i}))
            resp = conn.getresponse()
            resp.read()
            statuses.append(resp.status)
        conn.close()
        self.assertLessEqual(statuses.count(403), 7, statuses)
        self.assertEqual(statuses.count(403) + statuses.count(429), 60, statuses)

    def test_many_names_from_one_address_must_wait(self):
        server = self.serve()
        for i in range(20):
            self.assertEqual(login_from("127.0.0.7", server, "user%d" % i, "pw")[0], 403)
        self.assertEqual(login_from("127.0.0.7", server, "admin", "admin-pw")[0], 429)
        self.assertEqual(login_from("127.0.0.8", server, "admin", "admin-pw")[0], 200)

    def test_unknown_names_take_as_long_as_wrong_passwords(self):
        server = self.serve()

        def fastest(name, source):
            best = None
            for i in range(3):
                start = time.monotonic()
                self.assertEqual(login_from(source, server, name, "wrong-%d" % i)[0], 403)
                took = time.monotonic() - start
                best = took if best is None else min(best, took)
            return best

        known = fastest("bob", "127.0.0.11")
        unknown = fastest("nobody-by-this-name", "127.0.0.12")
        # A bcrypt check takes tens of milliseconds; answering without one, well under one.
        self.assertGreater(unknown * 4, known, (unknown, known))


class StaleTokenTest(AuthTestCase):
    script = test_auth.HookTest.script
    answering = test_auth.HookTest.answering
    with_hook = test_auth.HookTest.with_hook

    def test_a_deleted_user_token_is_refused(self):
        token = self.token_for(2)
        server = self.serve()
        self.assertEqual(server.request("GET", "/api/renew", headers={"X-Auth": token})[0], 200)
        server.stop()
        self.delete_user(2)
        server = self.serve()
        self.assertEqual(server.request("GET", "/api/renew", headers={"X-Auth": token})[0], 401)
        self.assertIsNotNone(server.wait_for("/api/renew: 401 127.0.0.1 <nil>"), server.log())

    def test_a_token_from_before_a_password_change_is_refused(self):
        # The hook vouches for whatever password bob logs in with, and the server stores it.
        server = self.with_hook(self.answering("hook.action=auth\n"))
        before = self.token_for(2, iat_ago=5)
        self.assertEqual(server.request("GET", "/api/renew", headers={"X-Auth": before})[0], 200)
        status, _, body = self.login(server, {"username": "bob", "password": "bob-pw"})
        self.assertEqual(status, 200)
        # The same password changes nothing.
        self.assertEqual(server.request("GET", "/api/renew", headers={"X-Auth": before})[0], 200)

        status, _, body = self.login(server, {"username": "bob", "password": "new-pw"})
        self.assertEqual(status, 200)
        self.assertEqual(server.request("GET", "/api/renew", headers={"X-Auth": before})[0], 401)
        new = body.decode()
        decode(self.key, new)
        self.assertEqual(server.request("GET", "/api/renew", headers={"X-Auth": new})[0], 200)
        # Other users' tokens are untouched.
        self.assertEqual(server.request("GET", "/api/renew",
                                        headers={"X-Auth": self.token_for(1, iat_ago=5)})[0], 200)
        server.stop()
        # The change time is kept in the database: a restart does not revive the old token.
        server = self.serve()
        self.assertEqual(server.request("GET", "/api/renew", headers={"X-Auth": before})[0], 401)
        self.assertEqual(server.request("GET", "/api/renew", headers={"X-Auth": new})[0], 200)
        # The stored record keeps its shape.
        self.assertEqual(sorted(self.user("bob")), sorted(self.user("admin")))


if __name__ == "__main__":
    unittest.main()
