"""Image previews through the real server: real JPEGs with and without EXIF thumbnails made by
vips and exiftool, a real cache directory looked at after the answers, and the raw file where
resizing does not apply."""

import ctypes
import email.utils
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from harness import DirvaneTestCase

GIF = bytes.fromhex("47494638396101000100800000000000ffffff21f90401000000002c000000000100"
                    "010000020144003b")
WEBP = b"RIFF\x24\x00\x00\x00WEBPVP8 " + bytes(28)
IN_CREATE = 0x100


class Creations:
    """Names created in a directory, as the kernel reports them (inotify): each cache store
    writes a temporary file of its own name there before renaming it onto the entry."""

    def __init__(self, directory):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0, ctypes.get_errno()
        assert self.libc.inotify_add_watch(self.fd, directory.encode(), IN_CREATE) >= 0

    def names(self):
        out = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return out
            offset = 0
            while offset < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
                if mask & IN_CREATE:
                    out.append(name)
                offset += 16 + length

    def close(self):
        os.close(self.fd)


def run(*cmd):
    subprocess.run(cmd, check=True, capture_output=True)


def dimensions(data):
    with tempfile.NamedTemporaryFile(suffix=".img") as f:
        f.write(data)
        f.flush()
        out = subprocess.run(["vipsheader", "-f", "width", f.name], capture_output=True,
                             text=True, check=True).stdout.strip()
        height = subprocess.run(["vipsheader", "-f", "height", f.name], capture_output=True,
                                text=True, check=True).stdout.strip()
        return int(out), int(height)


def cache_entry(cache_dir, real_path, mtime, size):
    key = (real_path.encode().hex() + format(int(mtime), "x") + size.encode().hex())
    h = hashlib.sha1(key.encode()).hexdigest()
    return os.path.join(cache_dir, h[0], h[1:3], h)


