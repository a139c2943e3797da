"""Name search over HTTP against the real server and real trees: order, links, rules, names
that are not ASCII or not UTF-8, large trees, and directories the server may not read."""

import json
import os
import socket
import stat
import unittest
import urllib.parse
from unittest import mock

import harness
from harness import DirvaneTestCase

NOBODY = 65534


class SearchTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        os.mkdir(self.root)
        self.pw = self.hash_password("secret")

    def serve(self):
        self.server = self.start("--password", self.pw, "--root", self.root)
        self.token = self.login("admin", "secret")

    def login(self, name, password):
        status, _, body = self.server.request(
            "POST", "/api/login", body=json.dumps({"username": name, "password": password}))
        self.assertEqual(status, 200, body)
        return body.decode()

    def search(self, path, query, token=None):
        url = "/api/search" + urllib.parse.quote(path) + "?query=" + urllib.parse.quote(query)
        status, headers, body = self.server.request("GET", url,
                                                    headers={"X-Auth": token or self.token})
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        return json.loads(body.decode("utf-8"))

    def write(self, rel, data=b""):
        full = os.path.join(os.fsencode(self.root), os.fsencode(rel))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)

    def paths(self, path, query, token=None):
        return [(r["dir"], r["path"]) for r in self.search(path, query, token)]

    def test_walk_order_links_and_queries(self):
        for rel in ["report-2023.pdf", "2023.txt", "REPORTS.md", "annual.txt", "Report.txt",
                    "docs/holiday.jpg", "docs/holiday.txt", "docs/a.pdf", "docs/b.PDF",
                    "docs/my report.txt", "real/inside.txt", "Ünïcode/Straße.txt"]:
            self.write(rel)
        os.symlink("real", os.path.join(self.root, "link"))
        os.symlink("/", os.path.join(self.root, "slash"))
        self.serve()
        self.assertEqual(self.paths("/", ""), [
            (False, "2023.txt"), (False, "REPORTS.md"), (False, "Report.txt"),
            (False, "annual.txt"), (True, "docs"), (False, "docs/a.pdf"), (False, "docs/b.PDF"),
            (False, "docs/holiday.jpg"), (False, "docs/holiday.txt"),
            (False, "docs/my report.txt"), (False, "link"), (True, "real"),
            (False, "real/inside.txt"), (False, "report-2023.pdf"), (False, "slash"),
            (True, "Ünïcode"), (False, "Ünïcode/Straße.txt")])
        # The raw result keeps the key order of the answer.
        status, _, body = self.server.request("GET", "/api/search/docs?query=a.pdf",
                                              headers={"X-Auth": self.token})
        self.assertEqual(body, b'[{"dir":false,"path":"a.pdf"}]')
        cases = [
            ("/", "Report 2023", ["2023.txt", "REPORTS.md", "Report.txt", "docs/my report.txt",
                                  "report-2023.pdf"]),
            ("/", "case:sensitive Report", ["Report.txt"]),
            ("/", '"my report"', ["docs/my report.txt"]),
            ("/", "type:image holiday", ["docs/holiday.jpg"]),
            ("/", "type:pdf", ["docs/a.pdf", "report-2023.pdf"]),
            ("/docs/", "holiday", ["holiday.jpg", "holiday.txt"]),
            ("/", "STRASSE straße", ["Ünïcode/Straße.txt"]),
            ("/", "ünïcode", ["Ünïcode"]),
            ("/Ünïcode", "", ["Straße.txt"]),
            ("/", "inside", ["real/inside.txt"]),  # never through the link
            ("/link", "", []),
            ("/missing", "", []),
            ("/../..", "annual", ["annual.txt"]),
        ]
        for path, query, want in cases:
            with self.subTest(path=path, query=query):
                self.assertEqual([p for _, p in self.paths(path, query)], want)

    def test_names_that_are_not_utf8_give_valid_json(self):
        self.write(b"bad-\xff\xfe.txt")
        self.write('quote"back\\slash\x01.txt')
        self.serve()
        self.assertEqual(sorted(p for _, p in self.paths("/", "")),
                         sorted(["bad-\ufffd\ufffd.txt", 'quote"back\\slash\x01.txt']))

    def test_search_and_listing_write_a_name_in_the_same_bytes(self):
        # Control characters, a quote, a backslash, DEL, a two-byte letter and a stray byte.
        self.write(b'mix\n\t\x01\x1b"\\\x7f\xc3\xa9\xff.txt')
        self.serve()
        want = json.dumps('mix\n\t\x01\x1b"\\\x7f\u00e9\ufffd.txt', ensure_ascii=False)
        want = want.encode("utf-8")
        _, _, found = self.server.request("GET", "/api/search/?query=mix",
                                          headers={"X-Auth": self.token})
        self.assertEqual(found, b'[{"dir":false,"path":' + want + b"}]")
        _, _, listing = self.server.request("GET", "/api/resources/",
                                            headers={"X-Auth": self.token})
        self.assertIn(b'"name":' + want + b",", listing)

    def test_rules_hide_entries_but_not_what_is_below_a_hidden_directory(self):
        self.write(".git/config")
        self.write("secret/plan.txt")
        self.write("secret/inner/deep.txt")
        self.write("open.txt")
        self.write("vault/gold.txt")
        self.serve()
        self.server.stop()
        self.servers.remove(self.server)
        self.add_user(2, "bob", self.pw, hideDotfiles=True, rules=[
            {"regex": False, "allow": False, "path": "/secret/plan.txt", "regexp": None},
            {"regex": False, "allow": False, "path": "/vault/", "regexp": None}])
        self.serve()
        bob = self.login("bob", "secret")
        self.assertEqual(self.paths("/", "", bob), [
            (False, ".git/config"), (False, "open.txt"), (True, "secret"),
            (True, "secret/inner"), (False, "secret/inner/deep.txt")])
        self.assertEqual(self.paths("/", "plan vault gold", bob), [])
        self.assertEqual(self.paths("/", "vault"), [(True, "vault")])

    def test_ten_thousand_entries_in_order(self):
        want = []
        for d in range(10):
            for f in range(1000):
                self.write("d%d/f%04d.txt" % (d, f))
        for d in range(10):
            want.append("d%d" % d)
            want += ["d%d/f%04d.txt" % (d, f) for f in range(1000)]
        self.serve()
        self.assertEqual([p for _, p in self.paths("/", "")], want)
        # An answer this large leaves in pieces while the walk goes on, never counted whole.
        _, headers, _ = self.server.request("GET", "/api/search/?query=",
                                            headers={"X-Auth": self.token})
        self.assertEqual(headers.get("transfer-encoding"), "chunked")
        self.assertNotIn("content-length", headers)
        self.assertEqual(len(self.paths("/", "f0999")), 10)

    def test_client_leaving_mid_answer_leaves_the_server_serving(self):
        for d in range(20):
            for f in range(1000):
                self.write("d%02d/f%04d.txt" % (d, f))
        self.serve()
        for _ in range(3):
            with socket.create_connection((self.server.host, self.server.port)) as s:
                s.sendall(("GET /api/search/?query= HTTP/1.1\r\nHost: x\r\nX-Auth: %s\r\n\r\n"
                           % self.token).encode())
                self.assertTrue(s.recv(1).startswith(b"H"))
        self.assertEqual(len(self.paths("/d07", "f01")), 100)

    def test_unreadable_directory_is_reported_once_and_not_searched(self):
        """The server runs as an unprivileged user, for whom the mode bits count."""
        self.write("locked/secret.txt")
        self.write("locked/sub/x.txt")
        self.write("open/locked-note.txt")
        for base, dirs, files in os.walk(self.dir):
            for name in dirs + files:
                os.lchown(os.path.join(base, name), NOBODY, NOBODY)
        os.chown(self.dir, NOBODY, NOBODY)
        os.chmod(os.path.join(self.root, "locked"), 0)
        wrapper = self.path("as-nobody.sh")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec setpriv --reuid=%d --regid=%d --clear-groups %s "$@"\n'
                    % (NOBODY, NOBODY, os.path.abspath(harness.BIN)))
        os.chmod(wrapper, stat.S_IRWXU)
        with mock.patch.object(harness, "BIN", wrapper):
            self.serve()
        try:
            self.assertEqual(self.paths("/", "locked secret x.txt"),
                             [(True, "locked"), (False, "open/locked-note.txt")])
            self.assertEqual(self.paths("/locked", ""), [])
        finally:
            os.chmod(os.path.join(self.root, "locked"), 0o755)


if __name__ == "__main__":
    unittest.main()
