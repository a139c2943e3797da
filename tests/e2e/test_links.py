"""Symbolic links against the real server, as a user who is no administrator: links made on
disk that lead out of the user's scope (to "/", to /etc/passwd, by "..", to another user's
folder) are listed as links and never followed, by reads, writes, archives, previews, searches
and shares; links that stay inside keep working; and the administrator's allowLinksInRoot lets
links lead anywhere below the server root, never beyond it."""

import io
import json
import os
import tarfile
import unittest
import urllib.parse
import zipfile

from harness import DirvaneTestCase

ALICE_PERMS = ("create", "rename", "modify", "delete", "share", "download")


class LinksTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        self.root = self.path("srv")
        self.outside = self.path("outside")
        self.alice = os.path.join(self.root, "users", "alice")
        files = {
            os.path.join(self.alice, "docs", "a.txt"): b"alice's a",
            os.path.join(self.root, "users", "bob", "private.txt"): b"BOB-PRIVATE",
            os.path.join(self.root, "shared", "team.txt"): b"team notes",
            os.path.join(self.outside, "secret.txt"): b"OUTSIDE-SECRET",
            os.path.join(self.outside, "pic.jpg"): b"\xff\xd8\xff\xe0OUTSIDE-PICTURE",
        }
        for full, data in files.items():
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        self.link("/", "hostroot")
        self.link("/etc/passwd", "passwd")
        self.link("../../../outside", "up")
        self.link("../bob", "bobs")
        self.link("../../shared", "shared")
        self.link(os.path.join(self.outside, "pic.jpg"), "pic.jpg")
        self.link("docs/a.txt", "rel-in")
        self.link(os.path.join(self.alice, "docs"), "abs-in")
        self.hash = self.hash_password("secret")
        self.server = self.start("--password", self.hash, "--root", self.root)
        self.add_user(2, "alice", self.hash, perm=ALICE_PERMS, scope="/users/alice")
        self.tokens = {name: self.login(name) for name in ("admin", "alice")}

    # --- helpers

    def link(self, target, rel):
        os.symlink(target, os.path.join(self.alice, rel))

    def login(self, name):
        status, _, body = self.server.request(
            "POST", "/api/login", body=json.dumps({"username": name, "password": "secret"}))
        self.assertEqual(status, 200, body)
        return body.decode()

    def api(self, method, path, body=None, user="alice"):
        headers = {"X-Auth": self.tokens[user]} if user else {}
        return self.server.request(method, path, body=body, headers=headers)

    def outside_tree(self):
        """Every file below the outside directory with its content."""
        found = {}
        for top, _, names in os.walk(self.outside):
            for name in names:
                with open(os.path.join(top, name), "rb") as f:
                    found[os.path.relpath(os.path.join(top, name), self.outside)] = f.read()
        return found

    def assertNoHostContent(self, body):
        for marker in (b"OUTSIDE-SECRET", b"OUTSIDE-PICTURE", b"BOB-PRIVATE", b"root:x:0:0"):
            self.assertNotIn(marker, body)

    def archive_names(self, algo, body):
        if algo == "zip":
            with zipfile.ZipFile(io.BytesIO(body)) as z:
                return sorted(z.namelist())
        with tarfile.open(fileobj=io.BytesIO(body), mode="r:*") as t:
            return sorted(m.name for m in t.getmembers())

    def set_links_in_root(self, on):
        status, _, raw = self.api("GET", "/api/settings", user="admin")
        self.assertEqual(status, 200, raw)
        shown = json.loads(raw)
        self.assertIs(shown["allowLinksInRoot"], False if on else True)
        shown["allowLinksInRoot"] = on
        status, _, raw = self.api("PUT", "/api/settings", json.dumps(shown), user="admin")
        self.assertEqual(status, 200, raw)

    # --- reads

    def test_reads_through_links_that_lead_out_are_refused(self):
        for path in ("hostroot/etc/passwd", "passwd", "up/secret.txt", "bobs/private.txt",
                     "shared/team.txt", "pic.jpg", "hostroot/etc"):
            for prefix in ("/api/raw/", "/api/resources/", "/api/preview/thumb/",
                           "/api/preview/big/"):
                with self.subTest(url=prefix + path):
                    status, _, body = self.api("GET", prefix + path)
                    self.assertEqual(status, 403, body)
                    self.assertNoHostContent(body)
        status, _, body = self.api("GET", "/api/resources/up/secret.txt?checksum=sha256")
        self.assertEqual(status, 403)
        # Asked of the link, the usage is that of no directory, not of the host's disk.
        status, _, body = self.api("GET", "/api/usage/hostroot")
        self.assertEqual((status, json.loads(body)), (200, {"total": 0, "used": 0}))
        self.assertEqual(self.api("GET", "/api/usage/hostroot/etc")[0], 403)

    def test_a_download_whose_target_cannot_be_looked_at_answers_its_status(self):
        # A link to nothing is missing, not a failure of the server; one that leads out is
        # refused like every path the user may not reach.
        self.link("docs/nothing.txt", "dangling")
        for path, want in (("dangling", 404), ("up/secret.txt", 403), ("rel-in", 200)):
            with self.subTest(path=path):
                status, _, body = self.api("GET", "/api/raw/" + path)
                self.assertEqual(status, want, body)

    def test_listing_shows_each_link_as_the_link_it_is(self):
        status, _, body = self.api("GET", "/api/resources/")
        self.assertEqual(status, 200, body)
        items = {i["name"]: i for i in json.loads(body)["items"]}
        for name in ("hostroot", "passwd", "up", "bobs", "shared", "pic.jpg"):
            with self.subTest(name=name):
                self.assertTrue(items[name]["isSymlink"])
                self.assertFalse(items[name]["isDir"])
                self.assertEqual(items[name]["type"], "invalid_link")
        self.assertTrue(items["abs-in"]["isSymlink"])
        self.assertTrue(items["abs-in"]["isDir"])
        self.assertEqual(items["rel-in"]["size"], len(b"alice's a"))
        # Described without being followed, a link still is what it is.
        status, _, body = self.api("GET", "/api/search/?query=passwd")
        self.assertEqual(status, 200, body)
        found = [r["path"] for r in json.loads(body)]
        self.assertEqual(found, ["passwd"])

    def test_searches_never_descend_through_links(self):
        for scope in ("hostroot", "hostroot/etc", "up", "bobs"):
            with self.subTest(scope=scope):
                status, _, body = self.api("GET", "/api/search/%s?query=e" % scope)
                self.assertEqual(status, 200, body)
                self.assertEqual(json.loads(body), [])

    def test_links_that_stay_inside_keep_working(self):
        status, _, body = self.api("GET", "/api/raw/rel-in")
        self.assertEqual((status, body), (200, b"alice's a"))
        status, _, body = self.api("GET", "/api/raw/abs-in/a.txt")
        self.assertEqual((status, body), (200, b"alice's a"))
        status, _, body = self.api("GET", "/api/resources/abs-in/")
        self.assertEqual(status, 200, body)
        self.assertEqual([i["name"] for i in json.loads(body)["items"]], ["a.txt"])
        status, _, _ = self.api("PUT", "/api/resources/rel-in", b"saved through a link")
        self.assertEqual(status, 200)
        with open(os.path.join(self.alice, "docs", "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"saved through a link")
        self.assertTrue(os.path.islink(os.path.join(self.alice, "rel-in")))
        status, _, body = self.api("GET", "/api/raw/abs-in?algo=tar")
        self.assertEqual(status, 200)
        self.assertEqual(self.archive_names("tar", body), ["a.txt"])

    # --- writes

    def test_writes_through_links_that_lead_out_are_refused(self):
        before = self.outside_tree()
        quote = urllib.parse.quote
        attempts = [
            ("POST", "/api/resources/hostroot/tmp/dirvane-links-x", b"x"),
            ("POST", "/api/resources/hostroot/tmp/dirvane-links-d/", None),
            ("POST", "/api/resources/up/new.txt", b"new"),
            ("POST", "/api/resources/up/secret.txt?override=true", b"overwritten"),
            ("POST", "/api/resources/pic.jpg?override=true", b"overwritten"),
            ("PUT", "/api/resources/up/secret.txt", b"overwritten"),
            ("PUT", "/api/resources/pic.jpg", b"overwritten"),
            ("PUT", "/api/resources/bobs/private.txt", b"overwritten"),
            ("PATCH", "/api/resources/docs/a.txt?action=copy&destination=" +
             quote("/up/copied.txt"), None),
            ("PATCH", "/api/resources/docs/a.txt?action=rename&destination=" +
             quote("/up/moved.txt"), None),
            ("PATCH", "/api/resources/up/secret.txt?action=copy&destination=" +
             quote("/stolen.txt"), None),
            ("PATCH", "/api/resources/bobs/private.txt?action=rename&destination=" +
             quote("/taken.txt"), None),
            ("PATCH", "/api/resources/hostroot/etc?action=copy&destination=" +
             quote("/etc-copy"), None),
            ("DELETE", "/api/resources/up/secret.txt", None),
            ("DELETE", "/api/resources/bobs/private.txt", None),
        ]
        for method, url, body in attempts:
            with self.subTest(method=method, url=url):
                status, _, answer = self.api(method, url, body)
                self.assertEqual(status, 403, answer)
        self.assertEqual(self.outside_tree(), before)
        self.assertFalse(os.path.lexists("/tmp/dirvane-links-x"))
        self.assertFalse(os.path.lexists("/tmp/dirvane-links-d"))
        with open(os.path.join(self.root, "users", "bob", "private.txt"), "rb") as f:
            self.assertEqual(f.read(), b"BOB-PRIVATE")
        for name in ("stolen.txt", "taken.txt", "etc-copy"):
            self.assertFalse(os.path.lexists(os.path.join(self.alice, name)))
        self.assertTrue(os.path.isfile(os.path.join(self.alice, "docs", "a.txt")))

    def test_the_links_themselves_can_be_renamed_and_removed(self):
        status, _, body = self.api(
            "PATCH", "/api/resources/bobs?action=rename&destination=" +
            urllib.parse.quote("/docs/bobs"))
        self.assertEqual(status, 200, body)
        self.assertEqual(os.readlink(os.path.join(self.alice, "docs", "bobs")), "../bob")
        status, _, _ = self.api("DELETE", "/api/resources/docs/bobs")
        self.assertEqual(status, 200)
        self.assertFalse(os.path.lexists(os.path.join(self.alice, "docs", "bobs")))
        status, _, _ = self.api("DELETE", "/api/resources/hostroot")
        self.assertEqual(status, 200)
        self.assertFalse(os.path.lexists(os.path.join(self.alice, "hostroot")))
        self.assertTrue(os.path.isfile(os.path.join(self.root, "users", "bob", "private.txt")))
        self.assertTrue(os.path.isfile("/etc/passwd"))

    def test_copying_a_folder_with_links_never_copies_their_targets(self):
        tree = os.path.join(self.alice, "tree")
        os.mkdir(tree)
        with open(os.path.join(tree, "kept.txt"), "wb") as f:
            f.write(b"kept")
        os.symlink("/", os.path.join(tree, "rootlink"))
        os.symlink(os.path.join(self.outside, "secret.txt"), os.path.join(tree, "secret"))
        status, _, body = self.api(
            "PATCH", "/api/resources/tree?action=copy&destination=" + urllib.parse.quote("/copy"))
        self.assertEqual(status, 200, body)
        copy = os.path.join(self.alice, "copy")
        self.assertEqual(sorted(os.listdir(copy)), ["kept.txt", "rootlink", "secret"])
        self.assertTrue(os.path.islink(os.path.join(copy, "rootlink")))
        self.assertTrue(os.path.islink(os.path.join(copy, "secret")))
        status, _, body = self.api("GET", "/api/raw/copy/secret")
        self.assertEqual(status, 403)
        self.assertNoHostContent(body)

    def test_hooks_never_get_a_path_whose_links_lead_out(self):
        record = self.path("record.sh")
        with open(record, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$1" >> "$2"\n')
        os.chmod(record, 0o755)
        out = self.path("hooked")

        def edit(settings):
            settings["commands"] = {"before_upload": [record + " $FILE " + out],
                                    "before_copy": [record + " $FILE " + out]}
        self.server = self.edit_settings(self.server, edit)
        status, _, _ = self.api("POST", "/api/resources/up/new.txt", b"x")
        self.assertEqual(status, 403)
        status, _, _ = self.api(
            "PATCH", "/api/resources/up/secret.txt?action=copy&destination=" +
            urllib.parse.quote("/copied.txt"))
        self.assertEqual(status, 403)
        self.assertFalse(os.path.exists(out))
        status, _, _ = self.api("POST", "/api/resources/docs/new.txt", b"x")
        self.assertEqual(status, 200)
        with open(out) as f:
            self.assertEqual(f.read(), os.path.join(self.alice, "docs", "new.txt") + "\n")

    def test_no_link_leads_to_the_servers_own_files(self):
        self.server.stop()
        self.servers.remove(self.server)
        # The database now lies below the root, where a user whose scope is the root could
        # link to it under another name.
        self.server = self.start("--root", self.dir)
        self.add_user(3, "carl", self.hash, perm=ALICE_PERMS, scope="/")
        self.tokens["carl"] = self.login("carl")
        os.symlink("dirvane.db", self.path("notes.txt"))
        os.symlink(".", self.path("here"))
        for path in ("dirvane.db", "notes.txt", "here/dirvane.db"):
            with self.subTest(path=path):
                status, _, body = self.api("GET", "/api/raw/" + path, user="carl")
                self.assertEqual(status, 403)
                self.assertNotIn(b"SQLite format", body)
        status, _, body = self.api("GET", "/api/raw/here?algo=tar", user="carl")
        self.assertEqual(status, 200)
        self.assertNotIn(b"SQLite format", body)
        status, _, body = self.api("GET", "/api/raw/srv/users/alice/docs/a.txt", user="carl")
        self.assertEqual((status, body), (200, b"alice's a"))

    # --- archives

    def folder_in_alices_scope(self, name, files, links):
        """A new folder of alice's with `files` (name: bytes) and `links` (name: target)."""
        path = os.path.join(self.alice, name)
        os.mkdir(path)
        for file_name, data in files.items():
            with open(os.path.join(path, file_name), "wb") as f:
                f.write(data)
        for link_name, target in links.items():
            os.symlink(target, os.path.join(path, link_name))
        return path

    def test_archives_of_a_folder_holding_rootlink_stay_small(self):
        self.folder_in_alices_scope("tree", {"kept.txt": b"kept"}, {
            "rootlink": "/", "passwd": "/etc/passwd", "up": "../../../../outside",
            "inside.txt": "kept.txt"})
        for algo in ("tar", "zip", "targz"):
            with self.subTest(algo=algo):
                status, _, body = self.api("GET", "/api/raw/tree?algo=" + algo)
                self.assertEqual(status, 200)
                self.assertLess(len(body), 64 * 1024)
                self.assertEqual(self.archive_names(algo, body), ["inside.txt", "kept.txt"])
                self.assertNoHostContent(body)
        # A selection that names the links themselves gets nothing of their targets either.
        status, _, body = self.api("GET", "/api/raw/?algo=tar&files=hostroot,up,docs")
        self.assertEqual(status, 200)
        self.assertLess(len(body), 64 * 1024)
        self.assertEqual(self.archive_names("tar", body), ["docs", "docs/a.txt"])

    # --- shares

    def share(self, path, expect=200):
        status, _, raw = self.api("POST", "/api/share" + path, json.dumps({}))
        self.assertEqual(status, expect, raw)
        return json.loads(raw)["hash"] if status == 200 else None

    def public(self, kind, rest):
        return self.server.request("GET", "/api/public/%s/%s" % (kind, rest))

    def test_a_shared_folder_hands_out_nothing_its_links_lead_to(self):
        pub = self.folder_in_alices_scope("pub", {"readme.txt": b"readme"}, {
            "passwd": "/etc/passwd", "rootlink": "/", "up": "../../../../outside",
            "bobs": "../../bob", "owner-file": "../docs/a.txt", "inside": "readme.txt"})
        h = self.share("/pub")

        status, _, body = self.public("share", h)
        self.assertEqual(status, 200, body)
        items = {i["name"]: i for i in json.loads(body)["items"]}
        for name in ("passwd", "rootlink", "up", "bobs", "owner-file"):
            self.assertEqual((items[name]["isSymlink"], items[name]["type"]),
                             (True, "invalid_link"))
        for rest in ("passwd", "rootlink/etc/passwd", "up/secret.txt", "bobs/private.txt",
                     "owner-file"):
            for kind in ("dl", "share"):
                with self.subTest(kind=kind, rest=rest):
                    status, _, body = self.public(kind, h + "/" + rest)
                    self.assertEqual(status, 403, body)
                    self.assertNoHostContent(body)
                    self.assertNotIn(b"alice's a", body)
        status, _, body = self.public("dl", h + "/inside")
        self.assertEqual((status, body), (200, b"readme"))
        for algo in ("tar", "zip"):
            status, _, body = self.public("dl", h + "?algo=" + algo)
            self.assertEqual(status, 200)
            self.assertEqual(self.archive_names(algo, body), ["inside", "readme.txt"])
            self.assertNoHostContent(body)

    def test_a_shared_file_replaced_by_a_link_is_not_served(self):
        os.mkdir(os.path.join(self.alice, "pub"))
        shared = os.path.join(self.alice, "pub", "file.txt")
        with open(shared, "wb") as f:
            f.write(b"shared content")
        h = self.share("/pub/file.txt")
        self.assertEqual(self.public("dl", h), (200, self.public("dl", h)[1], b"shared content"))
        os.remove(shared)
        os.symlink(os.path.join(self.outside, "secret.txt"), shared)
        for kind in ("dl", "share"):
            status, _, body = self.public(kind, h)
            self.assertEqual(status, 403, body)
            self.assertNoHostContent(body)

    def test_a_link_leading_out_cannot_be_shared(self):
        for path in ("/up", "/hostroot", "/passwd", "/bobs"):
            with self.subTest(path=path):
                self.share(path, expect=403)
        self.assertIsNotNone(self.share("/abs-in"))

    # --- the administrator's setting

    def test_links_in_root_reach_the_server_root_and_no_further(self):
        self.assertEqual(self.api("GET", "/api/raw/shared/team.txt")[0], 403)
        self.set_links_in_root(True)
        status, _, body = self.api("GET", "/api/raw/shared/team.txt")
        self.assertEqual((status, body), (200, b"team notes"))
        status, _, body = self.api("GET", "/api/raw/bobs/private.txt")
        self.assertEqual((status, body), (200, b"BOB-PRIVATE"))
        for path in ("passwd", "hostroot/etc/passwd", "up/secret.txt", "pic.jpg"):
            with self.subTest(path=path):
                status, _, body = self.api("GET", "/api/raw/" + path)
                self.assertEqual(status, 403)
                self.assertNoHostContent(body)
        # A share stays bound to what was shared, whatever its owner may reach.
        pub = os.path.join(self.alice, "pub")
        os.mkdir(pub)
        os.symlink("../../../shared/team.txt", os.path.join(pub, "team"))
        h = self.share("/pub")
        self.assertEqual(self.public("dl", h + "/team")[0], 403)
        self.set_links_in_root(False)
        self.assertEqual(self.api("GET", "/api/raw/shared/team.txt")[0], 403)

    def test_links_in_root_is_set_by_the_command_line(self):
        self.server.stop()
        for value, flag in ((True, "--allow-links-in-root"),
                            (False, "--allow-links-in-root=false")):
            out = self.run_cmd("config", "set", flag)
            self.assertEqual(out.returncode, 0, out.stderr)
            cat = self.run_cmd("config", "export", self.path("out.json"))
            self.assertEqual(cat.returncode, 0, cat.stderr)
            with open(self.path("out.json")) as f:
                self.assertIs(json.load(f)["settings"]["allowLinksInRoot"], value)


if __name__ == "__main__":
    unittest.main()
