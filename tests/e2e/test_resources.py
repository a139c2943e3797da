"""Resources, raw downloads and archives over HTTP against the real server and real trees."""

import io
import json
import os
import re
import socket
import subprocess
import tarfile
import unittest
import urllib.parse
import zipfile

from harness import ServedRootCase


class ResourcesTest(ServedRootCase):
    def setUp(self):
        super().setUp()
        self.token = self.login("admin")

    def req(self, method, path, body=None, headers=None):
        h = {"X-Auth": self.token}
        h.update(headers or {})
        return self.server.request(method, path, body=body, headers=h)

    # --- resources

    def test_upload_read_and_etag(self):
        status, headers, _ = self.req("POST", "/api/resources/docs/a.txt", body=b"hello")
        self.assertEqual(status, 200)
        st = os.stat(os.path.join(self.root, "docs", "a.txt"))
        self.assertEqual(headers["etag"], '"%x%x"' % (st.st_mtime_ns, st.st_size))
        status, _, body = self.req("GET", "/api/resources/docs/a.txt")
        self.assertEqual(status, 200)
        info = json.loads(body)
        self.assertEqual((info["name"], info["size"], info["content"]), ("a.txt", 5, "hello"))
        status, _, body = self.req("GET", "/api/resources/docs/")
        listing = json.loads(body)
        self.assertEqual([i["name"] for i in listing["items"]], ["a.txt"])
        self.assertEqual((listing["numFiles"], listing["numDirs"]), (1, 0))

    def test_upload_over_existing_needs_override(self):
        self.write("a.txt", b"old")
        self.assertEqual(self.req("POST", "/api/resources/a.txt", body=b"new")[0], 409)
        with open(os.path.join(self.root, "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"old")
        status, headers, _ = self.req("POST", "/api/resources/a.txt?override=true", body=b"new")
        self.assertEqual(status, 200)
        self.assertIn("etag", headers)
        with open(os.path.join(self.root, "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"new")

    def test_override_onto_directory_fails_and_keeps_it(self):
        self.write("d/inner.txt")
        status, _, _ = self.req("POST", "/api/resources/d?override=true", body=b"x")
        self.assertEqual(status, 500)
        self.assertTrue(os.path.isfile(os.path.join(self.root, "d", "inner.txt")))

    def test_create_directory_twice(self):
        for _ in range(2):
            self.assertEqual(self.req("POST", "/api/resources/docs/new/")[0], 200)
        self.assertTrue(os.path.isdir(os.path.join(self.root, "docs", "new")))

    def test_streamed_upload_of_a_large_body(self):
        chunk = os.urandom(1 << 20)
        conn = self.server.connection()
        conn.putrequest("POST", "/api/resources/big.bin")
        conn.putheader("X-Auth", self.token)
        conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()
        for _ in range(40):
            conn.send(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        conn.send(b"0\r\n\r\n")
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()
        self.assertEqual(os.path.getsize(os.path.join(self.root, "big.bin")), 40 << 20)

    def set_hooks(self, **commands):
        self.server = self.edit_settings(self.server, lambda s: s["commands"].update(commands))

    def test_failing_hooks(self):
        self.write("kept.txt", b"old")
        self.set_hooks(before_upload=["false"])
        status, _, _ = self.req("POST", "/api/resources/kept.txt?override=true", body=b"new")
        self.assertEqual(status, 500)
        with open(os.path.join(self.root, "kept.txt"), "rb") as f:
            self.assertEqual(f.read(), b"old")
        self.set_hooks(before_upload=[], after_upload=["false"])
        self.assertEqual(self.req("POST", "/api/resources/new.txt", body=b"x")[0], 500)
        self.assertFalse(os.path.exists(os.path.join(self.root, "new.txt")))
        # Taken back over a file, the upload puts the content it replaced back in its place.
        status, _, _ = self.req("POST", "/api/resources/kept.txt?override=true", body=b"new")
        self.assertEqual(status, 500)
        with open(os.path.join(self.root, "kept.txt"), "rb") as f:
            self.assertEqual(f.read(), b"old")
        status, _, body = self.req("GET", "/api/versions/kept.txt")
        self.assertEqual((status, json.loads(body)["items"]), (200, []))
        record = os.path.join(self.dir, "hook.txt")
        script = os.path.join(self.dir, "record.sh")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nprintf "%s|%s|%s\\n" "$TRIGGER" "$FILE" "$1" >> ' + record + "\n")
        os.chmod(script, 0o755)
        self.set_hooks(after_upload=[], before_copy=[script + " $FILE"])
        self.write("a b.txt", b"1")
        status, _, _ = self.req("PATCH", "/api/resources/a%20b.txt?action=copy&destination=%2Fc.txt")
        self.assertEqual(status, 200)
        with open(record) as f:
            trigger, file, arg = f.read().strip().split("|")
        self.assertEqual(trigger, "before_copy")
        self.assertTrue(file.endswith("/a b.txt"), file)
        self.assertEqual(arg, file)

    def test_copy_and_archive_leave_out_what_the_rules_hide(self):
        self.write("docs/shown.txt", b"s")
        self.write("docs/secret/key.txt", b"k")
        self.server = self.edit_settings(self.server, lambda s: s.update(
            rules=[{"regex": False, "allow": False, "path": "/docs/secret", "regexp": None}]))
        self.assertEqual(self.req("GET", "/api/resources/docs/secret/key.txt")[0], 403)
        self.assertEqual(
            self.req("PATCH", "/api/resources/docs?action=copy&destination=%2Fcopy")[0], 200)
        self.assertTrue(os.path.exists(os.path.join(self.root, "copy", "shown.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "copy", "secret")))
        _, body = self.archive("?algo=tar")
        out = subprocess.run(["tar", "tf", "-"], input=body, capture_output=True, check=True)
        self.assertEqual(out.stdout.decode().split(), ["shown.txt"])

    def test_save(self):
        self.assertEqual(self.req("PUT", "/api/resources/missing.txt", body=b"x")[0], 404)
        self.assertFalse(os.path.exists(os.path.join(self.root, "missing.txt")))
        self.assertEqual(self.req("PUT", "/api/resources/dir/", body=b"x")[0], 405)
        self.write("b.txt", b"1")
        status, headers, _ = self.req("PUT", "/api/resources/b.txt", body=b"22")
        self.assertEqual(status, 200)
        self.assertIn("etag", headers)

    def test_delete(self):
        for path in ("/api/resources/", "/api/resources", "/api/resources//"):
            self.assertEqual(self.req("DELETE", path)[0], 403, path)
        self.write("t/x/y.txt")
        os.symlink(os.path.join(self.root, "t"), os.path.join(self.root, "link"))
        self.assertEqual(self.req("DELETE", "/api/resources/link")[0], 200)
        self.assertTrue(os.path.exists(os.path.join(self.root, "t", "x", "y.txt")))
        self.assertEqual(self.req("DELETE", "/api/resources/t")[0], 200)
        self.assertFalse(os.path.exists(os.path.join(self.root, "t")))
        self.assertEqual(self.req("DELETE", "/api/resources/t")[0], 404)

    def test_patch(self):
        self.write("a/f.txt", b"f")
        self.write("b/g.txt", b"g")
        status, _, body = self.req("PATCH", "/api/resources/a?action=copy&destination=%2Fa%2Fb")
        self.assertEqual(status, 400)
        self.assertEqual(self.req("PATCH", "/api/resources/a?action=copy&destination=%2Fb")[0], 409)
        self.assertEqual(
            self.req("PATCH", "/api/resources/a?action=copy&destination=%2Fb&rename=true")[0], 200)
        self.assertTrue(os.path.isfile(os.path.join(self.root, "b(1)", "f.txt")))
        self.assertEqual(self.req("PATCH", "/api/resources/a?action=move&destination=%2Fc")[0], 400)
        self.assertEqual(
            self.req("PATCH", "/api/resources/a?action=rename&destination=%2Fc%2520d")[0], 200)
        self.assertTrue(os.path.isfile(os.path.join(self.root, "c d", "f.txt")))
        self.assertEqual(self.req("PATCH", "/api/resources/c%20d?action=rename&destination=%2F")[0],
                         403)

    def test_checksums_and_large_text(self):
        self.write("a.txt", b"abc")
        info = json.loads(self.req("GET", "/api/resources/a.txt?checksum=md5")[2])
        self.assertEqual(info["checksums"]["md5"], "900150983cd24fb0d6963f7d28e17f72")
        self.assertNotIn("content", info)
        self.assertEqual(self.req("GET", "/api/resources/a.txt?checksum=crc32")[0], 400)
        self.write("big.log", b"line\n" * (4 << 20))
        info = json.loads(self.req("GET", "/api/resources/big.log")[2])
        self.assertEqual(info["type"], "blob")
        self.assertNotIn("content", info)

    def test_usage(self):
        self.write("a.txt")
        self.assertEqual(json.loads(self.req("GET", "/api/usage/a.txt")[2]), {"total": 0, "used": 0})
        usage = json.loads(self.req("GET", "/api/usage/")[2])
        self.assertGreater(usage["total"], 0)
        self.assertGreater(usage["used"], 0)

    def test_traversal_stays_inside_the_scope(self):
        outside = self.write(os.path.join("..", "outside.txt"), b"secret")
        self.assertTrue(os.path.exists(outside))
        for path in ("/api/resources/../outside.txt", "/api/resources/%2e%2e/outside.txt",
                     "/api/resources/%2E%2E%2Foutside.txt", "/api/raw/..%2foutside.txt"):
            status, _, body = self.req("GET", path)
            self.assertNotIn(b"secret", body, path)
            self.assertIn(status, (404, 403), path)
        self.write("x", b"x")
        # A relative destination cannot be compared with the source and is refused; an absolute
        # one climbing with ".." is cleaned inside the scope.
        status, _, _ = self.req("PATCH", "/api/resources/x?action=copy&destination=..%252F..%252Fy")
        self.assertEqual(status, 400)
        status, _, _ = self.req("PATCH", "/api/resources/x?action=copy&destination=%252F..%252F..%252Fy")
        self.assertEqual(status, 200)
        self.assertFalse(os.path.exists(self.path("y")))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "..", "y")))
        self.assertTrue(os.path.isfile(os.path.join(self.root, "y")))
        status, _, _ = self.req("POST", "/api/resources/..%5C..%5Cz", body=b"z")
        self.assertEqual(status, 200)
        self.assertTrue(os.path.isfile(os.path.join(self.root, "..\\..\\z")))
        self.assertEqual(self.req("GET", "/api/resources/a%00b")[0], 400)

    def test_without_token_is_refused(self):
        self.assertEqual(self.server.request("GET", "/api/resources/")[0], 401)

    # --- raw downloads

    def test_raw_file_disposition_range_and_conditionals(self):
        data = bytes(range(256)) * 4
        self.write("my file é.bin", data)
        quoted = urllib.parse.quote("/api/raw/my file é.bin")
        status, headers, body = self.req("GET", quoted)
        self.assertEqual(status, 200)
        self.assertEqual(body, data)
        self.assertEqual(headers["content-disposition"],
                         "attachment; filename*=utf-8''my%20file%20%C3%A9.bin")
        self.assertEqual(headers["cache-control"], "private")
        self.assertEqual(headers["accept-ranges"], "bytes")
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        status, headers, body = self.req("GET", quoted + "?inline=true", headers={"Range": "bytes=0-99"})
        self.assertEqual((status, body), (206, data[:100]))
        self.assertEqual(headers["content-disposition"], "inline")
        self.assertEqual(self.req("GET", quoted, headers={"Range": "bytes=5000-"})[0], 416)
        lm = headers["last-modified"]
        self.assertEqual(self.req("GET", quoted, headers={"If-Modified-Since": lm})[0], 304)

    def test_active_documents_inline_are_sandboxed(self):
        self.write("page.html", b"<script>alert(1)</script>")
        status, headers, _ = self.req("GET", "/api/raw/page.html?inline=true")
        self.assertEqual(status, 200)
        self.assertIn("sandbox", headers["content-security-policy"])

    def test_named_pipe_is_never_opened(self):
        os.mkfifo(os.path.join(self.root, "pipe"))
        status, headers, body = self.req("GET", "/api/raw/pipe")
        self.assertEqual((status, body), (200, b""))
        self.assertIn("filename*=utf-8''pipe", headers["content-disposition"])

    def make_tree(self):
        self.write("docs/a.txt", b"A" * 1000)
        self.write("docs/sub/b.txt", b"B")
        self.write("docs/pic.png", b"\x89PNG not really")
        self.write("elsewhere.txt", b"T")
        os.symlink(os.path.join(self.root, "elsewhere.txt"), os.path.join(self.root, "docs", "link"))
        s = socket.socket(socket.AF_UNIX)
        s.bind(os.path.join(self.root, "docs", "sock"))
        self.addCleanup(s.close)

    def archive(self, query):
        status, headers, body = self.req("GET", "/api/raw/docs" + query)
        self.assertEqual(status, 200, body[:200])
        return headers, body

    def test_zip_of_a_directory(self):
        self.make_tree()
        headers, body = self.archive("")
        self.assertEqual(headers["content-disposition"], "attachment; filename*=utf-8''docs.zip")
        archive = self.path("docs.zip")
        with open(archive, "wb") as f:
            f.write(body)
        out = subprocess.run(["unzip", "-v", archive], capture_output=True, text=True, check=True)
        self.assertIn("Stored", [l.split()[1] for l in out.stdout.splitlines() if l.endswith("pic.png")])
        with zipfile.ZipFile(io.BytesIO(body)) as z:
            names = sorted(z.namelist())
            self.assertEqual(names, ["a.txt", "link", "pic.png", "sub/", "sub/b.txt"])
            self.assertEqual(z.read("link"), b"T")
            self.assertEqual(z.read("a.txt"), b"A" * 1000)
        subprocess.run(["unzip", "-tq", archive], check=True, capture_output=True)

    def test_tar_variants_checked_by_the_real_tools(self):
        self.make_tree()
        tools = {
            "tar": ["tar", "tf", "-"],
            "targz": ["tar", "tzf", "-"],
            "tarbz2": ["tar", "tjf", "-"],
            "tarxz": ["tar", "tJf", "-"],
        }
        for algo, cmd in tools.items():
            headers, body = self.archive("?algo=" + algo)
            self.assertRegex(headers["content-disposition"], r"docs\.tar(\.\w+)?$")
            out = subprocess.run(cmd, input=body, capture_output=True, check=True)
            names = sorted(out.stdout.decode().split())
            self.assertEqual(names, ["a.txt", "link", "pic.png", "sub/", "sub/b.txt"], algo)
        _, body = self.archive("?algo=tarlz4")
        tar = subprocess.run(["lz4", "-dc"], input=body, capture_output=True, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(tar)) as t:
            self.assertEqual(t.extractfile("sub/b.txt").read(), b"B")

    def test_selection_and_errors(self):
        self.make_tree()
        headers, body = self.archive("?files=a.txt,..%2F..%2Fetc,sub")
        # Named after the folder the selection was made in.
        self.assertEqual(headers["content-disposition"], "attachment; filename*=utf-8''docs.zip")
        with zipfile.ZipFile(io.BytesIO(body)) as z:
            self.assertEqual(sorted(z.namelist()), ["a.txt", "sub/", "sub/b.txt"])
        headers, body = self.archive("?files=a.txt")
        with zipfile.ZipFile(io.BytesIO(body)) as z:
            self.assertEqual(z.namelist(), ["a.txt"])
        self.assertEqual(headers["content-disposition"], "attachment; filename*=utf-8''a.txt.zip")
        status, _, body = self.req("GET", "/api/raw/docs?algo=rar")
        self.assertEqual(status, 500)


if __name__ == "__main__":
    unittest.main()
