"""WebDAV with real clients against the real server: the litmus suite (everything but locks),
rclone up and down with a thousand non-ASCII names, cadaver scripted, GNOME's gio where it can
mount here; and what the protocol answers itself (depth, hrefs of names that are not UTF-8,
streamed multistatus, PUT with versions, DELETE into the trash)."""

import os
import re
import shutil
import socket
import sqlite3
import subprocess
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

from dav_harness import DAV, DavCase, litmus_failures, responses
from harness import tree


def have(program):
    return shutil.which(program) is not None


class DavClientsTest(DavCase):
    @unittest.skipUnless(have("litmus"), "litmus is not installed")
    def test_litmus_basic_copymove_props_http(self):
        env = dict(self.env, TESTS="basic copymove props http")
        out = subprocess.run(["litmus", self.url + "/", "admin", self.password], env=env,
                             cwd=self.dir, capture_output=True, text=True, timeout=300)
        failed, groups = litmus_failures(out.stdout)
        self.assertEqual(failed, [], out.stdout[-4000:])
        self.assertEqual(groups, ["basic", "copymove", "props", "http"], out.stdout[-4000:])
        self.assertEqual(out.returncode, 0, out.stdout[-4000:])

    def rclone(self, *args):
        obscured = subprocess.run(["rclone", "obscure", self.password], capture_output=True,
                                  text=True, check=True).stdout.strip()
        remote = ":webdav,url='%s',vendor=other,user=admin,pass='%s':" % (self.url, obscured)
        cmd = ["rclone", "--config", os.devnull, "--low-level-retries", "1", "--retries", "1"]
        cmd += [a.replace("REMOTE:", remote) for a in args]
        return subprocess.run(cmd, cwd=self.dir, env=self.env, capture_output=True, text=True,
                              timeout=600)

    @unittest.skipUnless(have("rclone"), "rclone is not installed")
    def test_rclone_round_trip_of_a_thousand_files(self):
        src = self.path("src")
        names = ["Grüße", "日本語", "café au lait", "emoji 😀", "a+b&c=d", "100%", "x#y?z"]
        for i in range(1000):
            sub = os.path.join(src, names[i % len(names)], "d%02d" % (i % 10))
            os.makedirs(sub, exist_ok=True)
            with open(os.path.join(sub, "fïle-%04d.txt" % i), "wb") as f:
                f.write(("content %d " % i).encode() * (i % 7 + 1))
        up = self.rclone("copy", src, "REMOTE:up")
        self.assertEqual(up.returncode, 0, up.stderr[-3000:])
        self.assertEqual(tree(os.path.join(self.root, "up")), tree(src))
        check = self.rclone("check", src, "REMOTE:up")
        self.assertEqual(check.returncode, 0, check.stderr[-3000:])
        down = self.path("down")
        got = self.rclone("copy", "REMOTE:up", down)
        self.assertEqual(got.returncode, 0, got.stderr[-3000:])
        self.assertEqual(tree(down), tree(src))
        about = self.rclone("about", "--json", "REMOTE:")
        self.assertEqual(about.returncode, 0, about.stderr)
        st = os.statvfs(self.root)
        import json
        quota = json.loads(about.stdout)
        self.assertGreater(quota["used"], 0)
        self.assertGreater(quota["free"], 0)
        self.assertLessEqual(quota["free"], st.f_blocks * st.f_frsize)

    @unittest.skipUnless(have("cadaver"), "cadaver is not installed")
    def test_cadaver_scripted(self):
        local = self.path("local.txt")
        with open(local, "wb") as f:
            f.write(b"from cadaver\n")
        netrc = os.path.join(self.home, ".netrc")
        with open(netrc, "w") as f:
            f.write("machine %s login admin password %s\n" % (self.server.host, self.password))
        os.chmod(netrc, 0o600)
        script = "\n".join([
            "mkcol box", "cd box", "put %s note.txt" % local, "propset note.txt colour blue",
            "lock note.txt", "discover note.txt", "unlock note.txt",
            "move note.txt moved.txt", "propget moved.txt colour", "quit", ""])
        out = subprocess.run(["cadaver", self.url + "/"], input=script, cwd=self.dir,
                             env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(self.read("box/moved.txt"), b"from cadaver\n", out.stdout + out.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.root, "box/note.txt")))
        # The property moved with its file.
        self.assertIn("blue", out.stdout)
        # The lock was found by discovery and let go again.
        self.assertIn("opaquelocktoken:", out.stdout)
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            self.assertEqual(conn.execute("SELECT count(*) FROM DavLock").fetchone()[0], 0)
        found = self.propfind("/box/moved.txt", "0", body=(
            '<D:propfind xmlns:D="DAV:"><D:prop><c:colour xmlns:c="http://webdav.org/cadaver/'
            'custom-properties/"/></D:prop></D:propfind>'))
        props = found["/dav/box/moved.txt"]
        self.assertEqual(
            props["{http://webdav.org/cadaver/custom-properties/}colour"].text, "blue")

    @unittest.skipUnless(have("gio") and have("dbus-run-session"), "gio is not installed")
    def test_gio_mount_copy_list(self):
        local = self.path("g.txt")
        with open(local, "wb") as f:
            f.write(b"from gio\n")
        location = "dav://admin@%s:%d/dav/" % (self.server.host, self.server.port)
        script = ("printf '%%s\\n' admin '' %s | gio mount %s && gio copy %s %sg.txt && "
                  "gio list %s" % (self.password, location, local, location, location))
        out = subprocess.run(["dbus-run-session", "--", "sh", "-c", script], cwd=self.dir,
                             env=self.env, capture_output=True, text=True, timeout=120)
        if out.returncode != 0 and "g.txt" not in out.stdout:
            self.skipTest("gvfs cannot mount here: " + (out.stderr or out.stdout).strip()[:300])
        self.assertEqual(self.read("g.txt"), b"from gio\n")
        self.assertIn("g.txt", out.stdout)


