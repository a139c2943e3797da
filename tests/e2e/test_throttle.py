"""Guessing passwords against the real server: a stranger's failures never lock the owner of a
name out, and forwarding headers rotate the counted address only when they come from a proxy
the administrator trusts."""

import json
import unittest

from test_auth import AuthTestCase
from test_hardening import login_from, request_from


def login_via(server, forwarded_for, username, password):
    """A login over loopback whose X-Forwarded-For names `forwarded_for`."""
    return server.request("POST", "/api/login",
                          body=json.dumps({"username": username, "password": password}),
                          headers={"X-Forwarded-For": forwarded_for})


class LoginThrottleTest(AuthTestCase):
    def setUp(self):
        super().setUp()
        self.add_user(3, "alice2", "alice2-pw")

    def test_failures_from_many_addresses_do_not_lock_the_owner_out(self):
        # The proxy in front is this loopback client: its header names the client.
        self.change_settings(trustedProxies=["127.0.0.1"])
        server = self.serve()
        for i in range(8):
            self.assertEqual(login_via(server, "198.51.100.%d" % (i + 1), "alice2", "guess")[0],
                             403)
        status, _, body = login_via(server, "203.0.113.50", "alice2", "alice2-pw")
        self.assertEqual(status, 200, body)
        self.assert_token_of(body, 3)
        # The administrator too, after failures spread thinly over a crowd of addresses.
        for i in range(8):
            self.assertEqual(login_via(server, "198.51.101.%d" % (i + 1), "admin", "guess")[0],
                             403)
        self.assertEqual(login_via(server, "203.0.113.51", "admin", "admin-pw")[0], 200)
        # An address that keeps guessing one name does wait.
        # (A few tries past the free ones: on a busy machine the first wait may be over before
        # the next try arrives.)
        statuses = [login_via(server, "192.0.2.9", "alice2", "guess-%d" % i)[0]
                    for i in range(8)]
        self.assertEqual(statuses[:5], [403] * 5)
        self.assertIn(429, statuses[5:])
        self.assertEqual(login_via(server, "192.0.2.9", "alice2", "alice2-pw")[0], 429)
        self.assertEqual(login_via(server, "192.0.2.10", "alice2", "alice2-pw")[0], 200)

    def test_failures_from_one_address_do_not_lock_the_owner_out(self):
        server = self.serve()
        for i in range(8):
            self.assertIn(login_from("127.0.0.9", server, "alice2", "guess-%d" % i)[0], (403, 429))
        self.assertEqual(login_from("127.0.0.9", server, "alice2", "alice2-pw")[0], 429)
        status, _, body = login_from("127.0.0.10", server, "alice2", "alice2-pw")
        self.assertEqual(status, 200, body)

    def test_an_account_holder_signing_in_between_guesses_keeps_the_address_limited(self):
        server = self.serve()
        # Nineteen wrong guesses at other names from one address: each name is tried once, so
        # only the address's own count grows, one short of its limit of twenty.
        for i in range(19):
            self.assertEqual(login_from("127.0.0.11", server, "stranger%d" % i, "guess")[0], 403)
        # The guesser's own account signs in from the same address: that settles its own
        # attempt and nothing else.
        status, _, body = login_from("127.0.0.11", server, "alice2", "alice2-pw")
        self.assertEqual(status, 200, body)
        # The twentieth failure is the last free one; the guesses after it wait. (A few tries:
        # on a busy machine the first wait may be over before the next try arrives.)
        statuses = [login_from("127.0.0.11", server, "other%d" % i, "guess")[0]
                    for i in range(6)]
        self.assertEqual(statuses[0], 403)
        self.assertIn(429, statuses[1:])

    def test_rotating_forwarded_for_from_an_untrusted_peer_is_throttled(self):
        server = self.serve()
        statuses = [login_via(server, "198.51.100.%d" % (i + 1), "user%d" % i, "guess")[0]
                    for i in range(90)]
        self.assertEqual(statuses[:20], [403] * 20)
        self.assertEqual(set(statuses[20:]), {429})
        # The spoofed addresses reach no log line.
        self.assertNotIn("198.51.100.", server.log())
        # The peer itself is held back, whatever it writes; other peers are not.
        self.assertEqual(login_via(server, "203.0.113.7", "admin", "admin-pw")[0], 429)
        self.assertEqual(login_from("127.0.0.2", server, "admin", "admin-pw")[0], 200)


