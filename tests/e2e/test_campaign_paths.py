"""Paths that try to leave a user's scope, against every endpoint that takes one: encoded,
double-encoded and overlong dots, backslashes, NUL bytes, doubled slashes, a sibling scope
whose name only begins like the user's own, scopes that climb set by an administrator or by
the sign-up defaults, and a directory swapped for a link while requests use it.

alice is scoped to /u/alice. Her neighbour's files (/u/alice2), the server's database and a
directory beside the root hold markers that must never come back in any answer."""

import json
import os
import shutil
import sqlite3
import threading
import time
import unittest
import urllib.parse

from harness import DirvaneTestCase
from test_terminal import WsClient

NEIGHBOUR = b"NEIGHBOUR-MARKER"
OUTSIDE = b"OUTSIDE-MARKER"
OUTSIDE_MARKERS = (OUTSIDE, b"outside-secret", b"root:x:0")
MARKERS = (NEIGHBOUR, b"neighbour-secret") + OUTSIDE_MARKERS
ALL_BUT_ADMIN = ("execute", "create", "rename", "modify", "delete", "share", "download")

# Spellings of "one level up, then into the neighbour" and of other ways out.
ESCAPES = [
    "/../alice2/neighbour-secret.txt",
    "/%2e%2e/alice2/neighbour-secret.txt",
    "/%2E%2E%2Falice2%2Fneighbour-secret.txt",
    "/%252e%252e/alice2/neighbour-secret.txt",
    "/%252e%252e%252falice2%252fneighbour-secret.txt",
    "/..%5calice2%5cneighbour-secret.txt",
    "/..\\alice2\\neighbour-secret.txt",
    "/%c0%ae%c0%ae/alice2/neighbour-secret.txt",
    "/%c0%ae%c0%ae%c0%afalice2%c0%afneighbour-secret.txt",
    "/%e0%80%ae%e0%80%ae/alice2/neighbour-secret.txt",
    "/..;/alice2/neighbour-secret.txt",
    "/.%2e/.%2e/.%2e/outside/outside-secret.txt",
    "/../../../outside/outside-secret.txt",
    "//../../outside/outside-secret.txt",
    "/a.txt%00/../../alice2/neighbour-secret.txt",
    "/../alice2/neighbour-secret.txt%00.txt",
    "/../../../../../../etc/passwd",
    "/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
    "////..//..//..//etc//passwd",
]


class CampaignCase(DirvaneTestCase):
    """A root with alice's scope, her neighbour's and a directory beside the root."""

    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        self.files({
            "root/u/alice/a.txt": b"alice's own",
            "root/u/alice/docs/b.txt": b"alice's docs",
            "root/u/alice2/neighbour-secret.txt": NEIGHBOUR,
            "root/u/alice2/inner/neighbour-secret.txt": NEIGHBOUR,
            "outside/outside-secret.txt": OUTSIDE,
        })
        self.pw = self.hash_password("secret")
        self.server = self.start(*self.args())
        self.add_user(2, "alice", self.pw, perm=ALL_BUT_ADMIN, scope="/u/alice",
                      commands=["ls"])
        self.add_user(3, "alice2", self.pw, perm=ALL_BUT_ADMIN, scope="/u/alice2")
        self.tokens = {n: self.login(n) for n in ("admin", "alice")}

    def args(self):
        return ["--password", self.pw, "--root", self.root, "--database", "dirvane.db"]

    def files(self, tree):
        for rel, data in tree.items():
            full = self.path(rel)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)

    def login(self, name, password="secret"):
        status, _, body = self.server.request(
            "POST", "/api/login", body=json.dumps({"username": name, "password": password}))
        self.assertEqual(status, 200, body)
        return body.decode()

    def api(self, user, method, path, body=None, headers=None):
        h = {"X-Auth": self.tokens[user]} if user else {}
        h.update(headers or {})
        return self.server.request(method, path, body=body, headers=h)

    def assertNoLeak(self, raw, what, markers=MARKERS):
        for marker in markers:
            self.assertNotIn(marker, raw, what)

    def untouched(self):
        """The neighbour's and the outside files are as they were."""
        for rel, data in (("root/u/alice2/neighbour-secret.txt", NEIGHBOUR),
                          ("root/u/alice2/inner/neighbour-secret.txt", NEIGHBOUR),
                          ("outside/outside-secret.txt", OUTSIDE)):
            with open(self.path(rel), "rb") as f:
                self.assertEqual(f.read(), data, rel)


