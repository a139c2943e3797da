"""Who may do what over WebDAV: a non-administrator confined to their scope and hidden from what
a deny rule names, tried through every method; each right withheld in turn; the webdav right;
guessed Basic passwords slowed by the login throttle; remembered credentials forgotten when the
password changes; Basic over plain HTTP from elsewhere than loopback; hostile XML."""

import json
import os
import socket
import unittest

from dav_harness import DavCase, basic
from test_hardening import request_from

EVERY = ("execute", "create", "rename", "modify", "delete", "share", "download")
SECRET_RULE = [{"regex": False, "allow": False, "path": "/secret", "regexp": None}]


class DavScopeAndRulesTest(DavCase):
    def setUp(self):
        super().setUp()
        self.write("admin-only.txt", b"A")
        self.write("users/bob/mine.txt", b"B")
        self.write("users/bob/secret/hidden.txt", b"S")
        self.write("users/bob/docs/d.txt", b"D")
        self.add_user(2, "bob", self.hash, perm=EVERY, rules=SECRET_RULE, scope="/users/bob")

    def bob(self, method, path, body=None, headers=None):
        return self.dav(method, path, body=body, headers=headers, user="bob")

    def test_listing_shows_the_scope_without_what_the_rule_hides(self):
        found = self.propfind("/", "1", user="bob")
        self.assertEqual(sorted(found), ["/dav/", "/dav/docs/", "/dav/mine.txt"])

    def test_hidden_entries_are_not_found_by_any_method(self):
        for method, path, headers in [
                ("PROPFIND", "/secret", {"Depth": "0"}),
                ("PROPFIND", "/secret/hidden.txt", {"Depth": "0"}),
                ("GET", "/secret/hidden.txt", {}),
                ("HEAD", "/secret/hidden.txt", {}),
                ("DELETE", "/secret/hidden.txt", {}),
                ("PROPPATCH", "/secret/hidden.txt", {}),
                ("COPY", "/secret/hidden.txt", {"Destination": "/dav/x.txt"}),
                ("MOVE", "/secret", {"Destination": "/dav/open"})]:
            status, _, _ = self.bob(method, path, headers=headers)
            self.assertIn(status, (403, 404), (method, path))
        for method, path, body, headers in [
                ("PUT", "/secret/new.txt", b"x", {}),
                ("MKCOL", "/secret/new", None, {}),
                ("COPY", "/mine.txt", None, {"Destination": "/dav/secret/m.txt"}),
                ("MOVE", "/mine.txt", None, {"Destination": "/dav/secret/m.txt"})]:
            status, _, _ = self.bob(method, path, body=body, headers=headers)
            self.assertEqual(status, 403, (method, path))
        self.assertEqual(self.read("users/bob/secret/hidden.txt"), b"S")
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "users/bob/secret"))),
                         ["hidden.txt"])
        self.assertEqual(self.read("users/bob/mine.txt"), b"B")

    def test_a_folder_holding_hidden_entries_is_not_moved_away_from_its_rule(self):
        # The JSON API refuses it as well: the hidden folder's rule would no longer reach it.
        status, _, _ = self.bob("MOVE", "/", headers={"Destination": "/dav/elsewhere"})
        self.assertEqual(status, 403)
        os.makedirs(os.path.join(self.root, "users/bob/box/secret"))
        self.add_user(3, "carol", self.hash, perm=EVERY, scope="/users/bob",
                      rules=[{"regex": False, "allow": False, "path": "/box/secret",
                              "regexp": None}])
        status, _, _ = self.dav("MOVE", "/box", headers={"Destination": "/dav/box2"},
                                user="carol")
        self.assertEqual(status, 403)
        self.assertTrue(os.path.isdir(os.path.join(self.root, "users/bob/box/secret")))

    def test_nothing_outside_the_scope(self):
        for path in ("/../admin-only.txt", "/%2e%2e/admin-only.txt", "/admin-only.txt"):
            status, _, body = self.bob("GET", path)
            self.assertEqual(status, 404, (path, body))
        for dest in ("/dav/../admin-only.txt", "/api/resources/x", "/other/x",
                     "http://h/dav/%2e%2e/%2e%2e/admin-only.txt"):
            status, _, _ = self.bob("COPY", "/mine.txt", headers={"Destination": dest})
            self.assertIn(status, (400, 403), dest)
        self.assertEqual(self.read("admin-only.txt"), b"A")
        # A destination is read in the user's view: "/x" is their scope's "/x".
        status, _, _ = self.bob("COPY", "/mine.txt", headers={"Destination": "/dav/copy.txt"})
        self.assertEqual(status, 201)
        self.assertEqual(self.read("users/bob/copy.txt"), b"B")
        self.assertFalse(os.path.exists(os.path.join(self.root, "copy.txt")))


