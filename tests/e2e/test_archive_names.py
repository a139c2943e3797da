"""Archives and raw downloads of awkward trees: names that are not UTF-8, backslashes, links
that loop back, and special files that must never be opened."""

import http.client
import io
import json
import os
import re
import socket
import subprocess
import tarfile
import time
import zipfile

from harness import DirvaneTestCase

FORMATS = ["zip", "tar", "targz", "tarbz2", "tarxz", "tarlz4", "tarsz"]


def snappy_block(data):
    """One raw Snappy block, decoded."""
    i = n = shift = 0
    while True:
        b = data[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            break
    out = bytearray()
    while i < len(data):
        tag = data[i]
        i += 1
        kind = tag & 3
        if kind == 0:
            length = tag >> 2
            if length >= 60:
                width = length - 59
                length = int.from_bytes(data[i:i + width], "little")
                i += width
            length += 1
            out += data[i:i + length]
            i += length
            continue
        if kind == 1:
            length, offset = ((tag >> 2) & 7) + 4, ((tag >> 5) << 8) | data[i]
            i += 1
        elif kind == 2:
            length, offset = (tag >> 2) + 1, int.from_bytes(data[i:i + 2], "little")
            i += 2
        else:
            length, offset = (tag >> 2) + 1, int.from_bytes(data[i:i + 4], "little")
            i += 4
        for _ in range(length):
            out.append(out[-offset])
    assert len(out) == n, "snappy block length"
    return bytes(out)


def snappy_frames(data):
    """The Snappy framing format, decoded (checksums are left to the unit tests)."""
    out = bytearray()
    i = 0
    while i < len(data):
        kind, length = data[i], int.from_bytes(data[i + 1:i + 4], "little")
        body = data[i + 4:i + 4 + length]
        i += 4 + length
        if kind == 0x00:
            out += snappy_block(body[4:])
        elif kind == 0x01:
            out += body[4:]
    return bytes(out)


def plain(algo, body):
    """The archive as a plain zip or tar."""
    if algo == "tarlz4":
        return subprocess.run(["lz4", "-dc"], input=body, capture_output=True, check=True).stdout
    if algo == "tarsz":
        return snappy_frames(body)
    return body


def raw_entries(algo, body):
    """{name bytes: content bytes} of an archive; directories end in "/" and hold b""."""
    data = plain(algo, body)
    entries = {}
    if algo == "zip":
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            for info in z.infolist():
                # Without the UTF-8 flag a name is read in code page 437, one character per
                # byte, so encoding it back gives the stored bytes.
                raw = info.filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")
                entries[raw] = b"" if info.is_dir() else z.read(info)
        return entries
    with tarfile.open(fileobj=io.BytesIO(data), encoding="utf-8",
                      errors="surrogateescape") as t:
        for m in t.getmembers():
            raw = m.name.encode("utf-8", "surrogateescape") + (b"/" if m.isdir() else b"")
            entries[raw] = t.extractfile(m).read() if m.isfile() else b""
    return entries


class ArchiveNamesTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        os.mkdir(self.root)
        self.server = self.start("--password", self.hash_password("secret"), "--root", self.root)
        status, _, body = self.server.request(
            "POST", "/api/login", body=json.dumps({"username": "admin", "password": "secret"}))
        self.assertEqual(status, 200, body)
        self.token = body.decode()

    def req(self, method, path, body=None, headers=None, timeout=30):
        conn = http.client.HTTPConnection(self.server.host, self.server.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=dict({"X-Auth": self.token},
                                                               **(headers or {})))
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def healthy(self):
        status, _, _ = self.server.request("GET", "/health")
        self.assertEqual(status, 200, self.server.log()[-2000:])

    def host(self, *parts):
        return os.path.join(os.fsencode(self.root), *[os.fsencode(p) for p in parts])

    def test_names_that_are_not_utf8_are_archived_by_their_bytes(self):
        uploads = {
            "/api/resources/docs/x%FF.txt": b"not utf-8",
            "/api/resources/docs/..%5Calice2%5Cpwn4.txt": b"backslashes",
            "/api/resources/docs/caf%C3%A9.txt": b"utf-8",
            "/api/resources/docs/d%FE/in%80side": b"inside",
        }
        for path, data in uploads.items():
            self.assertEqual(self.req("POST", path, body=data)[0], 200, path)
        self.assertTrue(os.path.isfile(self.host("docs", b"x\xff.txt")))
        tar_names = {b"x\xff.txt": b"not utf-8", b"..\\alice2\\pwn4.txt": b"backslashes",
                     "café.txt".encode(): b"utf-8", b"d\xfe/": b"", b"d\xfe/in\x80side": b"inside"}
        # Windows extractors would take the backslashes for separators.
        zip_names = dict(tar_names)
        zip_names[b".._alice2_pwn4.txt"] = zip_names.pop(b"..\\alice2\\pwn4.txt")
        for algo in FORMATS:
            with self.subTest(algo=algo):
                status, headers, body = self.req("GET", "/api/raw/docs?algo=" + algo)
                self.assertEqual(status, 200)
                self.assertEqual(raw_entries(algo, body),
                                 zip_names if algo == "zip" else tar_names)
                listed = subprocess.run(["bsdtar", "-tf", "-"], input=plain(algo, body),
                                        capture_output=True)
                self.assertEqual(listed.returncode, 0, listed.stderr)
                self.assertEqual(len(listed.stdout.splitlines()), 5)
                self.healthy()
        _, _, body = self.req("GET", "/api/raw/docs?algo=zip")
        path = self.path("docs.zip")
        with open(path, "wb") as f:
            f.write(body)
        subprocess.run(["unzip", "-tq", path], check=True, capture_output=True)
        self.assertNotIn("Failed to archive", self.server.log())

        # The names in download headers that declare UTF-8 are valid UTF-8.
        status, headers, body = self.req("GET", "/api/raw/docs/d%FE")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-disposition"],
                         "attachment; filename*=utf-8''d%EF%BF%BD.zip")
        status, headers, body = self.req("GET", "/api/raw/docs/x%FF.txt")
        self.assertEqual((status, body), (200, b"not utf-8"))
        self.assertEqual(headers["content-disposition"],
                         "attachment; filename*=utf-8''x%EF%BF%BD.txt")

    def test_archives_are_named_after_the_item_or_the_folder_they_come_from(self):
        for rel in ("top.txt", "docs/a.txt", "docs/b.txt", 'odd; "name"/x.txt', "caf\u00e9/y"):
            os.makedirs(os.path.dirname(self.host(rel)) or self.root, exist_ok=True)
            with open(self.host(rel), "wb") as f:
                f.write(b"x")
        cases = [
            # The root goes by the name of its folder on the host, alone or as the folder of a
            # selection.
            ("/api/raw/?algo=zip", "root.zip"),
            ("/api/raw/?files=docs,top.txt&algo=tar", "root.tar"),
            ("/api/raw/?files=docs&algo=zip", "docs.zip"),
            ("/api/raw/?files=top.txt&algo=targz", "top.txt.tar.gz"),
            ("/api/raw/docs?algo=zip", "docs.zip"),
            ("/api/raw/docs?files=a.txt,b.txt&algo=zip", "docs.zip"),
            ("/api/raw/docs/?files=a.txt&algo=zip", "a.txt.zip"),
            # Quotes, semicolons and blanks never leave the encoded value.
            ("/api/raw/odd%3B%20%22name%22?algo=zip", "odd%3B%20%22name%22.zip"),
            ("/api/raw/caf%C3%A9/?files=y&algo=zip", "y.zip"),
            ("/api/raw/caf%C3%A9?algo=tarxz", "caf%C3%A9.tar.xz"),
        ]
        for path, name in cases:
            with self.subTest(path=path):
                status, headers, body = self.req("GET", path)
                self.assertEqual(status, 200, body[:200])
                self.assertEqual(headers["content-disposition"], "attachment; filename*=utf-8''" +
                                 name)
        # What the archive holds is unchanged by its name.
        _, _, body = self.req("GET", "/api/raw/?files=docs,top.txt&algo=tar")
        self.assertEqual(set(raw_entries("tar", body)),
                         {b"docs/", b"docs/a.txt", b"docs/b.txt", b"top.txt"})

    def test_links_that_loop_back_end_the_walk(self):
        os.makedirs(self.host("loop", "sub"))
        with open(self.host("loop", "f.txt"), "wb") as f:
            f.write(b"f")
        os.symlink(".", self.host("loop", "a"))
        os.symlink("..", self.host("loop", "sub", "up"))
        for i in range(30):
            os.symlink(".", self.host("loop", "sub", "again%02d" % i))
        started = time.monotonic()
        for algo in ("tar", "zip"):
            conn = http.client.HTTPConnection(self.server.host, self.server.port, timeout=30)
            conn.request("GET", "/api/raw/loop?algo=" + algo, headers={"X-Auth": self.token})
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            # Read no more than a bound; an endless archive fails here instead of filling memory.
            body = resp.read(8 << 20)
            self.assertEqual(resp.read(1), b"", "the archive went past 8 MiB")
            conn.close()
            self.assertEqual(set(raw_entries(algo, body)), {b"f.txt", b"sub/"})
        self.assertLess(time.monotonic() - started, 60)
        self.healthy()
        # Per archive: ten lines one by one, then one with the count of the rest. The log is read
        # from the server's output as it comes, so give the last lines a moment to arrive.
        deadline = time.monotonic() + 5
        while True:
            lines = [l for l in self.server.log().splitlines() if "Failed to archive" in l]
            if len(lines) >= 2 * 11 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(len(lines), 2 * 11, "\n".join(lines))
        self.assertEqual(sum(l.endswith("Failed to archive 22 more entries") for l in lines), 2)
        one = re.compile(r"Failed to archive /loop/(a|sub/up|sub/again\d\d): a link back to a "
                         r"directory that holds it$")
        self.assertEqual(sum(bool(one.search(l)) for l in lines), 2 * 10, "\n".join(lines))

    def test_special_files_are_never_opened(self):
        os.mkdir(self.host("sp"))
        os.mkfifo(self.host("sp", "pipe"))
        os.symlink("pipe", self.host("sp", "pipe-link.txt"))
        os.symlink("/dev/zero", self.host("sp", "zero.txt"))
        with open(self.host("sp", "kept.txt"), "wb") as f:
            f.write(b"kept")
        s = socket.socket(socket.AF_UNIX)
        s.bind(self.host("sp", "sock"))
        self.addCleanup(s.close)
        # A special file, reached directly or through a link, is answered by its name alone,
        # at once; a read of the pipe would wait forever, one of /dev/zero would never end.
        for name in ("pipe", "pipe-link.txt", "sock"):
            with self.subTest(name=name):
                status, headers, body = self.req("GET", "/api/raw/sp/" + name, timeout=10)
                self.assertEqual((status, body), (200, b""))
                self.assertIn("filename*=utf-8''" + name, headers["content-disposition"])
        # The device lies outside the scope, so the link to it is refused before anything.
        status, _, body = self.req("GET", "/api/raw/sp/zero.txt", timeout=10)
        self.assertEqual((status, body), (403, b"403 Forbidden\n"))
        for algo in ("zip", "tar"):
            status, _, body = self.req("GET", "/api/raw/sp?algo=" + algo, timeout=10)
            self.assertEqual(status, 200)
            self.assertEqual(raw_entries(algo, body), {b"kept.txt": b"kept"})
        # Nobody holds the pipe open for reading: a writer that does not wait is refused.
        with self.assertRaises(OSError):
            os.close(os.open(self.host("sp", "pipe"), os.O_WRONLY | os.O_NONBLOCK))
        self.healthy()


if __name__ == "__main__":
    import unittest
    unittest.main()