class TrustedProxiesSettingTest(AuthTestCase):
    def test_command_line_and_settings_api_set_the_trusted_proxies(self):
        out = self.run_cmd("config", "set", "--trusted-proxies", "bogus")
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("invalid trusted proxy network: bogus", out.stderr)
        self.assertEqual(self.config("settings").get("trustedProxies", []), [])
        out = self.run_cmd("config", "set", "--trusted-proxies", "127.0.0.1,10.0.0.0/8")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.config("settings")["trustedProxies"], ["127.0.0.1", "10.0.0.0/8"])
        server = self.serve()
        # Rotating the header now rotates the counted address: the proxy is trusted.
        for i in range(25):
            self.assertEqual(login_via(server, "198.51.100.%d" % i, "n%d" % i, "guess")[0], 403)
        status, _, token = self.login(server, {"username": "admin", "password": "admin-pw"})
        self.assertEqual(status, 200)
        headers = {"X-Auth": token.decode()}
        status, _, raw = server.request("GET", "/api/settings", headers=headers)
        settings = json.loads(raw)
        settings["trustedProxies"] = ["10.0.0.0/33"]
        status, _, body = server.request("PUT", "/api/settings", body=json.dumps(settings),
                                         headers=headers)
        self.assertEqual(status, 400, body)
        self.assertIn(b"invalid trusted proxy network: 10.0.0.0/33", body)
        # An empty list takes effect at once: the header names nobody any more.
        settings["trustedProxies"] = []
        status, _, body = server.request("PUT", "/api/settings", body=json.dumps(settings),
                                         headers=headers)
        self.assertEqual(status, 200, body)
        statuses = [login_via(server, "203.0.113.%d" % i, "m%d" % i, "guess")[0]
                    for i in range(21)]
        self.assertEqual(statuses, [403] * 20 + [429])


class SharePasswordThrottleTest(AuthTestCase):
    def test_guesses_at_a_link_do_not_shut_out_its_recipients(self):
        with open(self.path("report.txt"), "w") as f:
            f.write("THE REPORT")
        server = self.serve()
        status, _, token = self.login(server, {"username": "admin", "password": "admin-pw"})
        self.assertEqual(status, 200)
        status, _, raw = server.request("POST", "/api/share/report.txt",
                                        body=json.dumps({"password": "open sesame"}),
                                        headers={"X-Auth": token.decode()})
        self.assertEqual(status, 200, raw)
        link = "/api/public/dl/" + json.loads(raw)["hash"]
        # One stranger's guesses from many addresses, then many from one.
        for i in range(4):
            status = request_from("127.0.3.%d" % (i + 1), server, "GET", link,
                                  headers={"X-SHARE-PASSWORD": "guess"})[0]
            self.assertEqual(status, 401)
        statuses = [request_from("127.0.4.1", server, "GET", link,
                                 headers={"X-SHARE-PASSWORD": "guess-%d" % i})[0]
                    for i in range(13)]
        self.assertEqual(statuses[:10], [401] * 10)
        self.assertIn(429, statuses[10:])
        # A recipient with the password, from an address that has not guessed, gets the file.
        status, _, body = request_from("127.0.5.1", server, "GET", link,
                                       headers={"X-SHARE-PASSWORD": "open%20sesame"})
        self.assertEqual((status, body), (200, b"THE REPORT"))


if __name__ == "__main__":
    unittest.main()
