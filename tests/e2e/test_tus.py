"""Resumable uploads over raw HTTP with the real server, database and trees: every answer the
protocol demands, the rights and rules of a user who is not an administrator, the hidden spool,
hooks, concatenation, and uploads that outlive a killed server."""

import base64
import hashlib
import json
import os
import signal
import sqlite3
import subprocess

from harness import ServedRootCase, poll

V = {"Tus-Resumable": "1.0.0"}
CHUNK = {"Content-Type": "application/offset+octet-stream"}


def meta(**pairs):
    return ",".join("%s %s" % (k, base64.b64encode(v.encode()).decode()) for k, v in pairs.items())


def checksum(algo, data):
    return "%s %s" % (algo, base64.b64encode(hashlib.new(algo, data).digest()).decode())


class TusCase(ServedRootCase):
    def setUp(self):
        super().setUp()
        self.tokens = {"admin": self.login("admin")}

    def user(self, uid, name, perm, rules=(), scope="."):
        self.add_user(uid, name, self.hash, perm=perm, rules=rules, scope=scope)
        self.tokens[name] = self.login(name)

    def tus(self, method, path, body=None, user="admin", headers=None, version=True):
        h = dict(V) if version else {}
        if user:
            h["X-Auth"] = self.tokens[user]
        h.update(headers or {})
        return self.server.request(method, path, body=body, headers=h)

    def create(self, length, user="admin", dest="/api/tus/", body=None, **metadata):
        h = {"Upload-Length": str(length), "Upload-Metadata": meta(**metadata)}
        if body is not None:
            h.update(CHUNK)
        status, headers, text = self.tus("POST", dest, body=body, user=user, headers=h)
        self.assertEqual(status, 201, text)
        return headers["location"], headers

    def patch(self, url, offset, data, user="admin", headers=None):
        h = dict(CHUNK, **{"Upload-Offset": str(offset)})
        h.update(headers or {})
        return self.tus("PATCH", url, body=data, user=user, headers=h)

    def offset(self, url, user="admin"):
        status, headers, _ = self.tus("HEAD", url, user=user)
        self.assertEqual(status, 200)
        return int(headers["upload-offset"])

    def content(self, rel):
        with open(os.path.join(self.root, rel), "rb") as f:
            return f.read()


