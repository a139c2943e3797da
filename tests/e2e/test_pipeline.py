"""The request pipeline over real connections: routing, base URL, statuses, logging."""

import http.client
import socket
import threading
import unittest

from harness import DirvaneTestCase

CSP = ("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
       "img-src 'self' data: blob:; media-src 'self' blob:; font-src 'self'; worker-src 'self'; "
       "connect-src 'self'; form-action 'self'; frame-ancestors 'self'; object-src 'none'; "
       "base-uri 'none'")


class PipelineTest(DirvaneTestCase):
    @classmethod
    def setUpClass(cls):
        cls.shared = DirvaneTestCase("run")
        cls.shared.setUp()
        pw = cls.shared.hash_password("x")
        cls.server = cls.shared.start("--password", pw, "--baseurl", "/files/")

    @classmethod
    def tearDownClass(cls):
        cls.shared.tearDown()

    def test_base_url_is_stripped_but_not_required(self):
        for path in ("/files/health", "/health"):
            status, headers, body = self.server.request("GET", path)
            self.assertEqual((status, body), (200, b'{"status":"OK"}'), path)
        # "/filesx/health" loses the prefix "/files" and matches nothing.
        status, headers, body = self.server.request("GET", "/filesx/health")
        self.assertEqual(status, 404)
        self.assertNotIn("content-security-policy", headers)

    def test_method_mismatch_is_405_with_empty_body_and_no_security_header(self):
        status, headers, body = self.server.request("PUT", "/api/raw/some/file")
        self.assertEqual((status, body), (405, b""))
        self.assertNotIn("content-security-policy", headers)

    def test_unmatched_paths_fall_through_to_the_index(self):
        for path in ("/api/unknown", "/api/users/", "/some/page"):
            status, headers, body = self.server.request("GET", path)
            self.assertEqual(status, 404, path)
            self.assertEqual(body, b"404 Not Found\n")
            self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
            self.assertEqual(headers["x-content-type-options"], "nosniff")
            self.assertEqual(headers["cache-control"], "no-cache, no-store, must-revalidate")
            self.assertNotIn("content-security-policy", headers)

    def test_matched_routes_carry_the_security_header(self):
        status, headers, _ = self.server.request("DELETE", "/api/shares")
        self.assertNotEqual(status, 405)
        self.assertEqual(headers["content-security-policy"], CSP)

    def test_failed_requests_are_logged_with_the_client_address(self):
        # No proxy is trusted unless configured: forwarding headers name nobody.
        cases = [
            ({}, "127.0.0.1"),
            ({"X-Forwarded-For": "10.0.0.1, 203.0.113.9"}, "127.0.0.1"),
            ({"X-Forwarded-For": "10.0.0.1", "X-Real-Ip": "10.0.0.2"}, "127.0.0.1"),
        ]
        for i, (headers, client) in enumerate(cases):
            path = "/logged-%d" % i
            self.server.request("GET", path, headers=headers)
            line = self.server.wait_for("%s: 404 " % path)
            self.assertIsNotNone(line, self.server.log())
            self.assertTrue(line.endswith("%s: 404 %s <nil>" % (path, client)), line)

    def test_keep_alive_and_idle_connections_do_not_starve_new_ones(self):
        idle = []
        try:
            for _ in range(64):
                s = socket.create_connection((self.server.host, self.server.port))
                idle.append(s)
            conn = self.server.connection()
            for _ in range(3):
                conn.request("GET", "/health")
                resp = conn.getresponse()
                self.assertEqual(resp.read(), b'{"status":"OK"}')
            conn.close()
        finally:
            for s in idle:
                s.close()

    def test_concurrent_clients(self):
        errors = []

        def worker():
            try:
                conn = self.server.connection()
                for _ in range(50):
                    conn.request("GET", "/health")
                    if conn.getresponse().read() != b'{"status":"OK"}':
                        errors.append("bad body")
                conn.close()
            except Exception as e:  # collected and reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=worker) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])


if __name__ == "__main__":
    unittest.main()
