"""Who may do what: every resource and raw operation put to non-administrators that lack exactly
the permission it needs, or whose rules hide the path, checking the status and the disk."""

import io
import json
import os
import shutil
import urllib.parse
import zipfile

from harness import DirvaneTestCase

EVERY = ("execute", "create", "rename", "modify", "delete", "share", "download")
# Paths the users' rule hides, and the global rule hides for everyone.
USER_RULES = [{"regex": False, "allow": False, "path": "/docs/secret", "regexp": None}]
GLOBAL_RULES = [{"regex": True, "allow": False, "path": "", "regexp": {"raw": "\\.key$"}}]


def q(path):
    return urllib.parse.quote(path)


class AuthorizationTest(DirvaneTestCase):
    @classmethod
    def setUpClass(cls):
        # One bcrypt hash for every user: hashing is what costs here.
        probe = DirvaneTestCase("run")
        probe.setUp()
        try:
            cls.hash = probe.hash_password("pw")
        finally:
            probe.tearDown()

    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        os.mkdir(self.root)
        server = self.start("--password", self.hash, "--root", self.root)
        self.server = self.edit_settings(server, lambda s: s.update(rules=GLOBAL_RULES))
        self.tokens = {}
        users = {"full": set(EVERY)}
        users.update({"no_" + p: set(EVERY) - {p} for p in ("create", "modify", "delete",
                                                             "rename", "download")})
        for uid, (name, perms) in enumerate(sorted(users.items()), start=2):
            self.add_user(uid, name, self.hash, perm=perms, rules=USER_RULES)
            status, _, body = self.server.request(
                "POST", "/api/login", body=json.dumps({"username": name, "password": "pw"}))
            self.assertEqual(status, 200, body)
            self.tokens[name] = body.decode()

    def reset_tree(self):
        shutil.rmtree(self.root)
        for rel, data in {"docs/a.txt": b"A", "docs/secret/s.txt": b"S", "docs/b.key": b"K",
                          "pub/p.txt": b"P"}.items():
            full = os.path.join(self.root, rel)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)

    def read(self, rel):
        full = os.path.join(self.root, rel)
        if os.path.isdir(full):
            return "dir"
        if not os.path.exists(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def req(self, user, method, path, body=None):
        return self.server.request(method, path, body=body, headers={"X-Auth": self.tokens[user]})

    def test_permission_matrix(self):
        # (name, request, the permission it needs, disk after success, disk after refusal)
        cases = [
            ("upload", ("POST", "/api/resources/pub/new.txt", b"N"), "create",
             {"pub/new.txt": b"N"}, {"pub/new.txt": None}),
            ("mkdir", ("POST", "/api/resources/pub/d/", None), "create",
             {"pub/d": "dir"}, {"pub/d": None}),
            ("override needs create", ("POST", "/api/resources/pub/p.txt?override=true", b"O"),
             "create", {"pub/p.txt": b"O"}, {"pub/p.txt": b"P"}),
            ("override needs modify", ("POST", "/api/resources/pub/p.txt?override=true", b"O"),
             "modify", {"pub/p.txt": b"O"}, {"pub/p.txt": b"P"}),
            ("save", ("PUT", "/api/resources/pub/p.txt", b"S2"), "modify",
             {"pub/p.txt": b"S2"}, {"pub/p.txt": b"P"}),
            ("delete", ("DELETE", "/api/resources/pub/p.txt", None), "delete",
             {"pub/p.txt": None}, {"pub/p.txt": b"P"}),
            ("copy", ("PATCH", "/api/resources/pub/p.txt?action=copy&destination=%2Fc.txt", None),
             "create", {"c.txt": b"P", "pub/p.txt": b"P"}, {"c.txt": None}),
            ("rename", ("PATCH", "/api/resources/pub/p.txt?action=rename&destination=%2Fr.txt",
                        None), "rename", {"r.txt": b"P", "pub/p.txt": None},
             {"r.txt": None, "pub/p.txt": b"P"}),
            ("copy over needs modify",
             ("PATCH", "/api/resources/pub/p.txt?action=copy&destination=%2Fdocs%2Fa.txt"
                       "&override=true", None), "modify", {"docs/a.txt": b"P"}, {"docs/a.txt": b"A"}),
        ]
        for name, (method, path, body), needed, done, kept in cases:
            for user in ("full", "no_" + needed):
                with self.subTest(case=name, user=user):
                    self.reset_tree()
                    status, _, text = self.req(user, method, path, body)
                    allowed = user == "full"
                    self.assertEqual(status, 200 if allowed else 403, text)
                    for rel, want in (done if allowed else kept).items():
                        self.assertEqual(self.read(rel), want, rel)

    def test_raw_download_needs_the_download_permission(self):
        self.reset_tree()
        status, _, body = self.req("full", "GET", "/api/raw/pub/p.txt")
        self.assertEqual((status, body), (200, b"P"))
        # Without it the answer is 202 rather than 403, and carries no content.
        status, _, body = self.req("no_download", "GET", "/api/raw/pub/p.txt")
        self.assertEqual(status, 202)
        self.assertNotIn(b"P", body.replace(b"Accepted", b""))

    def test_hidden_paths_are_refused_whatever_the_permissions(self):
        hidden = ["docs/secret/s.txt", "docs/b.key"]
        cases = [
            ("GET", "/api/resources/%s", None),
            ("GET", "/api/raw/%s", None),
            ("PUT", "/api/resources/%s", b"X"),
            ("DELETE", "/api/resources/%s", None),
            ("POST", "/api/resources/%s?override=true", b"X"),
            ("PATCH", "/api/resources/%s?action=copy&destination=%%2Fout.txt", None),
            ("PATCH", "/api/resources/%s?action=rename&destination=%%2Fout.txt", None),
        ]
        for rel in hidden:
            for method, template, body in cases:
                with self.subTest(path=rel, method=method, template=template):
                    self.reset_tree()
                    before = self.read(rel)
                    status, _, _ = self.req("full", method, template % q(rel), body)
                    self.assertEqual(status, 403)
                    self.assertEqual(self.read(rel), before)
                    self.assertIsNone(self.read("out.txt"))
        # A hidden destination is refused too, and nothing lands there.
        self.reset_tree()
        status, _, _ = self.req("full", "PATCH", "/api/resources/pub/p.txt?action=copy"
                                "&destination=%2Fdocs%2Fsecret%2Fp.txt")
        self.assertEqual(status, 403)
        self.assertIsNone(self.read("docs/secret/p.txt"))
        # Listings and archives leave hidden entries out.
        status, _, body = self.req("full", "GET", "/api/resources/docs/")
        self.assertEqual(status, 200)
        self.assertEqual(sorted(i["name"] for i in json.loads(body)["items"]), ["a.txt"])
        status, _, body = self.req("full", "GET", "/api/raw/docs/?algo=zip")
        self.assertEqual(status, 200)
        names = zipfile.ZipFile(io.BytesIO(body)).namelist()
        self.assertFalse([n for n in names if "secret" in n or n.endswith(".key")], names)

    def test_a_destination_beside_the_source_is_not_inside_it(self):
        # "/docs2" begins with "/docs" but is no part of it.
        self.reset_tree()
        status, _, body = self.req("full", "PATCH",
                                   "/api/resources/pub?action=copy&destination=%2Fpub2")
        self.assertEqual(status, 200, body)
        self.assertEqual(self.read("pub2/p.txt"), b"P")
        status, _, body = self.req("full", "PATCH",
                                   "/api/resources/pub?action=copy&destination=%2Fpub%2Finner")
        self.assertEqual((status, body.strip()), (400, b"400 Bad Request"))

    def test_names_cannot_inject_response_headers(self):
        self.reset_tree()
        name = "evil\r\nX-Injected: yes\r\n.txt"
        with open(os.path.join(self.root, "pub", name), "wb") as f:
            f.write(b"E")
        status, headers, body = self.req("full", "GET", "/api/raw/pub/" + q(name) + "?inline=true")
        self.assertEqual((status, body), (200, b"E"))
        self.assertNotIn("x-injected", headers)
        self.assertNotIn("\r", headers.get("content-disposition", ""))
        self.assertNotIn("\n", headers.get("content-disposition", ""))