class DavRightsTest(DavCase):
    def setUp(self):
        super().setUp()
        self.write("u/f.txt", b"F")
        self.write("u/dir/g.txt", b"G")
        for uid, lacking in enumerate(("create", "modify", "delete", "rename", "download"),
                                      start=2):
            self.add_user(uid, "no_" + lacking, self.hash, perm=set(EVERY) - {lacking},
                          scope="/u")
        self.add_user(10, "no_webdav", self.hash, perm=EVERY, scope="/u",
                      perm_webdav=False)

    def test_each_withheld_right_refuses_its_methods(self):
        table = [
            ("no_create", "PUT", "/new.txt", b"n", {}),
            ("no_create", "MKCOL", "/newdir", None, {}),
            ("no_create", "COPY", "/f.txt", None, {"Destination": "/dav/c.txt"}),
            ("no_modify", "PUT", "/f.txt", b"changed", {}),
            ("no_modify", "PROPPATCH", "/f.txt",
             b'<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><z:a xmlns:z="urn:z">1</z:a>'
             b'</D:prop></D:set></D:propertyupdate>', {}),
            ("no_modify", "COPY", "/dir/g.txt", None, {"Destination": "/dav/f.txt"}),
            ("no_delete", "DELETE", "/f.txt", None, {}),
            ("no_rename", "MOVE", "/f.txt", None, {"Destination": "/dav/m.txt"}),
            ("no_download", "GET", "/f.txt", None, {}),
            ("no_webdav", "PROPFIND", "/", None, {"Depth": "0"}),
            ("no_webdav", "GET", "/f.txt", None, {}),
        ]
        for user, method, path, body, headers in table:
            status, _, _ = self.dav(method, path, body=body, headers=headers, user=user)
            self.assertEqual(status, 403, (user, method, path))
        self.assertEqual(self.read("u/f.txt"), b"F")
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "u"))), ["dir", "f.txt"])
        # With the right, the same requests go through.
        self.assertEqual(self.dav("PUT", "/new.txt", body=b"n", user="no_delete")[0], 201)
        self.assertEqual(self.dav("DELETE", "/new.txt", user="no_create")[0], 204)


