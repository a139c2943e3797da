"""The trash over HTTP with the real server, database and trees: deleting moves an item aside
with one rename, restoring puts it back (beside what took its place), under the user's rules as
they are now; the trash stays out of every view; expired entries are swept after a restart."""

import io
import json
import os
import shutil
import sqlite3
import time
import unittest
import urllib.parse
import zipfile

from harness import DirvaneTestCase, ServedRootCase, poll

DAY = 86400


class TrashCase(ServedRootCase):
    def setUp(self):
        super().setUp()
        self.tokens = {"admin": self.login("admin")}

    def user(self, uid, name, perm, rules=(), scope="."):
        self.add_user(uid, name, self.hash, perm=perm, rules=rules, scope=scope)
        self.tokens[name] = self.login(name)

    def api(self, method, path, body=None, user="admin", headers=None):
        h = {"X-Auth": self.tokens[user]}
        h.update(headers or {})
        return self.server.request(method, path, body=body, headers=h)

    def trash(self, user="admin"):
        status, _, body = self.api("GET", "/api/trash", user=user)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def delete(self, path, user="admin", query=""):
        status, _, body = self.api("DELETE", "/api/resources" + path + query, user=user)
        self.assertEqual(status, 200, body)
        self.assertEqual(body, b"200 OK\n")

    def restore(self, entry_id, user="admin"):
        return self.api("POST", "/api/trash/%s/restore" % entry_id, user=user)

    def sql(self, query, args=()):
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            rows = conn.execute(query, args).fetchall()
        conn.close()
        return rows

    def set_user_rules(self, uid, rules):
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            record = json.loads(conn.execute("SELECT value FROM User WHERE id=?",
                                             (uid,)).fetchone()[0])
            record["rules"] = rules
            conn.execute("UPDATE User SET value=? WHERE id=?", (json.dumps(record), uid))
        conn.close()


