"""Kept versions over HTTP with the real server, database and trees: every way of overwriting a
file keeps the old content (as a link, not a copy), which can be listed, downloaded, restored
and removed, follows its file through renames, and goes to the trash and back with it."""

import json
import os
import urllib.parse

from harness import poll
from test_trash import TrashCase


class VersionsTest(TrashCase):
    def versions(self, path, user="admin"):
        status, _, body = self.api("GET", "/api/versions" + path, user=user)
        self.assertEqual(status, 200, body)
        return json.loads(body)["items"]

    def content(self, rel):
        with open(os.path.join(self.root, rel), "rb") as f:
            return f.read()

    def version_bytes(self, path, vid, headers=None):
        status, h, body = self.api("GET", "/api/versions%s?id=%s" % (path, vid), headers=headers)
        return status, h, body

    def patch(self, src, dst, action):
        q = urllib.parse.urlencode({"action": action, "destination": dst, "override": "true"})
        status, _, body = self.api("PATCH", "/api/resources%s?%s" % (src, q))
        self.assertEqual(status, 200, body)

    def test_every_overwrite_keeps_the_old_content(self):
        self.write("a.txt", b"v1")
        inode = os.stat(os.path.join(self.root, "a.txt")).st_ino
        self.assertEqual(self.api("POST", "/api/resources/a.txt?override=true", b"v2")[0], 200)
        self.assertEqual(self.api("PUT", "/api/resources/a.txt", b"v3")[0], 200)
        self.write("src-copy.txt", b"v4")
        self.patch("/src-copy.txt", "/a.txt", "copy")
        self.write("src-move.txt", b"v5")
        self.patch("/src-move.txt", "/a.txt", "rename")
        self.assertEqual(self.content("a.txt"), b"v5")

        items = self.versions("/a.txt")
        self.assertEqual(len(items), 4)
        self.assertEqual([i["size"] for i in items], [2, 2, 2, 2])
        self.assertRegex(items[0]["modified"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        got = [self.version_bytes("/a.txt", i["id"])[2] for i in items]
        self.assertEqual(got, [b"v4", b"v3", b"v2", b"v1"])
        # The oldest is the very file that was there first: linked aside, never copied.
        held = os.path.join(self.root, ".dirvane-trash", "versions", items[-1]["id"])
        self.assertEqual(os.stat(held).st_ino, inode)

    def test_download_is_answered_like_raw(self):
        self.write("docs/r.txt", b"0123456789")
        self.assertEqual(self.api("PUT", "/api/resources/docs/r.txt", b"new")[0], 200)
        vid = self.versions("/docs/r.txt")[0]["id"]
        status, h, body = self.version_bytes("/docs/r.txt", vid)
        self.assertEqual((status, body), (200, b"0123456789"))
        self.assertEqual(h["content-disposition"], "attachment; filename*=utf-8''r.txt")
        status, h, body = self.version_bytes("/docs/r.txt", vid, {"Range": "bytes=2-4"})
        self.assertEqual((status, body, h["content-range"]), (206, b"234", "bytes 2-4/10"))
        status, _, _ = self.version_bytes("/docs/r.txt", vid,
                                          {"If-Modified-Since": h["last-modified"]})
        self.assertEqual(status, 304)
        self.assertEqual(self.version_bytes("/docs/r.txt", "nope")[0], 404)
        self.assertEqual(self.version_bytes("/docs/other.txt", vid)[0], 404)

    def test_restore_makes_the_current_content_a_version(self):
        self.write("a.txt", b"old")
        self.assertEqual(self.api("PUT", "/api/resources/a.txt", b"new")[0], 200)
        vid = self.versions("/a.txt")[0]["id"]
        status, _, body = self.api("POST", "/api/versions/a.txt?id=" + vid)
        self.assertEqual((status, json.loads(body)), (200, {}))
        self.assertEqual(self.content("a.txt"), b"old")
        items = self.versions("/a.txt")
        self.assertEqual(len(items), 1)
        self.assertEqual(self.version_bytes("/a.txt", items[0]["id"])[2], b"new")
        status, _, body = self.api("DELETE", "/api/versions/a.txt?id=" + items[0]["id"])
        self.assertEqual((status, body), (204, b""))
        self.assertEqual(self.versions("/a.txt"), [])
        self.assertEqual(self.content("a.txt"), b"old")

    def test_versions_follow_renames_of_the_file_and_its_folder(self):
        self.write("docs/a.txt", b"one")
        self.assertEqual(self.api("PUT", "/api/resources/docs/a.txt", b"two")[0], 200)
        q = "?action=rename&destination=" + urllib.parse.quote("/docs/b.txt", safe="")
        self.assertEqual(self.api("PATCH", "/api/resources/docs/a.txt" + q)[0], 200)
        self.assertEqual(self.versions("/docs/b.txt")[0]["size"], 3)
        q = "?action=rename&destination=" + urllib.parse.quote("/moved", safe="")
        self.assertEqual(self.api("PATCH", "/api/resources/docs" + q)[0], 200)
        items = self.versions("/moved/b.txt")
        self.assertEqual(len(items), 1)
        self.assertEqual(self.version_bytes("/moved/b.txt", items[0]["id"])[2], b"one")
        # A new file where the old one was has no history of its own.
        self.write("docs/a.txt", b"fresh")
        self.assertEqual(self.versions("/docs/a.txt"), [])

    def test_keep_is_enforced_and_zero_keeps_none(self):
        status, _, body = self.api("GET", "/api/settings")
        settings = json.loads(body)
        self.assertEqual(settings["versions"], {"keep": 10, "retentionDays": 30})
        settings["versions"]["keep"] = 2
        self.assertEqual(self.api("PUT", "/api/settings", json.dumps(settings))[0], 200)
        self.write("k.txt", b"c0")
        for n in range(1, 5):
            self.assertEqual(self.api("PUT", "/api/resources/k.txt", b"c%d" % n)[0], 200)
        items = self.versions("/k.txt")
        self.assertEqual([self.version_bytes("/k.txt", i["id"])[2] for i in items], [b"c3", b"c2"])
        # The contents pushed out are removed behind the saves.
        poll(lambda: len(os.listdir(os.path.join(self.root, ".dirvane-trash", "versions"))) == 2)
        settings["versions"]["keep"] = 0
        self.assertEqual(self.api("PUT", "/api/settings", json.dumps(settings))[0], 200)
        self.write("z.txt", b"z0")
        self.assertEqual(self.api("PUT", "/api/resources/z.txt", b"z1")[0], 200)
        self.assertEqual(self.versions("/z.txt"), [])

    def test_versions_go_to_the_trash_and_back_with_their_file(self):
        self.write("docs/a.txt", b"one")
        self.assertEqual(self.api("PUT", "/api/resources/docs/a.txt", b"two")[0], 200)
        self.delete("/docs")
        self.assertEqual(self.api("GET", "/api/versions/docs/a.txt")[0], 404)
        self.write("docs/a.txt", b"other")
        self.assertEqual(self.versions("/docs/a.txt"), [])
        entry = self.trash()["items"][0]["id"]
        status, _, body = self.restore(entry)
        self.assertEqual(json.loads(body), {"path": "/docs(1)"})
        items = self.versions("/docs(1)/a.txt")
        self.assertEqual([self.version_bytes("/docs(1)/a.txt", i["id"])[2] for i in items],
                         [b"one"])
        # Removed for good, a file takes its versions with it.
        self.delete("/docs(1)")
        entry = self.trash()["items"][0]["id"]
        self.assertEqual(self.api("DELETE", "/api/trash/" + entry)[0], 204)
        self.assertEqual(os.listdir(os.path.join(self.root, ".dirvane-trash", "versions")), [])
        self.assertEqual(self.sql("SELECT count(*) FROM Version"), [(0,)])

    def test_each_route_needs_its_right(self):
        self.write("a.txt", b"one")
        self.assertEqual(self.api("PUT", "/api/resources/a.txt", b"two")[0], 200)
        vid = self.versions("/a.txt")[0]["id"]
        self.user(2, "nodl", ("modify", "create", "delete"))
        self.user(3, "nomod", ("download",))
        self.user(4, "hidden", ("download", "modify"),
                  rules=[{"regex": False, "allow": False, "path": "/a.txt", "regexp": None}])
        for path in ("/api/versions/a.txt", "/api/versions/a.txt?id=" + vid):
            self.assertEqual(self.api("GET", path, user="nodl")[0], 403, path)
            self.assertEqual(self.api("GET", path, user="hidden")[0], 403, path)
        for method in ("POST", "DELETE"):
            self.assertEqual(self.api(method, "/api/versions/a.txt?id=" + vid, user="nomod")[0],
                             403, method)
            self.assertEqual(self.api(method, "/api/versions/a.txt?id=" + vid, user="hidden")[0],
                             403, method)
        self.assertEqual(self.content("a.txt"), b"two")
        self.assertEqual(len(self.versions("/a.txt")), 1)
        self.assertEqual(len(self.versions("/a.txt", user="nomod")), 1)


if __name__ == "__main__":
    import unittest
    unittest.main()