class DavBasicTest(DavCase):
    def test_guessing_is_throttled_and_the_owner_gets_in_from_elsewhere(self):
        statuses = [request_from("127.0.0.7", self.server, "PROPFIND", "/dav/",
                                 headers={"Depth": "0",
                                          "Authorization": basic("admin", "guess-%d" % i)})[0]
                    for i in range(8)]
        self.assertEqual(statuses[:5], [401] * 5)
        self.assertIn(429, statuses[5:])
        right = {"Depth": "0", "Authorization": basic("admin", self.password)}
        self.assertEqual(request_from("127.0.0.7", self.server, "PROPFIND", "/dav/",
                                      headers=right)[0], 429)
        self.assertEqual(request_from("127.0.0.8", self.server, "PROPFIND", "/dav/",
                                      headers=right)[0], 207)

    def test_a_changed_password_ends_remembered_credentials(self):
        self.assertEqual(self.dav("PROPFIND", "/", headers={"Depth": "0"})[0], 207)
        token = self.token()
        new = "another-secret-42"
        status, _, body = self.server.request(
            "PUT", "/api/users/1", headers={"X-Auth": token},
            body=json.dumps({"what": "user", "which": ["password"],
                             "data": {"id": 1, "password": new}}))
        self.assertEqual(status, 200, body)
        self.assertEqual(self.dav("PROPFIND", "/", headers={"Depth": "0"})[0], 401)
        self.assertEqual(self.dav("PROPFIND", "/", headers={"Depth": "0"}, password=new)[0], 207)

    def non_loopback_address(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.connect(("192.0.2.1", 9))
                address = s.getsockname()[0]
            except OSError:
                return None
        return None if address.startswith("127.") else address

    def test_basic_over_plain_http_only_from_loopback_unless_allowed(self):
        address = self.non_loopback_address()
        if address is None:
            self.skipTest("no address but loopback here")
        self.server.stop()
        self.servers.remove(self.server)
        server = self.start("--root", self.root, "--address", "0.0.0.0")
        headers = {"Depth": "0", "Authorization": basic("admin", self.password)}
        server.host = address
        self.assertEqual(server.request("PROPFIND", "/dav/", headers=headers)[0], 403)
        server = self.edit_settings(
            server, lambda s: s.setdefault("webdav", {}).update(allowBasicOverHttp=True))
        server.host = address
        self.assertEqual(server.request("PROPFIND", "/dav/", headers=headers)[0], 207)


class DavHostileXmlTest(DavCase):
    def test_hostile_bodies_are_refused_and_nothing_is_fetched(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        listener.setblocking(False)
        port = listener.getsockname()[1]
        self.addCleanup(listener.close)
        laughs = ('<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a "aaaaaaaaaa">' +
                  "".join('<!ENTITY %s "%s">' % (chr(98 + i), ("&%s;" % chr(97 + i)) * 10)
                          for i in range(8)) +
                  ']><D:propfind xmlns:D="DAV:"><D:prop><x>&i;</x></D:prop></D:propfind>')
        cases = [
            ("billion laughs", laughs),
            ("external file", '<!DOCTYPE p [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
             '<D:propfind xmlns:D="DAV:"><D:prop><x>&x;</x></D:prop></D:propfind>'),
            ("external url", '<!DOCTYPE p [<!ENTITY x SYSTEM "http://127.0.0.1:%d/x">]>'
             '<D:propfind xmlns:D="DAV:"><D:prop><x>&x;</x></D:prop></D:propfind>' % port),
            ("external dtd", '<!DOCTYPE p SYSTEM "http://127.0.0.1:%d/p.dtd">'
             '<D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>' % port),
            ("parameter entity", '<!DOCTYPE p [<!ENTITY %% e SYSTEM "http://127.0.0.1:%d/e">'
             '%%e;]><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>' % port),
            ("not xml", "<D:propfind xmlns:D=\"DAV:\"><D:prop>"),
        ]
        self.write("f.txt", b"f")
        many = ('<D:propfind xmlns:D="DAV:"><D:prop>' +
                "".join('<z:p%d xmlns:z="urn:z"/>' % i for i in range(5000)) +
                "</D:prop></D:propfind>")
        status, _, _ = self.dav("PROPFIND", "/f.txt", body=many.encode(), headers={"Depth": "0"})
        self.assertEqual(status, 400)
        for method in ("PROPFIND", "PROPPATCH"):
            for name, body in cases:
                status, _, answer = self.dav(method, "/f.txt", body=body.encode(),
                                             headers={"Depth": "0"})
                self.assertEqual(status, 400, (method, name, answer[:200]))
                self.assertNotIn(b"root:", answer)
        # A fetch would have happened while the body was parsed, before the answer.
        with self.assertRaises(BlockingIOError):
            listener.accept()
        self.assertEqual(self.dav("PROPFIND", "/", headers={"Depth": "0"})[0], 207)

    def test_oversized_bodies_answer_413_without_being_read(self):
        self.write("f.txt", b"f")
        big = b'<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><z:p xmlns:z="urn:z">'
        conn = self.server.connection()
        conn.putrequest("PROPPATCH", "/dav/f.txt")
        conn.putheader("Authorization", basic("admin", self.password))
        conn.putheader("Content-Length", str(100 << 20))
        conn.endheaders()
        try:
            conn.send(big + b"x" * (2 << 20))
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertEqual(conn.getresponse().status, 413)
        conn.close()
        # Chunked, with no length to refuse up front: the cap still holds.
        conn = self.server.connection()
        conn.putrequest("PROPFIND", "/dav/")
        conn.putheader("Authorization", basic("admin", self.password))
        conn.putheader("Depth", "0")
        conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()
        try:
            conn.send(b"%x\r\n%s\r\n" % (len(big), big))
            piece = b"y" * (256 << 10)
            for _ in range(8):
                conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
            conn.send(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertEqual(conn.getresponse().status, 413)
        conn.close()
        self.assertEqual(self.dav("PROPFIND", "/", headers={"Depth": "0"})[0], 207)


if __name__ == "__main__":
    unittest.main()