class TrashTest(TrashCase):
    def test_a_large_folder_goes_and_comes_back_by_one_rename(self):
        big = os.path.join(self.root, "big")
        for d in range(100):
            os.makedirs(os.path.join(big, "d%03d" % d))
            for f in range(100):
                open(os.path.join(big, "d%03d" % d, "f%03d" % f), "wb").close()
        self.write("big/d000/f000", b"12345")
        inode = os.stat(big).st_ino
        self.delete("/big")
        self.assertFalse(os.path.exists(big))
        # A folder's size is measured after the answer; the entry is there at once.
        self.assertEqual(len(self.trash()["items"]), 1)
        listed = poll(lambda: (lambda t: t if t["size"] == 5 else None)(self.trash()), timeout=60)
        entry = listed["items"][0]
        self.assertEqual((entry["path"], entry["name"], entry["isDir"], entry["size"]),
                         ("/big", "big", True, 5))
        self.assertEqual((listed["size"], listed["maxBytes"]), (5, 0))
        self.assertRegex(entry["deleted"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        deleted = time.strptime(entry["deleted"], "%Y-%m-%dT%H:%M:%SZ")
        expires = time.strptime(entry["expires"], "%Y-%m-%dT%H:%M:%SZ")
        self.assertEqual(time.mktime(expires) - time.mktime(deleted), 30 * DAY)

        status, _, body = self.restore(entry["id"])
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"path": "/big"})
        # The very directory, not a copy of it.
        self.assertEqual(os.stat(big).st_ino, inode)
        self.assertEqual(len(os.listdir(os.path.join(big, "d099"))), 100)
        self.assertEqual(self.trash()["items"], [])

    def test_restore_beside_what_took_the_place_recreating_parents(self):
        self.write("docs/a.txt", b"first")
        self.delete("/docs/a.txt")
        self.write("docs/a.txt", b"second")
        entry = self.trash()["items"][0]
        status, _, body = self.restore(entry["id"])
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"path": "/docs/a(1).txt"})
        with open(os.path.join(self.root, "docs", "a(1).txt"), "rb") as f:
            self.assertEqual(f.read(), b"first")
        with open(os.path.join(self.root, "docs", "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"second")

        self.write("gone/deep/b.txt", b"b")
        self.delete("/gone/deep/b.txt")
        self.delete("/gone")
        items = {i["name"]: i["id"] for i in self.trash()["items"]}
        status, _, body = self.restore(items["b.txt"])
        self.assertEqual((status, json.loads(body)), (200, {"path": "/gone/deep/b.txt"}))
        self.assertTrue(os.path.isfile(os.path.join(self.root, "gone", "deep", "b.txt")))

    def test_newest_first_and_only_the_callers_own(self):
        self.user(2, "ann", ("delete", "create"), scope="/ann")
        self.write("ann/one.txt")
        self.write("ann/two.txt")
        self.write("mine.txt")
        self.delete("/one.txt", user="ann")
        self.delete("/two.txt", user="ann")
        self.delete("/mine.txt")
        self.sql("UPDATE Trash SET deleted = deleted - 10 WHERE path = '/ann/one.txt'")
        self.assertEqual([(i["name"], i["path"]) for i in self.trash("ann")["items"]],
                         [("two.txt", "/two.txt"), ("one.txt", "/one.txt")])
        mine = self.trash()["items"]
        self.assertEqual([i["name"] for i in mine], ["mine.txt"])
        # Another user's entry is unknown, whatever is asked of it.
        theirs = self.trash("ann")["items"][0]["id"]
        self.assertEqual(self.restore(theirs)[0], 404)
        self.assertEqual(self.api("DELETE", "/api/trash/" + theirs)[0], 404)
        self.assertEqual(self.restore(mine[0]["id"], user="ann")[0], 404)
        self.assertEqual(self.restore("no-such-id")[0], 404)
        self.assertEqual(len(self.trash("ann")["items"]), 2)

    def test_permanent_delete_and_removal_for_good(self):
        self.write("a.txt")
        self.delete("/a.txt", query="?permanent=true")
        self.assertFalse(os.path.exists(os.path.join(self.root, "a.txt")))
        self.assertEqual(self.trash()["items"], [])

        for name in ("b.txt", "c.txt", "d.txt"):
            self.write(name)
            self.delete("/" + name)
        entries = self.trash()["items"]
        status, _, body = self.api("DELETE", "/api/trash/" + entries[0]["id"])
        self.assertEqual((status, body), (204, b""))
        self.assertEqual(len(self.trash()["items"]), 2)
        status, _, body = self.api("DELETE", "/api/trash")
        self.assertEqual((status, body), (204, b""))
        self.assertEqual(self.trash()["items"], [])
        self.assertEqual(self.sql("SELECT count(*) FROM Trash"), [(0,)])
        self.assertEqual(os.listdir(os.path.join(self.root, ".dirvane-trash", "trash", "1")), [])

    def test_a_size_limit_lets_the_oldest_go_first(self):
        status, _, body = self.api("GET", "/api/settings")
        settings = json.loads(body)
        settings["trash"]["maxBytesPerUser"] = 25
        self.assertEqual(self.api("PUT", "/api/settings", json.dumps(settings))[0], 200)
        for name in ("old.txt", "mid.txt", "new.txt"):
            self.write(name, b"x" * 10)
            self.delete("/" + name)
            self.sql("UPDATE Trash SET deleted = deleted - 100 WHERE deleted > 0")
        listed = self.trash()
        self.assertEqual([i["name"] for i in listed["items"]], ["new.txt", "mid.txt"])
        self.assertEqual((listed["size"], listed["maxBytes"]), (20, 25))

    def test_a_folder_over_the_limit_goes_at_the_next_sweep(self):
        status, _, body = self.api("GET", "/api/settings")
        settings = json.loads(body)
        settings["trash"]["maxBytesPerUser"] = 25
        self.assertEqual(self.api("PUT", "/api/settings", json.dumps(settings))[0], 200)
        self.write("big/a.bin", b"x" * 30)
        self.delete("/big")
        poll(lambda: self.trash()["size"] == 30, timeout=60)
        self.assertEqual([i["name"] for i in self.trash()["items"]], ["big"])
        self.server = self.restart(self.server)
        self.tokens["admin"] = self.login("admin")
        poll(lambda: not self.trash()["items"], timeout=60)
        self.assertEqual(self.trash()["items"], [])

    def test_a_record_from_before_the_trash_deletes_for_good(self):
        self.server = self.edit_settings(self.server, lambda s: s.pop("trash", None))
        self.tokens["admin"] = self.login("admin")
        status, _, body = self.api("GET", "/api/settings")
        self.assertEqual(json.loads(body)["trash"],
                         {"enabled": False, "retentionDays": 30, "maxBytesPerUser": 0})
        self.write("a.txt")
        self.delete("/a.txt")
        self.assertFalse(os.path.exists(os.path.join(self.root, "a.txt")))
        self.assertEqual(self.trash()["items"], [])

    def test_without_room_for_the_trash_an_item_is_deleted_for_good_and_logged(self):
        # A file where the hidden directory should be: no trash can be made on this file system.
        self.write(".dirvane-trash", b"in the way")
        self.write("a.txt", b"a")
        self.delete("/a.txt")
        self.assertFalse(os.path.exists(os.path.join(self.root, "a.txt")))
        self.assertEqual(self.trash()["items"], [])
        self.assertIsNotNone(self.server.wait_for("trash: /a.txt is deleted for good"))
        with open(os.path.join(self.root, ".dirvane-trash"), "rb") as f:
            self.assertEqual(f.read(), b"in the way")

    def test_expired_entries_are_swept_after_a_restart(self):
        self.write("keep.txt")
        self.write("old/a.txt")
        self.delete("/keep.txt")
        self.delete("/old")
        old_id = [i["id"] for i in self.trash()["items"] if i["name"] == "old"][0]
        held = os.path.join(self.root, ".dirvane-trash", "trash", "1", old_id)
        self.assertTrue(os.path.isdir(held))
        self.server.stop()
        self.sql("UPDATE Trash SET deleted = deleted - ? WHERE id = ?", (31 * DAY, old_id))
        self.server = self.restart(self.server)
        self.tokens["admin"] = self.login("admin")
        # The sweep removes the files, then the record: wait for both.
        gone = lambda: (not os.path.exists(held) and
                        self.sql("SELECT count(*) FROM Trash WHERE id = ?", (old_id,)) == [(0,)])
        self.assertTrue(poll(gone, timeout=60))
        self.assertEqual([i["name"] for i in self.trash()["items"]], ["keep.txt"])

    def test_delete_hooks_on_the_way_in_and_purge_hooks_on_the_way_out(self):
        record = self.path("hook.txt")
        script = self.path("record.sh")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nprintf "%s|%s\\n" "$TRIGGER" "$FILE" >> ' + record + "\n")
        os.chmod(script, 0o755)
        self.server = self.edit_settings(self.server, lambda s: s["commands"].update(
            before_delete=[script], after_purge=[script], before_purge=["false"]))
        self.tokens["admin"] = self.login("admin")
        self.write("docs/a.txt")
        self.delete("/docs/a.txt")
        entry = self.trash()["items"][0]["id"]
        # A before-command that fails keeps the entry.
        self.assertEqual(self.api("DELETE", "/api/trash/" + entry)[0], 500)
        self.assertEqual(len(self.trash()["items"]), 1)
        self.server = self.edit_settings(self.server,
                                         lambda s: s["commands"].update(before_purge=[]))
        self.tokens["admin"] = self.login("admin")
        self.assertEqual(self.api("DELETE", "/api/trash/" + entry)[0], 204)
        where = os.path.join(self.root, "docs", "a.txt")
        with open(record) as f:
            self.assertEqual(f.read().splitlines(),
                             ["before_delete|" + where, "after_purge|" + where])


class TrashCliTest(DirvaneTestCase):
    def stored(self):
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            row = conn.execute("SELECT value FROM config WHERE key='settings'").fetchone()
        conn.close()
        return json.loads(row[0])

    def test_init_turns_the_trash_on_and_set_changes_what_is_given(self):
        out = self.run_cmd("config", "init")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("\nTrash:\n  Enabled:  ", out.stdout)
        stored = self.stored()
        self.assertEqual(stored["trash"],
                         {"enabled": True, "retentionDays": 30, "maxBytesPerUser": 0})
        self.assertEqual(stored["versions"], {"keep": 10, "retentionDays": 30})
        out = self.run_cmd("config", "set", "--trash=false", "--trash.max-bytes", "1000",
                           "--versions.keep", "3")
        self.assertEqual(out.returncode, 0, out.stderr)
        stored = self.stored()
        self.assertEqual(stored["trash"],
                         {"enabled": False, "retentionDays": 30, "maxBytesPerUser": 1000})
        self.assertEqual(stored["versions"], {"keep": 3, "retentionDays": 30})
        out = self.run_cmd("config", "set", "--trash.retention-days", "7",
                           "--versions.retention-days", "0")
        self.assertEqual(out.returncode, 0, out.stderr)
        stored = self.stored()
        self.assertEqual((stored["trash"]["retentionDays"], stored["versions"]["retentionDays"],
                          stored["versions"]["keep"]), (7, 0, 3))
        cat = self.run_cmd("config", "cat")
        self.assertEqual(cat.returncode, 0, cat.stderr)
        for line in ("Max bytes per user:", "Keep:"):
            self.assertIn(line, cat.stdout)
        self.assertEqual(self.run_cmd("config", "export", "out.json").returncode, 0)
        with open(self.path("out.json")) as f:
            exported = json.load(f)
        self.assertEqual(exported["settings"]["trash"],
                         {"enabled": False, "retentionDays": 7, "maxBytesPerUser": 1000})

    def test_a_first_start_turns_the_trash_on(self):
        os.mkdir(self.path("root"))
        server = self.start("--root", self.path("root"), "--password",
                            self.hash_password("secret"))
        server.stop()
        self.assertTrue(self.stored()["trash"]["enabled"])


class TrashRulesTest(TrashCase):
    def test_restore_is_judged_by_the_rules_of_now(self):
        self.user(2, "ann", ("delete", "create"))
        self.user(3, "bob", ("delete", "create"))
        self.write("shared/ann.txt", b"a")
        self.write("shared/bob.txt", b"b")
        self.delete("/shared/ann.txt", user="ann")
        self.delete("/shared/bob.txt", user="bob")
        self.set_user_rules(2, [{"regex": False, "allow": False, "path": "/shared",
                                 "regexp": None}])
        ann = self.trash("ann")["items"][0]["id"]
        bob = self.trash("bob")["items"][0]["id"]
        self.assertEqual(self.restore(ann, user="ann")[0], 403)
        self.assertFalse(os.path.exists(os.path.join(self.root, "shared", "ann.txt")))
        self.assertEqual(len(self.trash("ann")["items"]), 1)
        status, _, body = self.restore(bob, user="bob")
        self.assertEqual((status, json.loads(body)), (200, {"path": "/shared/bob.txt"}))

    def test_each_route_needs_its_right(self):
        self.user(2, "nodel", ("create", "download", "modify"))
        self.user(3, "nocreate", ("delete",))
        for method, path in (("GET", "/api/trash"), ("DELETE", "/api/trash"),
                             ("DELETE", "/api/trash/x")):
            self.assertEqual(self.api(method, path, user="nodel")[0], 403, (method, path))
        self.write("n.txt")
        self.delete("/n.txt", user="nocreate")
        entry = self.trash("nocreate")["items"][0]["id"]
        self.assertEqual(self.restore(entry, user="nocreate")[0], 403)
        self.assertFalse(os.path.exists(os.path.join(self.root, "n.txt")))
        self.assertEqual(self.api("DELETE", "/api/resources/n2.txt", user="nodel")[0], 403)

    def test_an_entry_outside_the_scope_of_now_stays(self):
        self.user(2, "ann", ("delete", "create"), scope="/ann")
        self.write("ann/docs/a.txt")
        self.delete("/docs/a.txt", user="ann")
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            record = json.loads(conn.execute("SELECT value FROM User WHERE id=2").fetchone()[0])
            record["scope"] = "/elsewhere"
            conn.execute("UPDATE User SET value=? WHERE id=2", (json.dumps(record),))
        conn.close()
        os.makedirs(os.path.join(self.root, "elsewhere"))
        entry = self.trash("ann")["items"][0]
        self.assertEqual(entry["path"], "")
        self.assertEqual(self.restore(entry["id"], user="ann")[0], 403)


class TrashHiddenTest(TrashCase):
    def setUp(self):
        super().setUp()
        self.write("docs/gone.txt", b"GONE-CONTENT")
        self.write("docs/kept.txt", b"kept")
        self.delete("/docs/gone.txt")
        self.write("docs/v.txt", b"one")
        self.assertEqual(self.api("PUT", "/api/resources/docs/v.txt", b"two")[0], 200)
        self.entry = self.trash()["items"][0]["id"]
        self.hidden = "/.dirvane-trash/trash/1/" + self.entry

    def test_not_listed_found_or_reachable(self):
        status, _, body = self.api("GET", "/api/resources/")
        self.assertEqual([i["name"] for i in json.loads(body)["items"]], ["docs"])
        status, _, body = self.api("GET", "/api/search/?query=gone")
        self.assertEqual((status, json.loads(body)), (200, []))
        status, _, body = self.api("GET", "/api/search/?query=dirvane")
        self.assertEqual((status, json.loads(body)), (200, []))
        for path in ("/api/resources" + self.hidden, "/api/raw" + self.hidden,
                     "/api/resources/.dirvane-trash/", "/api/preview/thumb" + self.hidden,
                     "/api/usage/.dirvane-trash/", "/api/raw/.dirvane-trash/?algo=zip"):
            status, _, body = self.api("GET", path)
            self.assertIn(status, (403, 404), path)
            self.assertNotIn(b"GONE-CONTENT", body)
        for method, path in (("DELETE", "/api/resources/.dirvane-trash"),
                             ("PATCH", "/api/resources" + self.hidden +
                              "?action=rename&destination=%2Fback.txt")):
            self.assertEqual(self.api(method, path)[0], 403, path)
        self.assertTrue(os.path.exists(os.path.join(self.root, self.hidden[1:])))

    def test_not_in_archives_or_shares_of_the_root(self):
        status, _, body = self.api("GET", "/api/raw/?algo=zip")
        self.assertEqual(status, 200)
        names = zipfile.ZipFile(io.BytesIO(body)).namelist()
        self.assertFalse([n for n in names if "dirvane-trash" in n], names)
        self.assertIn("docs/kept.txt", names)

        status, _, body = self.api("POST", "/api/share/", "{}")
        self.assertEqual(status, 200, body)
        link = json.loads(body)["hash"]
        status, _, body = self.server.request("GET", "/api/public/share/" + link)
        self.assertEqual(status, 200)
        self.assertEqual([i["name"] for i in json.loads(body)["items"]], ["docs"])
        status, _, body = self.server.request("GET", "/api/public/dl/%s?algo=zip" % link)
        self.assertEqual(status, 200)
        names = zipfile.ZipFile(io.BytesIO(body)).namelist()
        self.assertFalse([n for n in names if "dirvane-trash" in n], names)
        status, _, body = self.server.request(
            "GET", "/api/public/dl/%s%s" % (link, urllib.parse.quote(self.hidden)))
        self.assertIn(status, (403, 404))
        self.assertNotIn(b"GONE-CONTENT", body)

    def test_disk_usage_counts_a_deleted_file_once(self):
        # Moving into the trash renames: the one copy of the bytes on disk is the file itself,
        # now in the trash, so the used space cannot count it twice. (Asked of the file system
        # itself, a difference of used space would also count what other processes write.)
        path = self.write("docs/big.bin", os.urandom(1 << 20))
        before = os.stat(path)
        status, _, body = self.api("GET", "/api/usage/")
        self.assertEqual(status, 200)
        self.delete("/docs/big.bin")
        found = [os.path.join(d, f) for d, _, fs in os.walk(self.root) for f in fs
                 if os.lstat(os.path.join(d, f)).st_ino == before.st_ino]
        self.assertEqual(len(found), 1, found)
        self.assertIn("/.dirvane-trash/", found[0])
        self.assertEqual(os.lstat(found[0]).st_nlink, 1)
        status, _, body = self.api("GET", "/api/usage/")
        self.assertEqual(status, 200)


@unittest.skipUnless(shutil.which("bwrap"), "bubblewrap is a runtime dependency")
class TrashSandboxTest(DirvaneTestCase):
    def test_the_terminal_does_not_show_the_trash(self):
        import test_sandbox
        os.chmod(self.dir, 0o755)
        os.makedirs(self.path("files", "docs"))
        os.chmod(self.path("files"), 0o777)
        with open(self.path("files", "docs", "gone.txt"), "w") as f:
            f.write("GONE-CONTENT")
        hash_ = self.hash_password("secret")
        server = self.start("--password", hash_, "--root", "files", "--database", "dirvane.db")
        status, _, token = server.request(
            "POST", "/api/login", body=json.dumps({"username": "admin", "password": "secret"}))
        status, _, body = server.request("DELETE", "/api/resources/docs/gone.txt",
                                         headers={"X-Auth": token.decode()})
        self.assertEqual(status, 200, body)
        self.assertTrue(os.path.isdir(self.path("files", ".dirvane-trash")))
        # The trash was there at the start, as it is once anything was ever deleted.
        server = self.restart(server)
        self.add_user(3, "carol", hash_, perm=("execute",) + test_sandbox.WRITES,
                      commands=test_sandbox.PROGRAMS)
        probe = test_sandbox.SandboxTest("test_words_beyond_ascii")
        probe.tokens = {}
        probe.hash = hash_
        # Masked as the server's other files are: the name may show, empty, nothing inside.
        lines, _ = probe.run_as(server, "carol", "ls -a .dirvane-trash")
        self.assertEqual(sorted(l.strip() for l in lines), [".", ".."])
        lines, _ = probe.run_as(server, "carol", "find . -name gone.txt")
        self.assertEqual(lines, [])
        lines, _ = probe.run_as(server, "carol", "sh -c 'cat .dirvane-trash/trash/1/*'")
        self.assertFalse([l for l in lines if "GONE-CONTENT" in l], lines)
        lines, _ = probe.run_as(server, "carol", "ls docs")
        self.assertEqual(lines, [])

if __name__ == "__main__":
    unittest.main()