class ProtocolTest(TusCase):
    def test_every_answer_the_protocol_demands(self):
        status, h, _ = self.tus("OPTIONS", "/api/tus/", version=False)
        self.assertEqual(status, 204)
        self.assertEqual(h["tus-version"], "1.0.0")
        self.assertNotIn("tus-resumable", h)
        for ext in ("creation", "creation-with-upload", "creation-defer-length", "expiration",
                    "checksum", "termination", "concatenation"):
            self.assertIn(ext, h["tus-extension"].split(","))
        self.assertEqual(set(h["tus-checksum-algorithm"].split(",")), {"sha1", "sha256", "md5"})

        url, h = self.create(10, filename="a.bin")
        self.assertTrue(url.startswith("/api/tus/"), url)
        self.assertRegex(h["upload-expires"], r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")
        good = b"0123456789"
        cases = [
            # (what, method, headers, body, status)
            ("no version", "PATCH", {"Upload-Offset": "0", **CHUNK}, b"01", 412, False),
            ("other version", "PATCH", {"Tus-Resumable": "0.2.2", "Upload-Offset": "0", **CHUNK},
             b"01", 412, False),
            ("wrong type", "PATCH", {"Upload-Offset": "0", "Content-Type": "text/plain"}, b"01",
             415, True),
            ("no offset", "PATCH", CHUNK, b"01", 400, True),
            ("ahead", "PATCH", {"Upload-Offset": "3", **CHUNK}, b"01", 409, True),
            ("beyond the length", "PATCH", {"Upload-Offset": "0", **CHUNK}, good + b"x", 413,
             True),
            ("bad checksum", "PATCH", {"Upload-Offset": "0", "Upload-Checksum":
                                       checksum("sha1", b"other"), **CHUNK}, b"0123", 460, True),
            ("unknown checksum", "PATCH", {"Upload-Offset": "0", "Upload-Checksum": "crc32 AAAA",
                                           **CHUNK}, b"0123", 400, True),
            ("good sha256", "PATCH", {"Upload-Offset": "0", "Upload-Checksum":
                                      checksum("sha256", b"0123"), **CHUNK}, b"0123", 204, True),
            ("stale offset", "PATCH", {"Upload-Offset": "0", **CHUNK}, b"0123", 409, True),
            ("good md5", "PATCH", {"Upload-Offset": "4", "Upload-Checksum":
                                   checksum("md5", b"456"), **CHUNK}, b"456", 204, True),
            ("override method", "POST", {"X-HTTP-Method-Override": "PATCH", "Upload-Offset": "7",
                                         **CHUNK}, b"789", 204, True),
        ]
        for what, method, headers, body, want, versioned in cases:
            with self.subTest(what):
                status, h, text = self.tus(method, url, body=body, headers=headers,
                                           version=versioned)
                self.assertEqual(status, want, text)
                self.assertEqual(h.get("tus-resumable"), "1.0.0")
                if want == 412:
                    self.assertEqual(h["tus-version"], "1.0.0")
        # A refused chunk never moved the offset; the last one completed the file.
        self.assertEqual(self.content("a.bin"), good)
        status, h, _ = self.tus("HEAD", url)
        self.assertEqual((status, h["upload-offset"], h["upload-length"]), (200, "10", "10"))
        self.assertEqual(h["cache-control"], "no-store")

    def test_one_writer_at_a_time(self):
        url, _ = self.create(10, filename="l.bin")
        spooled = os.path.join(self.root, ".dirvane-uploads", url.rsplit("/", 1)[1])
        first = self.server.connection()
        first.putrequest("PATCH", url)
        for k, v in dict(V, **CHUNK, **{"X-Auth": self.tokens["admin"], "Upload-Offset": "0",
                                        "Content-Length": "10"}).items():
            first.putheader(k, v)
        first.endheaders()
        first.send(b"012")
        # Its first bytes on disk: that request holds the upload now.
        poll(lambda: os.path.getsize(spooled) == 3)
        self.assertEqual(self.patch(url, 0, b"0123456789")[0], 423)
        first.send(b"3456789")
        answer = first.getresponse()
        self.assertEqual((answer.status, answer.getheader("Upload-Offset")), (204, "10"))
        first.close()
        self.assertEqual(self.content("l.bin"), b"0123456789")

    def test_creation_answers(self):
        status, h, _ = self.tus("POST", "/api/tus/", headers={"Upload-Metadata": meta(filename="x")})
        self.assertEqual(status, 400, "neither a length nor a deferred one")
        self.assertEqual(h["tus-resumable"], "1.0.0")
        status, _, _ = self.tus("POST", "/api/tus/", headers={
            "Upload-Length": "3", "Upload-Metadata": "filename !!"})
        self.assertEqual(status, 400)
        status, _, _ = self.tus("POST", "/api/tus/", headers={"Upload-Length": "3"})
        self.assertEqual(status, 400, "no file name")
        status, h, _ = self.tus("POST", "/api/tus/", user=None,
                                headers={"Upload-Length": "3", "Upload-Metadata": meta(filename="a")})
        self.assertEqual((status, h.get("tus-resumable")), (401, "1.0.0"))

        self.server = self.edit_settings(self.server, lambda s: s.update(
            tus={"maxSize": 100, "maxUnfinishedPerUser": 2}))
        self.tokens["admin"] = self.login("admin")
        status, h, _ = self.tus("OPTIONS", "/api/tus/")
        self.assertEqual(h["tus-max-size"], "100")
        status, _, _ = self.tus("POST", "/api/tus/", headers={
            "Upload-Length": "101", "Upload-Metadata": meta(filename="big")})
        self.assertEqual(status, 413)
        self.create(5, filename="one")
        self.create(5, filename="two")
        status, _, _ = self.tus("POST", "/api/tus/", headers={
            "Upload-Length": "5", "Upload-Metadata": meta(filename="three")})
        self.assertEqual(status, 429)

    def test_creation_with_upload_and_deferred_length(self):
        url, h = self.create(6, body=b"abc", filename="w.txt")
        self.assertEqual(h["upload-offset"], "3")
        self.assertEqual(self.patch(url, 3, b"def")[0], 204)
        self.assertEqual(self.content("w.txt"), b"abcdef")

        status, h, _ = self.tus("POST", "/api/tus/docs/", headers={
            "Upload-Defer-Length": "1", "Upload-Metadata": meta(filename="d.txt")})
        self.assertEqual(status, 201)
        url = h["location"]
        status, h, _ = self.tus("HEAD", url)
        self.assertEqual(h["upload-defer-length"], "1")
        self.assertEqual(self.patch(url, 0, b"12")[0], 204)
        self.assertFalse(os.path.exists(os.path.join(self.root, "docs", "d.txt")))
        self.assertEqual(self.patch(url, 2, b"3", headers={"Upload-Length": "3"})[0], 204)
        self.assertEqual(self.content("docs/d.txt"), b"123")

    def test_termination_and_expiry(self):
        url, _ = self.create(4, filename="t.bin")
        self.assertEqual(self.patch(url, 0, b"ab")[0], 204)
        uid = url.rsplit("/", 1)[1]
        spooled = os.path.join(self.root, ".dirvane-uploads", uid)
        self.assertTrue(os.path.exists(spooled))
        status, _, _ = self.tus("DELETE", url)
        self.assertEqual(status, 204)
        self.assertFalse(os.path.exists(spooled))
        self.assertEqual(self.tus("HEAD", url)[0], 404)
        self.assertEqual(self.patch(url, 2, b"cd")[0], 404)

        url, _ = self.create(4, filename="e.bin")
        uid = url.rsplit("/", 1)[1]
        # The upload's expiry passes while the server is down.
        self.server.stop()
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            value = json.loads(conn.execute("SELECT value FROM Upload WHERE id=?", (uid,)).fetchone()[0])
            value["expires"] = 1
            conn.execute("UPDATE Upload SET value=? WHERE id=?", (json.dumps(value), uid))
        conn.close()
        self.server = self.restart(self.server)
        self.assertEqual(self.patch(url, 0, b"ab")[0], 410)
        self.assertFalse(os.path.exists(os.path.join(self.root, ".dirvane-uploads", uid)))
        self.assertEqual(self.tus("HEAD", url)[0], 404)

    def test_concatenation_joins_parallel_pieces(self):
        pieces = [os.urandom(1000), os.urandom(777), b"end"]
        urls = []
        for data in pieces:
            status, h, _ = self.tus("POST", "/api/tus/", headers={
                "Upload-Length": str(len(data)), "Upload-Concat": "partial"})
            self.assertEqual(status, 201)
            urls.append(h["location"])
            self.assertEqual(self.patch(h["location"], 0, data)[0], 204)
        self.assertEqual(os.listdir(self.root), [".dirvane-uploads"])
        status, h, _ = self.tus("POST", "/api/tus/", headers={
            "Upload-Concat": "final;" + " ".join(urls), "Upload-Metadata": meta(filename="j.bin")})
        self.assertEqual(status, 201)
        final = h["location"]
        self.assertEqual(self.content("j.bin"), b"".join(pieces))
        status, h, _ = self.tus("HEAD", final)
        self.assertEqual(h["upload-concat"], "final;" + " ".join(urls))
        self.assertEqual(h["upload-offset"], str(sum(map(len, pieces))))
        self.assertEqual(self.patch(final, 0, b"x")[0], 403)
        for url in urls:
            self.assertEqual(self.tus("HEAD", url)[0], 404)
        self.assertEqual(os.listdir(os.path.join(self.root, ".dirvane-uploads")), [])


class TargetTest(TusCase):
    def test_partial_data_is_never_visible(self):
        url, _ = self.create(8, filename="hidden.bin")
        self.assertEqual(self.patch(url, 0, b"half")[0], 204)
        status, _, body = self.tus("GET", "/api/resources/", version=False)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["items"] or [], [])
        status, _, body = self.tus("GET", "/api/search/?query=dirvane", version=False)
        self.assertEqual((status, body.strip()), (200, b"[]"))
        for path in ("/api/resources/.dirvane-uploads", "/api/raw/.dirvane-uploads/" +
                     url.rsplit("/", 1)[1]):
            self.assertIn(self.tus("GET", path, version=False)[0], (403, 404), path)

    def test_replacement_keeps_the_old_content_until_complete(self):
        self.write("r.txt", b"old content")
        status, _, _ = self.tus("POST", "/api/tus/", headers={
            "Upload-Length": "3", "Upload-Metadata": meta(filename="r.txt")})
        self.assertEqual(status, 409, "an existing file is replaced only with override")
        url, _ = self.create(3, filename="r.txt", override="true")
        self.assertEqual(self.patch(url, 0, b"ne")[0], 204)
        self.assertEqual(self.content("r.txt"), b"old content")
        self.assertEqual(self.patch(url, 2, b"w")[0], 204)
        self.assertEqual(self.content("r.txt"), b"new")
        status, _, body = self.tus("GET", "/api/versions/r.txt", version=False)
        self.assertEqual(status, 200)
        items = json.loads(body)["items"]
        self.assertEqual(len(items), 1)
        status, _, old = self.tus("GET", "/api/versions/r.txt?id=" + items[0]["id"], version=False)
        self.assertEqual(old, b"old content")
        # "rename" asks for a free name beside the file instead.
        url, _ = self.create(1, filename="r.txt", rename="true")
        self.assertEqual(self.patch(url, 0, b"n")[0], 204)
        self.assertEqual(self.content("r(1).txt"), b"n")

    def test_a_target_on_another_file_system_is_copied_there(self):
        other = os.path.join(self.root, "other")
        os.mkdir(other)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", other],
                          capture_output=True).returncode != 0:
            self.skipTest("mounting is not allowed here")
        self.addCleanup(subprocess.run, ["umount", "-l", other])
        data = os.urandom(300000)
        url, _ = self.create(len(data), dest="/api/tus/other/", filename="far.bin")
        self.assertEqual(self.patch(url, 0, data)[0], 204)
        self.assertEqual(self.content("other/far.bin"), data)
        self.assertEqual(os.listdir(os.path.join(self.root, ".dirvane-uploads")), [])

    def test_a_user_who_is_not_an_administrator(self):
        self.write("home/bob/keep.txt", b"keep")
        self.user(2, "bob", perm=("create",), scope="/home/bob",
                  rules=[{"regex": False, "allow": False, "path": "/private", "regexp": None}])
        self.user(3, "eve", perm=("modify",), scope="/home/bob")
        url, _ = self.create(2, user="bob", dest="/api/tus/docs/", filename="b.txt")
        cases = [
            # (what, user, request, status)
            ("another user's upload", "eve", ("HEAD", url, {}), 404),
            ("another user's chunk", "eve", ("PATCH", url, dict(CHUNK, **{"Upload-Offset": "0"})),
             404),
            ("another user's termination", "eve", ("DELETE", url, {}), 404),
            ("no create right", "eve", ("POST", "/api/tus/", {
                "Upload-Length": "1", "Upload-Metadata": meta(filename="e.txt")}), 403),
            ("under a deny rule", "bob", ("POST", "/api/tus/private/", {
                "Upload-Length": "1", "Upload-Metadata": meta(filename="p.txt")}), 403),
            ("named by the destination", "bob", ("POST", "/api/tus/", {
                "Upload-Length": "1", "Upload-Metadata": meta(filename="p.txt",
                                                              destination="/private")}), 403),
            ("no modify right", "bob", ("POST", "/api/tus/", {
                "Upload-Length": "1", "Upload-Metadata": meta(filename="keep.txt",
                                                              override="true")}), 403),
            ("existing without override", "bob", ("POST", "/api/tus/", {
                "Upload-Length": "1", "Upload-Metadata": meta(filename="keep.txt")}), 409),
        ]
        for what, user, (method, path, headers), want in cases:
            with self.subTest(what):
                self.assertEqual(self.tus(method, path, headers=headers, body=b"x" if
                                          method == "PATCH" else None, user=user)[0], want)
        self.assertEqual(self.patch(url, 0, b"ok", user="bob")[0], 204)
        self.assertEqual(self.content("home/bob/docs/b.txt"), b"ok")
        # Nothing leaves the scope, however the destination is spelt.
        url, _ = self.create(1, user="bob", dest="/api/tus/..%2F..%2F", filename="up.txt")
        self.assertEqual(self.patch(url, 0, b"u", user="bob")[0], 204)
        self.assertEqual(self.content("home/bob/up.txt"), b"u")
        self.assertFalse(os.path.exists(os.path.join(self.root, "up.txt")))

    def test_a_right_lost_before_completion_refuses_it(self):
        self.user(2, "bob", perm=("create",), scope=".")
        url, _ = self.create(2, user="bob", filename="late.txt")
        self.assertEqual(self.patch(url, 0, b"a", user="bob")[0], 204)
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            rec = json.loads(conn.execute("SELECT value FROM User WHERE id=2").fetchone()[0])
            rec["rules"] = [{"regex": False, "allow": False, "path": "/late.txt", "regexp": None}]
            conn.execute("UPDATE User SET value=? WHERE id=2", (json.dumps(rec),))
        conn.close()
        self.assertEqual(self.patch(url, 1, b"b", user="bob")[0], 403)
        self.assertFalse(os.path.exists(os.path.join(self.root, "late.txt")))

    def test_hooks_run_once_each_with_their_variables(self):
        record = os.path.join(self.dir, "hook.txt")
        script = os.path.join(self.dir, "record.sh")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nprintf "%s|%s|%s|%s\\n" "$TRIGGER" "$FILE" "$USERNAME" '
                    '"$(cat "$FILE" 2>/dev/null)" >> ' + record + "\n")
        os.chmod(script, 0o755)
        self.server = self.edit_settings(self.server, lambda s: s["commands"].update(
            before_upload=[script], after_upload=[script]))
        self.tokens["admin"] = self.login("admin")
        url, _ = self.create(4, dest="/api/tus/in/", filename="h.txt")
        for i, part in enumerate((b"ab", b"c", b"d")):
            self.assertEqual(self.patch(url, [0, 2, 3][i], part)[0], 204)
        with open(record) as f:
            lines = [line.split("|") for line in f.read().splitlines()]
        full = os.path.join(os.path.realpath(self.root), "in", "h.txt")
        self.assertEqual([l[0] for l in lines], ["before_upload", "after_upload"])
        self.assertEqual([os.path.realpath(l[1]) if os.path.exists(l[1]) else l[1]
                          for l in lines][1], full)
        self.assertEqual([l[2] for l in lines], ["admin", "admin"])
        self.assertEqual(lines[1][3], "abcd")
        # A failing before-command refuses the creation.
        self.server = self.edit_settings(self.server, lambda s: s["commands"].update(
            before_upload=["false"], after_upload=[]))
        self.tokens["admin"] = self.login("admin")
        status, _, _ = self.tus("POST", "/api/tus/", headers={
            "Upload-Length": "1", "Upload-Metadata": meta(filename="no.txt")})
        self.assertEqual(status, 500)


class RestartTest(TusCase):
    def test_resumes_after_kill_and_trusts_only_what_was_committed(self):
        data = os.urandom(300000)
        self.write("big.bin", b"previous")
        url, _ = self.create(len(data), filename="big.bin", override="true")
        self.assertEqual(self.patch(url, 0, data[:100000])[0], 204)
        uid = url.rsplit("/", 1)[1]
        self.server.stop(signal.SIGKILL)
        # Bytes the disk got but the store never committed (a crash between the two).
        with open(os.path.join(self.root, ".dirvane-uploads", uid), "ab") as f:
            f.write(b"uncommitted")
        self.server = self.restart(self.server)
        self.assertEqual(self.offset(url), 100000)
        self.assertEqual(os.path.getsize(os.path.join(self.root, ".dirvane-uploads", uid)), 100000)
        self.assertEqual(self.content("big.bin"), b"previous")
        self.assertEqual(self.patch(url, 100000, data[100000:])[0], 204)
        self.assertEqual(self.content("big.bin"), data)
        # The answer to the last chunk may be lost: asking again finds nothing missing.
        self.assertEqual(self.offset(url), len(data))
        self.assertEqual(self.patch(url, len(data), b"")[0], 204)
