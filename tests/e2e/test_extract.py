"""Extracting archives and compressing selections on the server: archives made by the real
tools and hostile ones crafted entry by entry, limits against bombs, the round trip, and who may
do it."""

import io
import json
import os
import shutil
import signal
import subprocess
import tarfile
import unittest
import urllib.parse
import zipfile

from harness import ServedRootCase, poll, tree

EVERY = ("create", "rename", "modify", "delete", "share", "download")
USER_RULES = [{"regex": False, "allow": False, "path": "/docs/secret", "regexp": None},
              {"regex": True, "allow": False, "path": "", "regexp": {"raw": "\\.key$"}}]


class ExtractTest(ServedRootCase):
    def setUp(self):
        super().setUp()
        self.token = self.login("admin")

    def req(self, method, path, body=None, token=None):
        return self.server.request(method, path, body=body,
                                   headers={"X-Auth": token or self.token})

    def outcome(self, method, path, body=None, token=None):
        """(status, JSON or text) of a request, following a task to its end."""
        status, _, raw = self.req(method, path, body, token)
        if status != 202:
            try:
                return status, json.loads(raw)
            except ValueError:
                return status, raw.decode(errors="replace")
        task_id = json.loads(raw)["id"]

        def finished():
            t = json.loads(self.req("GET", "/api/tasks/" + task_id, token=token)[2])
            return t if t["state"] != "running" else None

        t = poll(finished)
        if t["state"] == "done":
            return 200, {"path": t["result"]}
        return 400 if t["state"] == "failed" else 500, t["error"]

    def extract(self, rel, destination=None, token=None):
        body = json.dumps({"destination": destination} if destination else {})
        return self.outcome("POST", "/api/extract/" + urllib.parse.quote(rel), body, token)

    def make_sources(self):
        self.write("src/a.txt", b"alpha")
        self.write("src/sub/b.bin", os.urandom(100000))
        self.write("src/sub/deeper/c.txt", b"gamma" * 1000)
        self.write(os.fsdecode(b"src/n\xff.txt"), b"not utf-8")
        return os.path.join(self.root, "src")

    def everything(self):
        return sorted(os.listdir(self.root))

    # --- archives made by the real tools

    def test_archives_of_the_real_tools_unpack_beside_them(self):
        src = self.make_sources()
        tools = [
            ("t.zip", ["zip", "-qr", os.path.join(self.root, "t.zip"), "."]),
            ("t.tar.gz", ["tar", "czf", os.path.join(self.root, "t.tar.gz"), "."]),
            ("t.tar.xz", ["tar", "cJf", os.path.join(self.root, "t.tar.xz"), "."]),
            ("t.tar.bz2", ["tar", "cjf", os.path.join(self.root, "t.tar.bz2"), "."]),
            ("t.tar.zst", ["tar", "--zstd", "-cf", os.path.join(self.root, "t.tar.zst"), "."]),
        ]
        if shutil.which("7z"):
            tools.append(("t.7z", ["7z", "a", "-bd", "-bso0", os.path.join(self.root, "t.7z"),
                                   "."]))
        odd = os.path.join(src, os.fsdecode(b"n\xff.txt"))
        for name, argv in tools:
            with self.subTest(name):
                # 7z keeps names as Unicode: a name that is not UTF-8 survives only between
                # copies of the same tool, which map its bytes their own way.
                aside = os.path.join(self.root, "odd-aside")
                if name.endswith(".7z"):
                    os.rename(odd, aside)
                subprocess.run(argv, cwd=src, check=True)
                want = tree(src)
                if name.endswith(".7z"):
                    os.rename(aside, odd)
                status, body = self.extract(name)
                self.assertEqual(status, 200, body)
                self.assertEqual(body, {"path": "/t"})
                self.assertEqual(tree(os.path.join(self.root, "t")), want)
                # Taken now: the next one gets a versioned name.
                status, body = self.extract(name)
                self.assertEqual((status, body), (200, {"path": "/t(1)"}))
                shutil.rmtree(os.path.join(self.root, "t"))
                shutil.rmtree(os.path.join(self.root, "t(1)"))
        # An explicit destination, with missing parents.
        status, body = self.extract("t.zip", "/into/here")
        self.assertEqual((status, body), (200, {"path": "/into/here"}))
        self.assertEqual(tree(os.path.join(self.root, "into", "here")), tree(src))

    def test_7z_when_the_tool_is_there(self):
        if not shutil.which("7z"):
            self.skipTest("7z is not installed (Debian p7zip-full)")
        self.write("in/x.txt", b"seven")
        subprocess.run(["7z", "a", "-bd", "-bso0", os.path.join(self.root, "s.7z"), "x.txt"],
                       cwd=os.path.join(self.root, "in"), check=True)
        self.assertEqual(self.extract("s.7z"), (200, {"path": "/s"}))
        with open(os.path.join(self.root, "s", "x.txt"), "rb") as f:
            self.assertEqual(f.read(), b"seven")

    # --- hostile archives

    def hostile_zip(self, rel, names):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            for name in names:
                z.writestr(zipfile.ZipInfo(name), b"evil")
        self.write(rel, buf.getvalue())

    def hostile_tar(self, rel, members):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w") as t:
            for kind, name, extra in members:
                info = tarfile.TarInfo(name)
                data = None
                if kind == "file":
                    data = extra
                    info.size = len(data)
                elif kind == "symlink":
                    info.type, info.linkname = tarfile.SYMTYPE, extra
                elif kind == "hardlink":
                    info.type, info.linkname = tarfile.LNKTYPE, extra
                elif kind == "device":
                    info.type, info.devmajor, info.devminor = tarfile.CHRTYPE, 1, 3
                t.addfile(info, io.BytesIO(data) if data is not None else None)
        self.write(rel, buf.getvalue())

    def test_hostile_entries_are_refused_and_nothing_lands_outside(self):
        outside = os.path.join(self.dir, "x")
        cases = {
            "up.zip": lambda r: self.hostile_zip(r, ["ok.txt", "../../x"]),
            "abs.zip": lambda r: self.hostile_zip(r, ["/etc/x"]),
            "up.tar": lambda r: self.hostile_tar(r, [("file", "../../x", b"evil")]),
            "link.tar": lambda r: self.hostile_tar(r, [("symlink", "l", "/"),
                                                       ("file", "l/x", b"evil")]),
            "climb.tar": lambda r: self.hostile_tar(r, [("symlink", "l", "../.."),
                                                        ("file", "l/x", b"evil")]),
            "hard.tar": lambda r: self.hostile_tar(r, [("hardlink", "h", "../../x")]),
        }
        for name, make in cases.items():
            with self.subTest(name):
                make(name)
                status, body = self.extract(name)
                self.assertEqual(status, 400, body)
                self.assertIn("outside the folder", body)
                self.assertFalse(os.path.exists(outside))
                self.assertFalse(os.path.exists("/etc/x"))
                # Nothing partial, not even hidden: the root holds the archives alone.
                self.assertEqual(self.everything(), sorted(n for n in cases if os.path.exists(
                    os.path.join(self.root, n))))

    def test_devices_are_left_out_and_setuid_bits_dropped(self):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w") as t:
            info = tarfile.TarInfo("dev")
            info.type, info.devmajor, info.devminor = tarfile.CHRTYPE, 1, 3
            t.addfile(info)
            info = tarfile.TarInfo("run")
            info.mode, info.size = 0o6755, 2
            t.addfile(info, io.BytesIO(b"#!"))
        self.write("d.tar", buf.getvalue())
        self.assertEqual(self.extract("d.tar"), (200, {"path": "/d"}))
        self.assertEqual(os.listdir(os.path.join(self.root, "d")), ["run"])
        self.assertEqual(os.stat(os.path.join(self.root, "d", "run")).st_mode & 0o7777, 0o755)

    def set_limits(self, **limits):
        self.server = self.edit_settings(self.server, lambda s: s.update(extract=dict(
            {"maxBytes": 10 << 30, "maxEntries": 100000, "maxRatio": 1000}, **limits)))
        self.token = self.login("admin")

    def test_bombs_are_refused_with_nothing_partial_visible(self):
        # 1 GiB of zeros, a few megabytes once compressed.
        zeros = self.path("zeros")
        with open(zeros, "wb") as f:
            f.truncate(1 << 30)
        subprocess.run(["tar", "--zstd", "-cf", os.path.join(self.root, "bomb.tar.zst"),
                        "-C", self.dir, "zeros"], check=True)
        subprocess.run(["tar", "czf", os.path.join(self.root, "bomb.tar.gz"),
                        "-C", self.dir, "zeros"], check=True)
        os.unlink(zeros)
        status, body = self.extract("bomb.tar.zst")
        self.assertEqual(status, 400, body)
        self.assertIn("times its size", body)
        self.assertEqual(self.everything(), ["bomb.tar.gz", "bomb.tar.zst"])

        self.set_limits(maxBytes=512 << 20)
        status, body = self.extract("bomb.tar.gz")
        self.assertEqual(status, 400, body)
        self.assertIn("more than %d bytes" % (512 << 20), body)
        self.assertEqual(self.everything(), ["bomb.tar.gz", "bomb.tar.zst"])

    def test_a_crash_during_an_extraction_leaves_nothing_after_the_restart(self):
        # Many entries: each costs the server a few system calls, the archive a few bytes.
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            for i in range(200000):
                z.writestr("e/%03d/%06d" % (i % 1000, i), b"")
        self.write("big.zip", buf.getvalue())
        self.set_limits(maxEntries=0)
        status, _, body = self.req("POST", "/api/extract/big.zip", "{}")
        self.assertEqual(status, 202, body)
        task_id = json.loads(body)["id"]

        def early():
            t = json.loads(self.req("GET", "/api/tasks/" + task_id)[2])
            self.assertEqual(t["state"], "running", "the extraction ended before the crash")
            # Under way: the whole of the extraction is the window for the kill.
            return 0 < t["bytesDone"] < t["bytesTotal"]

        poll(early)
        self.server.stop(signal.SIGKILL)
        self.server = self.restart(self.server)
        self.token = self.login("admin")
        task = json.loads(self.req("GET", "/api/tasks/" + task_id)[2])
        self.assertEqual(task["state"], "interrupted")
        # Nothing was ever visible; the hidden folder it was filling goes with the sweep that
        # the start runs in the background.
        status, _, body = self.req("GET", "/api/resources/")
        self.assertEqual([i["name"] for i in json.loads(body)["items"]], ["big.zip"])
        poll(lambda: self.everything() == ["big.zip"], timeout=60)

    def test_too_many_entries_are_refused(self):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            for i in range(100000):
                z.writestr("e/%06d" % i, b"")
        self.write("many.zip", buf.getvalue())
        self.set_limits(maxEntries=1000)
        status, body = self.extract("many.zip")
        self.assertEqual(status, 400, body)
        self.assertIn("more than 1000 entries", body)
        self.assertEqual(self.everything(), ["many.zip"])

    def test_the_limits_are_settings_of_the_api_and_the_command_line(self):
        status, _, body = self.req("GET", "/api/settings")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["extract"],
                         {"maxBytes": 10 << 30, "maxEntries": 100000, "maxRatio": 1000})
        self.server.stop()
        out = self.run_cmd("config", "set", "--extract.max-entries", "2", "--extract.max-ratio",
                           "50")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("Max entries:", out.stdout)
        self.server = self.restart(self.server)
        self.token = self.login("admin")
        self.assertEqual(json.loads(self.req("GET", "/api/settings")[2])["extract"],
                         {"maxBytes": 10 << 30, "maxEntries": 2, "maxRatio": 50})
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            for name in ("a", "b", "c"):
                z.writestr(name, b"")
        self.write("three.zip", buf.getvalue())
        self.assertEqual(self.extract("three.zip")[0], 400)

    # --- compress

    def test_compress_then_extract_gives_the_sources_back(self):
        src = self.make_sources()
        # Snappy's framing is written, not read, by the archive library.
        for algo in ("zip", "tar", "targz", "tarbz2", "tarxz", "tarlz4"):
            with self.subTest(algo):
                body = json.dumps({"items": ["/src"], "algo": algo})
                status, made = self.outcome("POST", "/api/compress/packed." + algo, body)
                self.assertEqual((status, made), (200, {"path": "/packed." + algo}))
                status, out = self.extract("packed." + algo, "/back-" + algo)
                self.assertEqual(status, 200, out)
                self.assertEqual(tree(os.path.join(self.root, "back-" + algo)),
                                 tree(src))
        body = json.dumps({"items": ["/src"], "algo": "tarsz"})
        self.assertEqual(self.outcome("POST", "/api/compress/packed.tarsz", body),
                         (200, {"path": "/packed.tarsz"}))
        status, out = self.extract("packed.tarsz")
        self.assertEqual(status, 400, out)
        self.assertFalse(os.path.exists(os.path.join(self.root, "packed")))
        # A selection keeps the items' names, and a taken name gets a versioned one.
        body = json.dumps({"items": ["/src/a.txt", "/src/sub"], "algo": "zip"})
        self.assertEqual(self.outcome("POST", "/api/compress/packed.zip", body),
                         (200, {"path": "/packed(1).zip"}))
        with zipfile.ZipFile(os.path.join(self.root, "packed(1).zip")) as z:
            self.assertIn("a.txt", z.namelist())
            self.assertIn("sub/deeper/c.txt", z.namelist())
        # Nothing of the writes is left beside the archives.
        self.assertFalse([n for n in os.listdir(self.root) if n.startswith(".dirvane-partial")])
        self.assertEqual(self.req("POST", "/api/compress/x.rar",
                                  json.dumps({"items": ["/src"], "algo": "rar"}))[0], 400)

    # --- who may

    def test_rights_and_rules_gate_every_new_route(self):
        self.write("docs/a.txt", b"A")
        self.write("docs/secret/s.txt", b"S")
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            z.writestr("inner.txt", b"I")
            z.writestr("hidden.key", b"K")
        self.write("docs/a.zip", buf.getvalue())
        self.write("docs/secret/s.zip", buf.getvalue())
        tokens = {}
        for uid, (name, perms) in enumerate(sorted({
                "full": EVERY, "no_create": tuple(p for p in EVERY if p != "create"),
                "no_download": tuple(p for p in EVERY if p != "download")}.items()), start=2):
            self.add_user(uid, name, self.hash, perm=perms, rules=USER_RULES)
            tokens[name] = self.login(name)
        compress = lambda items, to: json.dumps({"items": items, "algo": "zip"})
        for who, method, path, body, want in [
                ("no_create", "POST", "/api/extract/docs/a.zip", "{}", 403),
                ("no_download", "POST", "/api/extract/docs/a.zip", "{}", 403),
                ("full", "POST", "/api/extract/docs/secret/s.zip", "{}", 403),
                ("full", "POST", "/api/extract/docs/a.zip",
                 json.dumps({"destination": "/docs/secret/out"}), 403),
                ("no_create", "POST", "/api/compress/docs/x.zip", compress(["/docs/a.txt"], 0),
                 403),
                ("no_download", "POST", "/api/compress/docs/x.zip",
                 compress(["/docs/a.txt"], 0), 403),
                ("full", "POST", "/api/compress/docs/x.zip", compress(["/docs/secret"], 0), 403),
                ("full", "POST", "/api/compress/docs/secret/x.zip",
                 compress(["/docs/a.txt"], 0), 403),
                ("full", "POST", "/api/extract/docs/none.zip", "{}", 404),
        ]:
            with self.subTest(who=who, path=path, body=body):
                status, _, raw = self.req(method, path, body, token=tokens[who])
                self.assertEqual(status, want, raw)
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "docs"))),
                         ["a.txt", "a.zip", "secret"])
        self.assertEqual(sorted(os.listdir(self.root)), ["docs"])
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "docs", "secret"))),
                         ["s.txt", "s.zip"])
        # Allowed, an entry that would land where the rules hide it is left out; a folder
        # compressed leaves out what the rules hide in it.
        self.write("docs/b.key", b"K")
        status, body = self.extract("docs/a.zip", "/docs/open", token=tokens["full"])
        self.assertEqual(status, 200, body)
        self.assertEqual(tree(os.path.join(self.root, "docs", "open")),
                         {"inner.txt": b"I"})
        status, body = self.outcome("POST", "/api/compress/all.zip",
                                    compress(["/docs"], 0), token=tokens["full"])
        self.assertEqual(status, 200, body)
        with zipfile.ZipFile(os.path.join(self.root, "all.zip")) as z:
            self.assertIn("a.txt", z.namelist())
            self.assertFalse([n for n in z.namelist() if n.startswith("secret") or
                              n.endswith(".key")])
        self.assertEqual(self.req("POST", "/api/extract/docs/a.zip", "{}", token="forged")[0],
                         401)


if __name__ == "__main__":
    unittest.main()