class PreviewTest(DirvaneTestCase):
    @classmethod
    def setUpClass(cls):
        cls.images = tempfile.mkdtemp(prefix="dirvane-previews-")
        p = lambda name: os.path.join(cls.images, name)
        run("vips", "gaussnoise", p("plain.jpg"), "640", "480")
        run("vips", "gaussnoise", p("other.jpg"), "640", "480", "--mean", "60")
        run("vips", "gaussnoise", p("wide.png"), "600", "300")
        run("vips", "gaussnoise", p("big.png"), "4000", "3000")
        run("vipsthumbnail", p("plain.jpg"), "--size", "160x120", "-o", p("thumb.jpg"))
        shutil.copy(p("plain.jpg"), p("exif.jpg"))
        run("exiftool", "-q", "-q", "-overwrite_original", "-ThumbnailImage<=" + p("thumb.jpg"),
            p("exif.jpg"))
        cls.exif_thumb = subprocess.run(["exiftool", "-b", "-ThumbnailImage", p("exif.jpg")],
                                        capture_output=True, check=True).stdout
        assert cls.exif_thumb.startswith(b"\xff\xd8")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.images, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        self.cache = self.path("cache")
        os.mkdir(self.root)
        for name in ("plain.jpg", "exif.jpg", "wide.png"):
            shutil.copy(os.path.join(self.images, name), self.root)
        self.write("anim.gif", GIF)
        self.write("pic.webp", WEBP)
        self.write("notes.txt", b"just words\n")
        self.write("fake.jpg", b"just words, named like a photograph\n")
        self.pw = self.hash_password("secret")

    def serve(self, *extra):
        self.server = self.start("--password", self.pw, "--root", self.root, *extra)
        self.token = self.login("admin", "secret")
        return self.server

    def login(self, name, password):
        status, _, body = self.server.request(
            "POST", "/api/login", body=json.dumps({"username": name, "password": password}))
        self.assertEqual(status, 200, body)
        return body.decode()

    def write(self, rel, data):
        full = os.path.join(self.root, rel)
        with open(full, "wb") as f:
            f.write(data)
        return full

    def get(self, path, token=None, headers=None):
        h = {"X-Auth": token or self.token}
        h.update(headers or {})
        return self.server.request("GET", path, headers=h)

    def raw(self, name):
        with open(os.path.join(self.root, name), "rb") as f:
            return f.read()

    def wait_for_file(self, path, timeout=10):
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            self.assertLess(time.monotonic(), deadline, "no cache entry at " + path)
            time.sleep(0.02)
        with open(path, "rb") as f:
            return f.read()

    # --- what is answered

    def test_statuses_and_raw_files(self):
        self.serve("--cache-dir", self.cache)
        cases = [
            # path, status, body (None: not checked), log text
            ("/api/preview/small/plain.jpg", 400, None,
             "small is not a valid PreviewSize, try [thumb, big, large]"),
            ("/api/preview/thumb/notes.txt", 501, None, "can't create preview for text type"),
            ("/api/preview/thumb/missing.jpg", 404, None, None),
            ("/api/preview/thumb/fake.jpg", 500, None, "unsupported image format"),
            ("/api/preview/thumb/anim.gif", 200, GIF, None),
            ("/api/preview/big/anim.gif", 200, GIF, None),
            ("/api/preview/thumb/pic.webp", 200, WEBP, None),
        ]
        for path, status, body, log in cases:
            with self.subTest(path=path):
                got, headers, data = self.get(path)
                self.assertEqual(got, status, data)
                if body is not None:
                    self.assertTrue(data == body, "bytes differ")
                    # The raw path is the safe one of downloads.
                    self.assertEqual(headers.get("x-content-type-options"), "nosniff")
                if log is not None:
                    self.assertIsNotNone(self.server.wait_for(log, 5), self.server.log())

    def test_without_download_permission_no_image_whatever_the_path(self):
        self.serve()
        self.add_user(2, "viewer", self.pw, perm=("create",))
        token = self.login("viewer", "secret")
        for path in ("/api/preview/thumb/plain.jpg", "/api/preview/small/x",
                     "/api/preview/big/missing.png"):
            with self.subTest(path=path):
                status, _, body = self.get(path, token=token)
                self.assertEqual(status, 202)
                self.assertNotIn(b"\xff\xd8", body)

    def test_thumbnails_big_previews_and_their_headers(self):
        self.serve("--cache-dir", self.cache)
        # The embedded EXIF thumbnail is the thumbnail, byte for byte.
        status, headers, body = self.get("/api/preview/thumb/exif.jpg")
        self.assertEqual(status, 200)
        self.assertTrue(body == self.exif_thumb, "bytes differ")
        self.assertEqual(headers["cache-control"], "private")
        self.assertEqual(headers["content-disposition"], "attachment; filename*=utf-8''exif.jpg")
        # Without one the picture is cut to 256 x 256.
        status, _, body = self.get("/api/preview/thumb/plain.jpg?inline=true")
        self.assertEqual(status, 200)
        self.assertEqual(dimensions(body), (256, 256))
        # A PNG's thumbnail is JPEG bytes labelled by the file's name.
        status, headers, body = self.get("/api/preview/thumb/wide.png")
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b"\xff\xd8"))
        self.assertEqual(headers["content-type"], "image/png")
        # Fit never enlarges: a 640 x 480 picture stays that size, re-encoded.
        status, _, big = self.get("/api/preview/big/plain.jpg")
        self.assertEqual(status, 200)
        self.assertEqual(dimensions(big), (640, 480))
        self.assertTrue(big != self.raw("plain.jpg"), "bytes are the same")

        # Ranges and conditional requests act on the preview's bytes.
        status, headers, part = self.get("/api/preview/big/plain.jpg",
                                         headers={"Range": "bytes=0-99"})
        self.assertEqual(status, 206)
        self.assertTrue(part == big[:100], "other bytes")
        since = email.utils.formatdate(os.stat(self.path("root", "plain.jpg")).st_mtime + 60,
                                       usegmt=True)
        status, _, body = self.get("/api/preview/big/plain.jpg",
                                   headers={"If-Modified-Since": since})
        self.assertEqual(status, 304)
        self.assertEqual(body, b"")

    def test_large_previews_fit_in_2560_and_are_cached_apart(self):
        self.serve("--cache-dir", self.cache)
        shutil.copy(os.path.join(self.images, "big.png"), self.root)
        sizes = {}
        for size in ("big", "large"):
            status, _, body = self.get("/api/preview/%s/big.png" % size)
            self.assertEqual(status, 200, body)
            sizes[size] = dimensions(body)
            entry = cache_entry(self.cache, os.path.realpath(self.path("root", "big.png")),
                                os.stat(self.path("root", "big.png")).st_mtime, size)
            self.assertTrue(self.wait_for_file(entry) == body, "the cache holds other bytes")
        self.assertEqual(sizes, {"big": (1080, 810), "large": (2560, 1920)})
        # Fit never enlarges, at this size either.
        status, _, body = self.get("/api/preview/large/plain.jpg")
        self.assertEqual(status, 200)
        self.assertEqual(dimensions(body), (640, 480))
        # A TIFF, which browsers do not show, comes as JPEG at this size only.
        run("vips", "copy", os.path.join(self.images, "wide.png"), self.path("root", "scan.tif"))
        status, headers, body = self.get("/api/preview/large/scan.tif")
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b"\xff\xd8"), "not a JPEG")
        self.assertEqual(dimensions(body), (600, 300))
        self.assertEqual(headers["content-type"], "image/tiff")
        status, _, body = self.get("/api/preview/big/scan.tif")
        self.assertEqual(status, 200)
        self.assertFalse(body.startswith(b"\xff\xd8"), "the big preview changed its format")

    def test_switched_off_sizes_send_the_file(self):
        self.serve("--disable-thumbnails")
        status, _, body = self.get("/api/preview/thumb/plain.jpg")
        self.assertEqual(status, 200)
        self.assertTrue(body == self.raw("plain.jpg"), "bytes differ")
        # The big preview is still made (re-encoded at its own size).
        status, _, body = self.get("/api/preview/big/plain.jpg")
        self.assertEqual(status, 200)
        self.assertTrue(body != self.raw("plain.jpg"), "bytes are the same")
        self.assertEqual(dimensions(body), (640, 480))

        self.server.stop()
        self.serve("--disable-preview-resize")
        status, _, body = self.get("/api/preview/big/plain.jpg")
        self.assertTrue(body == self.raw("plain.jpg"), "the big preview was resized")
        status, _, body = self.get("/api/preview/large/plain.jpg")
        self.assertTrue(body == self.raw("plain.jpg"), "the large preview was resized")
        status, _, body = self.get("/api/preview/thumb/wide.png")
        self.assertEqual(dimensions(body), (256, 256))

    # --- the cache

    def test_cached_preview_is_served_without_reading_the_image(self):
        self.serve("--cache-dir", self.cache)
        photo = self.path("root", "plain.jpg")
        st = os.stat(photo)
        status, _, first = self.get("/api/preview/thumb/plain.jpg")
        self.assertEqual(status, 200)
        entry = cache_entry(self.cache, os.path.realpath(photo), st.st_mtime, "thumb")
        self.assertTrue(self.wait_for_file(entry) == first, "bytes differ")
        self.assertEqual(os.stat(entry).st_mode & 0o777, 0o700)

        # Other picture, same modification time: the cached preview is still what comes back.
        shutil.copy(os.path.join(self.images, "other.jpg"), photo)
        os.utime(photo, ns=(st.st_atime_ns, st.st_mtime_ns))
        status, _, second = self.get("/api/preview/thumb/plain.jpg")
        self.assertEqual(status, 200)
        self.assertTrue(second == first, "bytes differ")

        # A modified file has a new key and is resized anew.
        os.utime(photo, (st.st_atime, st.st_mtime + 10))
        status, _, third = self.get("/api/preview/thumb/plain.jpg")
        self.assertEqual(status, 200)
        self.assertTrue(third != first, "bytes are the same")
        self.wait_for_file(cache_entry(self.cache, os.path.realpath(photo), st.st_mtime + 10,
                                       "thumb"))

    def test_identical_concurrent_requests_resize_once(self):
        big = self.path("root", "big.png")
        shutil.copy(os.path.join(self.images, "big.png"), big)
        entry = cache_entry(self.cache, os.path.realpath(big), os.stat(big).st_mtime, "thumb")
        os.makedirs(os.path.dirname(entry))
        stores = Creations(os.path.dirname(entry))
        self.addCleanup(stores.close)
        self.serve("--cache-dir", self.cache, "--img-processors", "4")
        # One preview first, so that the batch below meets a server past its first resize.
        self.assertEqual(self.get("/api/preview/thumb/wide.png")[0], 200)

        results = []
        barrier = threading.Barrier(8)

        def fetch():
            barrier.wait()
            status, _, body = self.get("/api/preview/thumb/big.png")
            results.append((status, body))

        threads = [threading.Thread(target=fetch) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual([status for status, _ in results], [200] * 8)
        self.assertEqual(len({body for _, body in results}), 1)
        self.assertEqual(dimensions(results[0][1]), (256, 256))
        self.assertTrue(self.wait_for_file(entry) == results[0][1], "the entry holds other bytes")
        time.sleep(0.5)  # room for a second store to show, were there one
        self.assertEqual(len(stores.names()), 1, stores.names())

if __name__ == "__main__":
    unittest.main()