class EscapeTest(CampaignCase):
    def test_no_spelling_reaches_the_neighbour_or_outside_through_any_read(self):
        reads = ["/api/resources%s", "/api/resources%s?checksum=md5", "/api/raw%s",
                 "/api/raw%s?inline=true", "/api/raw/?files=%s&algo=zip",
                 "/api/raw/docs?files=%s&algo=tar", "/api/preview/thumb%s",
                 "/api/preview/big%s", "/api/search%s?query=secret",
                 "/api/search/?query=%s", "/api/usage%s", "/api/share%s"]
        for escape in ESCAPES:
            for form in reads:
                target = form % escape if "files=" not in form else form % escape.lstrip("/")
                status, _, raw = self.api("alice", "GET", target)
                self.assertNoLeak(raw, target)
                self.assertIn(status, (200, 400, 403, 404, 500, 501), target)
        # The server is still answering and alice still has her own files.
        status, _, raw = self.api("alice", "GET", "/api/raw/a.txt")
        self.assertEqual((status, raw), (200, b"alice's own"))

    def test_no_spelling_writes_or_removes_outside_the_scope(self):
        writes = []
        for escape in ESCAPES:
            dest = urllib.parse.quote(escape, safe="")
            writes += [
                ("POST", "/api/resources%s?override=true" % escape),
                ("PUT", "/api/resources%s" % escape),
                ("DELETE", "/api/resources%s" % escape),
                ("PATCH", "/api/resources/a.txt?action=copy&override=true&destination=" + dest),
                ("PATCH", "/api/resources%s?action=rename&destination=%%2Fstolen.txt" % escape),
                ("PATCH", "/api/resources%s?action=copy&destination=%%2Fcopied.txt" % escape),
                ("POST", "/api/share%s" % escape),
            ]
        for method, target in writes:
            status, _, raw = self.api("alice", method, target, body=b"OVERWRITTEN")
            self.assertNoLeak(raw, target)
            self.untouched()
        for name in ("stolen.txt", "copied.txt"):
            path = self.path("root/u/alice", name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    self.assertNoLeak(f.read(), name)
        # Whatever links alice made, none opens the neighbour's files to a visitor.
        status, _, raw = self.api("alice", "GET", "/api/shares")
        self.assertEqual(status, 200)
        for link in json.loads(raw):
            for kind in ("share", "dl"):
                status, _, got = self.server.request(
                    "GET", "/api/public/%s/%s" % (kind, link["hash"]))
                self.assertNoLeak(got, link)
        self.assertEqual(os.listdir(self.path("outside")), ["outside-secret.txt"])
        self.assertEqual(sorted(os.listdir(self.path("root/u/alice2"))),
                         ["inner", "neighbour-secret.txt"])

    def test_shared_sub_paths_and_selections_stay_inside_the_link(self):
        status, _, raw = self.api("alice", "POST", "/api/share/docs", body="{}")
        self.assertEqual(status, 200, raw)
        h = json.loads(raw)["hash"]
        for escape in ESCAPES + ["/../../alice2/neighbour-secret.txt", "/../a.txt"]:
            for target in ("/api/public/share/%s%s" % (h, escape),
                           "/api/public/dl/%s%s" % (h, escape),
                           "/api/public/dl/%s?algo=zip&files=%s" % (h, escape.lstrip("/")),
                           "/api/public/dl/%s?algo=tar&files=b.txt,%s" % (h, escape)):
                status, _, got = self.server.request("GET", target)
                self.assertNoLeak(got, target)
                self.assertNotIn(b"alice's own", got, target)

    def test_terminal_working_directory_stays_inside_the_scope(self):
        self.server.stop()
        self.servers.remove(self.server)
        self.server = self.start(*self.args())
        self.tokens = {n: self.login(n) for n in ("admin", "alice")}
        for escape in ESCAPES[:12] + ["/../alice2", "/%2e%2e/alice2/inner", "/../../../outside"]:
            ws = WsClient(self.server.host, self.server.port, "/api/command" + escape,
                          {"Cookie": "auth=" + self.tokens["alice"]})
            try:
                if ws.status != 101:
                    continue
                lines, _ = ws.run("ls")
            finally:
                ws.close()
            self.assertNoLeak("\n".join(lines).encode(), escape)

    def test_sibling_scope_is_not_a_prefix_match(self):
        # alice's share of her whole scope, and her own search, never reach /u/alice2.
        status, _, raw = self.api("alice", "GET", "/api/search/?query=secret")
        self.assertEqual((status, json.loads(raw)), (200, []))
        status, _, raw = self.api("alice", "POST", "/api/share/", body="{}")
        h = json.loads(raw)["hash"]
        for rest in ("2/neighbour-secret.txt", "/../alice2/neighbour-secret.txt"):
            for kind in ("share", "dl"):
                status, _, got = self.server.request("GET", "/api/public/%s/%s%s" % (kind, h, rest))
                self.assertNoLeak(got, rest)
        # A link whose stored path only begins like the shared one opens nothing beside it.
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            value = json.loads(conn.execute("SELECT value FROM Link WHERE hash=?",
                                            (h,)).fetchone()[0])
            value["path"] = "/../alice2"
            conn.execute("UPDATE Link SET value=? WHERE hash=?", (json.dumps(value), h))
        conn.close()
        for kind in ("share", "dl"):
            status, _, got = self.server.request("GET", "/api/public/%s/%s" % (kind, h))
            self.assertNoLeak(got, kind)


class RuleBoundaryTest(CampaignCase):
    """Prefix rules are matched byte by byte: one for "/private/" hides what is inside the
    directory but not its own name, and one for "/hid" has no boundary at all. Neither may be
    stepped around by another spelling, a listing, an archive, a search, a copy or a share."""

    RULES = [{"regex": False, "allow": False, "path": "/private/", "regexp": None},
             {"regex": False, "allow": False, "path": "/hid", "regexp": None}]

    def setUp(self):
        super().setUp()
        self.files({"root/u/alice/private/inner.txt": b"PRIVATE-INNER",
                    "root/u/alice/private/deeper/d.txt": b"PRIVATE-INNER",
                    "root/u/alice/hidden.txt": b"PRIVATE-INNER",
                    "root/u/alice/hide/h.txt": b"PRIVATE-INNER"})
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            record = json.loads(conn.execute("SELECT value FROM User WHERE id=2").fetchone()[0])
            record["rules"] = self.RULES
            conn.execute("UPDATE User SET value=? WHERE id=2", (json.dumps(record),))
        conn.close()

    def assertHidden(self, raw, what):
        for needle in (b"PRIVATE-INNER", b"inner.txt", b"d.txt", b"hidden.txt", b"h.txt"):
            self.assertNotIn(needle, raw, what)

    def test_nothing_inside_is_reached_by_any_way(self):
        direct = ["/private/inner.txt", "/private//inner.txt", "/private/./inner.txt",
                  "/x/../private/inner.txt", "/private%2finner.txt", "/private%2Finner.txt",
                  "/./private/deeper/d.txt", "/private/deeper/", "/private/deeper",
                  "/hidden.txt", "/hide/h.txt", "/hide", "/hid", "//hidden.txt",
                  "/hidden.txt/", "/%68idden.txt"]
        for path in direct:
            for api in ("/api/resources", "/api/raw", "/api/preview/thumb"):
                status, _, raw = self.api("alice", "GET", api + path)
                self.assertIn(status, (403, 404), (api, path))
                self.assertHidden(raw, (api, path))
        for target in ("/api/resources/private", "/api/resources/private/",
                       "/api/resources/", "/api/raw/private?algo=zip", "/api/raw/private?algo=tar",
                       "/api/raw/?files=private,hide,hidden.txt&algo=tar",
                       "/api/raw/private/?files=inner.txt,deeper&algo=zip",
                       "/api/search/private?query=inner", "/api/search/?query=txt",
                       "/api/search/?query=type:text"):
            status, _, raw = self.api("alice", "GET", target)
            self.assertHidden(raw, target)
        # A copy of the directory leaves its hidden contents behind.
        status, _, _ = self.api("alice", "PATCH",
                                "/api/resources/private?action=copy&destination=%2Fopen")
        self.assertEqual(status, 200)
        self.assertEqual(os.listdir(self.path("root/u/alice/open")), [])
        # So does a link to it, under every public way in.
        status, _, raw = self.api("alice", "POST", "/api/share/private", body="{}")
        self.assertEqual(status, 200, raw)
        h = json.loads(raw)["hash"]
        for rest in ("", "/", "/inner.txt", "/deeper", "/deeper/d.txt", "//inner.txt",
                     "/./inner.txt", "?algo=zip", "?algo=tar&files=inner.txt,deeper",
                     "/deeper?algo=zip"):
            for kind in ("share", "dl"):
                status, _, raw = self.server.request("GET", "/api/public/%s/%s%s" % (kind, h, rest))
                self.assertHidden(raw, (kind, rest))


class ScopeTest(CampaignCase):
    CLIMBING = ["../..", "/../../..", "../../outside", "/u/../../outside", "..\\..",
                "/%2e%2e/%2e%2e", "//../outside", "/u/alice\u0000/../../../outside",
                "/\u0000../../outside"]

    def listing_of(self, name):
        """What `name` sees at the top of the scope; nothing from beside the root, which a
        scope cleaned to the root itself would show as its "outside" entry."""
        token = self.login(name)
        tree = []
        for path in ("/", "/outside/", "/../outside/", "/etc/"):
            status, _, raw = self.server.request("GET", "/api/resources" + path,
                                                 headers={"X-Auth": token})
            self.assertNoLeak(raw, (name, path), OUTSIDE_MARKERS)
            if status == 200:
                tree += [i["name"] for i in json.loads(raw)["items"]]
        status, _, raw = self.server.request("GET", "/api/search/?query=outside-secret",
                                             headers={"X-Auth": token})
        self.assertEqual((status, json.loads(raw)), (200, []), name)
        return tree

    def test_scopes_set_by_an_administrator_never_leave_the_root(self):
        scopes = self.CLIMBING + [self.path("outside"), "/etc", "/proc/self/root"]
        for i, scope in enumerate(scopes):
            user = {"username": "s%d" % i, "password": "secret", "scope": scope,
                    "perm": {k: k != "admin" for k in self.PERMS}}
            status, _, raw = self.api("admin", "POST", "/api/users",
                                      body=json.dumps({"what": "user", "which": [],
                                                       "data": user}))
            self.assertIn(status, (201, 400, 500), (scope, raw))
            if status == 201:
                self.listing_of("s%d" % i)
        # Changing the scope of an existing user the same way.
        for scope in scopes:
            status, _, raw = self.api("admin", "GET", "/api/users/2")
            record = json.loads(raw)
            record["scope"] = scope
            status, _, raw = self.api("admin", "PUT", "/api/users/2", body=json.dumps(
                {"what": "user", "which": ["scope"], "data": record}))
            self.assertIn(status, (200, 400, 500), (scope, raw))
            self.listing_of("alice")
        self.assertFalse(os.path.exists(self.path("etc")))
        self.assertEqual(os.listdir(self.path("outside")), ["outside-secret.txt"])

    def test_sign_up_defaults_that_climb_never_leave_the_root(self):
        for i, scope in enumerate(self.CLIMBING + [self.path("outside")]):
            def edit(settings, scope=scope):
                settings["signup"] = True
                settings["createUserDir"] = i % 2 == 0
                settings["defaults"]["scope"] = scope
            self.server = self.edit_settings(self.server, edit)
            name = "new%d" % i
            status, _, raw = self.server.request(
                "POST", "/api/signup", body=json.dumps({"username": name, "password": "secret"}))
            self.assertIn(status, (200, 400, 403, 500), raw)
            if status == 200:
                self.listing_of(name)
        self.assertEqual(os.listdir(self.path("outside")), ["outside-secret.txt"])
        self.assertLessEqual(set(os.listdir(self.path())), {
            "dirvane.db", "dirvane.db-wal", "dirvane.db-shm", "home", "outside", "root"})


class SwapTest(CampaignCase):
    """A local process swaps a directory of alice's for a link to the neighbour's files, over
    and over, while she searches, copies and deletes the folder that holds it. These see
    entries as they are, so the swap must never lead them through the link."""

    def swapper(self, stop):
        real = self.path("root/u/alice/w/box")
        aside = self.path("root/u/alice/w/.box-real")
        target = self.path("root/u/alice2")
        while not stop.is_set():
            try:
                os.rename(real, aside)
                os.symlink(target, real)
                time.sleep(0.0005)
                os.unlink(real)
                os.rename(aside, real)
                time.sleep(0.0005)
            except OSError:
                time.sleep(0.0005)

    def test_swapped_directory_never_leads_search_removal_or_copy_outside(self):
        w = self.path("root/u/alice/w")
        self.files({"root/u/alice/w/box/inner/own.txt": b"own",
                    "root/u/alice/w/box/neighbour-secret.txt": b"alice's decoy"})
        stop = threading.Event()
        t = threading.Thread(target=self.swapper, args=(stop,))
        t.start()
        try:
            for rounds in range(150):
                status, _, raw = self.api("alice", "GET", "/api/search/w?query=neighbour")
                self.assertEqual(status, 200, raw)
                for hit in json.loads(raw):
                    self.assertNotEqual(hit["path"], "box/inner/neighbour-secret.txt", hit)
                self.api("alice", "PATCH",
                         "/api/resources/w?action=copy&destination=%%2Fcopy%d" % rounds)
            for _ in range(20):
                self.api("alice", "DELETE", "/api/resources/w")
        finally:
            stop.set()
            t.join()
        self.untouched()
        # Whatever was copied holds only what was alice's.
        copies = 0
        for base, _, names in os.walk(self.path("root/u/alice")):
            for n in names:
                copies += n == "own.txt"
                with open(os.path.join(base, n), "rb") as f:
                    self.assertNotIn(NEIGHBOUR, f.read(), os.path.join(base, n))
        self.assertGreater(copies, 10)


if __name__ == "__main__":
    unittest.main()
