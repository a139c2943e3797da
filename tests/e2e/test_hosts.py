"""The host names the real server answers to: a page reached under a name an attacker points at
the server (DNS rebinding) gets nothing, above all from a server without logins."""

import http.client
import json
import unittest

from test_auth import AuthTestCase

REFUSAL = b"421 Misdirected Request: this server does not answer to that host name\n"


def request_as(server, host, method="GET", path="/api/login", body=None, headers=None):
    """One request whose Host header is `host`."""
    conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", host)
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        data = body.encode() if isinstance(body, str) else body
        if data is not None:
            conn.putheader("Content-Length", str(len(data)))
        conn.endheaders(data)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


class AllowedHostsTest(AuthTestCase):
    def login_as(self, server, host):
        return request_as(server, host, "POST", "/api/login",
                          json.dumps({"username": "admin", "password": "admin-pw"}))

    def test_any_host_while_the_list_is_empty(self):
        server = self.serve()
        for host in ("127.0.0.1:%d" % server.port, "files.example.com", "rebound.attacker.test"):
            self.assertEqual(self.login_as(server, host)[0], 200, host)

    def test_a_foreign_host_is_refused_when_the_list_is_set(self):
        self.change_settings(allowedHosts=["files.example.com", "127.0.0.1"])
        server = self.serve()
        for host in ("files.example.com", "FILES.example.com:8443", "files.example.com.",
                     "127.0.0.1:%d" % server.port):
            self.assertEqual(self.login_as(server, host)[0], 200, host)
        for host in ("rebound.attacker.test", "files.example.com.attacker.test", "localhost",
                     "[::1]"):
            self.assertEqual(self.login_as(server, host), (421, REFUSAL), host)
        for path in ("/", "/health", "/api/resources/", "/static/x.js", "/api/public/dl/abc"):
            self.assertEqual(request_as(server, "rebound.attacker.test", path=path)[0], 421, path)
        self.assertIsNotNone(server.wait_for("host not allowed: [rebound.attacker.test]"))

    def test_settings_api_sets_the_list_and_keeps_the_administrator_in(self):
        server = self.serve()
        host = "127.0.0.1:%d" % server.port
        status, token = self.login_as(server, host)
        self.assertEqual(status, 200)
        headers = {"X-Auth": token.decode(), "Content-Type": "application/json"}
        status, raw = request_as(server, host, "GET", "/api/settings", headers=headers)
        settings = json.loads(raw)
        settings["allowedHosts"] = ["files.example.com"]
        status, body = request_as(server, host, "PUT", "/api/settings", json.dumps(settings),
                                  headers)
        self.assertEqual(status, 400, body)
        self.assertIn(b"must include the name this page was reached by", body)
        settings["allowedHosts"] = ["files.example.com", "127.0.0.1"]
        status, body = request_as(server, host, "PUT", "/api/settings", json.dumps(settings),
                                  headers)
        self.assertEqual(status, 200, body)
        # The next request already meets the list.
        self.assertEqual(self.login_as(server, "rebound.attacker.test")[0], 421)
        self.assertEqual(self.login_as(server, "files.example.com")[0], 200)


class NoAuthHostsTest(AuthTestCase):
    def setUp(self):
        super().setUp()
        self.set_method("noauth", {})
        with open(self.path("private.txt"), "w") as f:
            f.write("PRIVATE")

    def test_a_server_without_logins_serves_only_addresses_and_localhost(self):
        server = self.serve()
        for host in ("127.0.0.1:%d" % server.port, "localhost:%d" % server.port, "[::1]",
                     "192.168.1.20:8080"):
            status, token = request_as(server, host)
            self.assertEqual(status, 200, host)
        # A rebound name gets nothing: no token, and no file with a token from elsewhere.
        self.assertEqual(request_as(server, "rebound.attacker.test"), (421, REFUSAL))
        status, token = request_as(server, "127.0.0.1")
        self.assertEqual(request_as(server, "rebound.attacker.test", path="/api/raw/private.txt",
                                    headers={"X-Auth": token.decode()})[0], 421)
        self.assertEqual(request_as(server, "127.0.0.1", path="/api/raw/private.txt",
                                    headers={"X-Auth": token.decode()}), (200, b"PRIVATE"))

    def test_a_name_in_the_list_is_served(self):
        self.change_settings(allowedHosts=["nas.lan"])
        server = self.serve()
        self.assertEqual(request_as(server, "nas.lan:8080")[0], 200)
        self.assertEqual(request_as(server, "127.0.0.1")[0], 421)

    def test_command_line_sets_the_list(self):
        out = self.run_cmd("config", "set", "--allowed-hosts", "nas.lan,files.example.com")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("Allowed hosts:", out.stdout)
        self.assertEqual(self.config("settings")["allowedHosts"], ["nas.lan", "files.example.com"])
        server = self.serve()
        self.assertEqual(request_as(server, "files.example.com")[0], 200)
        self.assertEqual(request_as(server, "rebound.attacker.test")[0], 421)
        server.stop()
        out = self.run_cmd("config", "set", "--allowed-hosts", "")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.config("settings")["allowedHosts"], [])


if __name__ == "__main__":
    unittest.main()