class DavProtocolTest(DavCase):
    def test_options_offers_the_methods_without_credentials(self):
        status, h, _ = self.server.request("OPTIONS", "/dav/")
        self.assertEqual(status, 200)
        self.assertEqual(h["dav"], "1, 2")
        self.assertEqual(h["ms-author-via"], "DAV")
        for m in ("PROPFIND", "PROPPATCH", "MKCOL", "COPY", "MOVE", "LOCK", "UNLOCK", "PUT"):
            self.assertIn(m, h["allow"])

    def test_without_credentials_a_basic_challenge(self):
        status, h, _ = self.server.request("PROPFIND", "/dav/", headers={"Depth": "0"})
        self.assertEqual(status, 401)
        self.assertTrue(h["www-authenticate"].startswith('Basic realm="Dirvane"'))
        status, _, _ = self.dav("PROPFIND", "/", headers={"Depth": "0"}, password="wrong")
        self.assertEqual(status, 401)

    def test_token_signs_in_as_the_api_does(self):
        self.write("t.txt", b"t")
        status, _, body = self.server.request(
            "GET", "/dav/t.txt", headers={"X-Auth": self.token()})
        self.assertEqual((status, body), (200, b"t"))
        status, _, _ = self.server.request("GET", "/dav/t.txt", headers={"X-Auth": "a.b.c"})
        self.assertEqual(status, 401)

    def test_infinite_depth_refused_unless_allowed(self):
        self.write("a/b/c.txt")
        for depth in ("infinity", None):
            headers = {"Depth": depth} if depth else {}
            status, _, body = self.dav("PROPFIND", "/", headers=headers)
            self.assertEqual(status, 403, body)
            self.assertIsNotNone(ET.fromstring(body).find(DAV + "propfind-finite-depth"))
        self.server = self.edit_settings(
            self.server, lambda s: s.setdefault("webdav", {}).update(allowInfinityDepth=True))
        found = self.propfind("/", "infinity")
        self.assertEqual(sorted(found), ["/dav/", "/dav/a/", "/dav/a/b/", "/dav/a/b/c.txt"])

    def test_depth_one_lists_children_with_live_properties(self):
        self.write("docs/r.txt", b"0123456789")
        os.mkdir(os.path.join(self.root, "docs", "sub"))
        found = self.propfind("/docs", "1")
        self.assertEqual(sorted(found), ["/dav/docs/", "/dav/docs/r.txt", "/dav/docs/sub/"])
        f = found["/dav/docs/r.txt"]
        self.assertEqual(f[DAV + "getcontentlength"].text, "10")
        self.assertEqual(f[DAV + "getcontenttype"].text, "text/plain; charset=utf-8")
        self.assertEqual(f[DAV + "displayname"].text, "r.txt")
        self.assertIsNone(f[DAV + "resourcetype"].find(DAV + "collection"))
        self.assertIsNotNone(
            found["/dav/docs/sub/"][DAV + "resourcetype"].find(DAV + "collection"))
        # The ETag is the one the download sends, and conditionals and ranges work with it.
        etag = f[DAV + "getetag"].text
        status, h, body = self.dav("GET", "/docs/r.txt", headers={"Range": "bytes=2-4"})
        self.assertEqual((status, body, h["etag"]), (206, b"234", etag))
        status, _, _ = self.dav("GET", "/docs/r.txt", headers={"If-None-Match": etag})
        self.assertEqual(status, 304)
        status, h, body = self.dav("HEAD", "/docs/r.txt")
        self.assertEqual((status, h["content-length"], body), (200, "10", b""))

    def test_names_that_are_not_utf8_are_escaped(self):
        with open(os.path.join(os.fsencode(self.root), b"bad\xffname.txt"), "wb") as f:
            f.write(b"b")
        found = self.propfind("/", "1")
        href = "/dav/bad%FFname.txt"
        self.assertIn(href, found)
        self.assertEqual(found[href][DAV + "displayname"].text, "bad\ufffdname.txt")
        status, _, body = self.dav("GET", "/bad%FFname.txt")
        self.assertEqual((status, body), (200, b"b"))

    def peak_kib(self):
        with open("/proc/%d/status" % self.server.proc.pid) as f:
            return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))

    def test_a_large_folder_is_streamed(self):
        big = os.path.join(self.root, "big")
        os.mkdir(big)
        n = 60000
        for i in range(n):
            open(os.path.join(big, "file-with-a-longer-name-%06d.txt" % i), "wb").close()
        self.propfind("/", "1")
        before = self.peak_kib()
        status, h, body = self.dav("PROPFIND", "/big", headers={"Depth": "1"})
        self.assertEqual(status, 207)
        self.assertEqual(h.get("transfer-encoding"), "chunked")
        self.assertEqual(len(responses(body)), n + 1)
        # The answer is far larger than what the server may hold of it at once: the entries'
        # attributes, and a piece of the answer, not the whole.
        self.assertGreater(len(body), 30 << 20)
        self.assertLess((self.peak_kib() - before) << 10, len(body) // 2)

    def test_put_makes_replaces_keeps_a_version_and_takes_chunked_bodies(self):
        status, _, _ = self.dav("PUT", "/a.txt", body=b"v1")
        self.assertEqual(status, 201)
        status, _, _ = self.dav("PUT", "/a.txt", body=b"v2")
        self.assertEqual(status, 204)
        conn = self.server.connection()
        conn.putrequest("PUT", "/dav/a.txt")
        conn.putheader("Authorization", self.dav_auth())
        conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()
        for piece in (b"v3-", b"chunked"):
            conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
        conn.send(b"0\r\n\r\n")
        self.assertEqual(conn.getresponse().status, 204)
        conn.close()
        self.assertEqual(self.read("a.txt"), b"v3-chunked")
        status, _, body = self.server.request(
            "GET", "/api/versions/a.txt", headers={"X-Auth": self.token()})
        self.assertEqual(status, 200, body)
        import json
        self.assertEqual(len(json.loads(body)["items"]), 2)
        status, _, _ = self.dav("PUT", "/missing/a.txt", body=b"x")
        self.assertEqual(status, 409)

    def dav_auth(self):
        from dav_harness import basic
        return basic("admin", self.password)

    def test_move_over_a_file_keeps_its_version_and_delete_goes_to_the_trash(self):
        self.write("old.txt", b"old")
        self.write("new.txt", b"new")
        dest = "http://elsewhere.example/dav/old.txt"
        status, _, _ = self.dav("MOVE", "/new.txt", headers={"Destination": dest,
                                                             "Overwrite": "F"})
        self.assertEqual(status, 412)
        status, _, _ = self.dav("MOVE", "/new.txt", headers={"Destination": dest})
        self.assertEqual(status, 204)
        self.assertEqual(self.read("old.txt"), b"new")
        token = self.token()
        status, _, body = self.server.request("GET", "/api/versions/old.txt",
                                              headers={"X-Auth": token})
        self.assertIn(b'"size":3', body)
        status, _, _ = self.dav("DELETE", "/old.txt")
        self.assertEqual(status, 204)
        self.assertFalse(os.path.exists(os.path.join(self.root, "old.txt")))
        status, _, body = self.server.request("GET", "/api/trash", headers={"X-Auth": token})
        self.assertIn(b"old.txt", body)
        # The trash itself is the server's: in no listing, found by no name.
        self.assertTrue(os.path.isdir(os.path.join(self.root, ".dirvane-trash")))
        self.assertEqual(sorted(self.propfind("/", "1")), ["/dav/"])
        self.assertEqual(self.dav("PROPFIND", "/.dirvane-trash", headers={"Depth": "0"})[0], 404)
        self.assertEqual(self.dav("DELETE", "/.dirvane-trash")[0], 404)

    def test_dead_properties_on_the_root_all_or_nothing(self):
        update = (b'<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><z:tag xmlns:z="urn:z">'
                  b'<z:b>bold</z:b> &amp; more</z:tag></D:prop></D:set></D:propertyupdate>')
        status, _, body = self.dav("PROPPATCH", "/", body=update)
        self.assertEqual(status, 207, body)
        self.assertIn(b"200 OK", body)
        found = self.propfind("/", "0")["/dav/"]
        self.assertEqual(ET.tostring(found["{urn:z}tag"], encoding="unicode").count("bold"), 1)
        self.assertEqual(found["{urn:z}tag"].find("{urn:z}b").text, "bold")
        # A live property cannot be set, and then nothing of the request is.
        status, _, body = self.dav("PROPPATCH", "/", body=(
            b'<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><D:getetag>x</D:getetag>'
            b'<z:other xmlns:z="urn:z">1</z:other></D:prop></D:set></D:propertyupdate>'))
        self.assertEqual(status, 207)
        self.assertIn(b"403 Forbidden", body)
        self.assertIn(b"424 Failed Dependency", body)
        self.assertNotIn("{urn:z}other", self.propfind("/", "0")["/dav/"])

    def test_mkcol_answers(self):
        self.assertEqual(self.dav("MKCOL", "/c")[0], 201)
        self.assertEqual(self.dav("MKCOL", "/c")[0], 405)
        self.assertEqual(self.dav("MKCOL", "/no/c")[0], 409)
        status, _, body = self.dav("MKCOL", "/d", body=b"<x/>")
        self.assertEqual(status, 415)
        self.assertTrue(body)

    def test_the_mount_and_only_it(self):
        self.assertEqual(self.dav("PROPFIND", "", headers={"Depth": "0"})[0], 207)
        # A neighbour of the mount is the application's page, as any other client path is.
        near, far = (self.server.request("GET", p) for p in ("/davx", "/elsewhere"))
        self.assertEqual((near[0], near[1].get("content-type"), near[2]),
                         (far[0], far[1].get("content-type"), far[2]))
        self.assertNotIn("www-authenticate", near[1])

    def test_disabled_is_not_found(self):
        self.server = self.edit_settings(
            self.server, lambda s: s.setdefault("webdav", {}).update(enabled=False))
        self.assertEqual(self.server.request("OPTIONS", "/dav/")[0], 404)
        self.assertEqual(self.dav("PROPFIND", "/", headers={"Depth": "0"})[0], 404)

    def test_mac_metadata_hidden_when_asked(self):
        self.write("._a.txt", b"fork")
        self.write(".DS_Store", b"ds")
        self.write("a.txt", b"a")
        self.assertIn("/dav/._a.txt", self.propfind("/"))
        self.server = self.edit_settings(
            self.server, lambda s: s.setdefault("webdav", {}).update(hideMacMetadata=True))
        self.assertEqual(sorted(self.propfind("/")), ["/dav/", "/dav/a.txt"])
        self.assertEqual(self.dav("GET", "/._a.txt")[0], 404)
        self.assertIn(self.dav("PUT", "/._b.txt", body=b"fork")[0], (201, 204))
        self.assertFalse(os.path.exists(os.path.join(self.root, "._b.txt")))


if __name__ == "__main__":
    unittest.main()
