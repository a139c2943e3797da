"""Answers that look like mistakes and are kept as they are, since existing API clients rely on
them (docs/BEHAVIOUR.md, "Answers kept for existing clients"), against the real server: the
status, and the message the log line carries where clients match on it."""

import json
import os
import sqlite3
import unittest

from harness import DirvaneTestCase

# One byte more than bcrypt takes.
LONG_PASSWORD = "p" * 73


class KeptAnswersTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        self.root = self.path("srv")
        os.makedirs(os.path.join(self.root, "docs"))
        with open(os.path.join(self.root, "docs", "a.txt"), "wb") as f:
            f.write(b"alpha")
        self.hash = self.hash_password("secret")
        self.server = self.start("--password", self.hash, "--root", self.root)
        self.add_user(2, "bob", self.hash, scope="/",
                      perm=("create", "rename", "modify", "share", "download"))
        self.tokens = {name: self.login(name) for name in ("admin", "bob")}

    def login(self, name):
        status, _, body = self.server.request(
            "POST", "/api/login", body=json.dumps({"username": name, "password": "secret"}))
        self.assertEqual(status, 200, body)
        return body.decode()

    def api(self, user, method, path, body=None):
        if body is not None and not isinstance(body, (str, bytes)):
            body = json.dumps(body)
        return self.server.request(method, path, body=body, headers={"X-Auth": self.tokens[user]})

    def assert_logged(self, line):
        self.assertIsNotNone(self.server.wait_for(line), self.server.log())

    def stored_ids(self):
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            rows = conn.execute("SELECT id FROM User ORDER BY id").fetchall()
        conn.close()
        return [r[0] for r in rows]

    def test_a_user_id_beyond_64_bits_is_a_server_error_with_the_parse_message(self):
        uid = "99999999999999999999999"
        body = {"what": "user", "which": ["locale"], "data": {"id": 2, "locale": "fr"}}
        for method, payload in (("GET", None), ("PUT", body), ("DELETE", None)):
            with self.subTest(method=method):
                status, _, raw = self.api("admin", method, "/api/users/" + uid, payload)
                self.assertEqual((status, raw), (500, b"500 Internal Server Error\n"))
        self.assert_logged('/api/users/%s: 500 127.0.0.1 strconv.ParseUint: parsing "%s": '
                           'value out of range' % (uid, uid))
        # Not even a user asking for an ID that might be their own gets another answer.
        self.assertEqual(self.api("bob", "GET", "/api/users/" + uid)[0], 500)

    def test_deleting_a_user_who_does_not_exist_is_a_server_error(self):
        status, _, raw = self.api("admin", "DELETE", "/api/users/77")
        self.assertEqual((status, raw), (500, b"500 Internal Server Error\n"))
        self.assert_logged("/api/users/77: 500 127.0.0.1 not found")
        # Reading the same ID is the plain 404.
        self.assertEqual(self.api("admin", "GET", "/api/users/77")[0], 404)
        self.assertEqual(self.stored_ids(), [1, 2])

    def test_passwords_bcrypt_cannot_hash_are_a_server_error(self):
        new = {"what": "user", "which": [],
               "data": {"username": "dave", "password": LONG_PASSWORD, "scope": "/dave"}}
        status, _, _ = self.api("admin", "POST", "/api/users", new)
        self.assertEqual(status, 500)
        self.assert_logged("/api/users: 500 127.0.0.1 bcrypt: password length exceeds 72 bytes")
        self.assertEqual(self.stored_ids(), [1, 2])

        change = {"what": "user", "which": ["password"],
                  "data": {"id": 2, "password": LONG_PASSWORD}}
        self.assertEqual(self.api("bob", "PUT", "/api/users/2", change)[0], 500)
        self.login("bob")  # the password is the one it was

        status, _, _ = self.api("bob", "POST", "/api/share/docs/", {"password": LONG_PASSWORD})
        self.assertEqual(status, 500)
        self.assert_logged("/docs/: 500 127.0.0.1 failed to hash password: bcrypt: "
                           "password length exceeds 72 bytes")

    def test_names_that_do_not_decode_are_a_server_error(self):
        # The destination and the selection are decoded once more after the query itself, so
        # "%25zz" arrives as "%zz", which does not decode.
        status, _, _ = self.api("bob", "PATCH",
                                "/api/resources/docs/a.txt?action=copy&destination=%25zz")
        self.assertEqual(status, 500)
        self.assert_logged('500 127.0.0.1 invalid URL escape "%zz"')
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "docs"))), ["a.txt"])
        status, _, _ = self.api("bob", "GET", "/api/raw/docs?files=%25zz")
        self.assertEqual(status, 500)

    def test_a_link_to_nothing_is_made_and_answers_404_when_used(self):
        status, _, raw = self.api("bob", "POST", "/api/share/nothing/here", "{}")
        self.assertEqual(status, 200, raw)
        link = json.loads(raw)
        self.assertEqual(link["path"], "/nothing/here")
        self.assertEqual(self.server.request("GET", "/api/public/share/" + link["hash"])[0], 404)

    def test_a_name_without_a_home_folder_is_a_server_error(self):
        def edit(settings):
            settings["signup"] = True
            settings["createUserDir"] = True
        self.server = self.edit_settings(self.server, edit)
        status, _, _ = self.server.request(
            "POST", "/api/signup", body=json.dumps({"username": "..", "password": "pw-long-enough"}))
        self.assertEqual(status, 500)
        self.assert_logged("/api/signup: 500 127.0.0.1 invalid user for home dir creation")
        self.assertEqual(self.stored_ids(), [1, 2])


if __name__ == "__main__":
    unittest.main()
