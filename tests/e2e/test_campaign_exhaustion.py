"""Resource exhaustion: a zip bomb and an image whose pixels would fill memory, a directory of
100,000 entries, a storm of thumbnails of different images, and a thousand clients at once.
The server must answer, stay within bounds while it does, and come back to its size after."""

import concurrent.futures
import json
import os
import shutil
import socket
import struct
import subprocess
import threading
import time
import unittest
import zipfile
import zlib

from harness import DirvaneTestCase

MB = 1 << 20


def proc_status(pid):
    """(resident MB, threads) of a process."""
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) // 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


class Peak:
    """Samples a process's resident size and threads while a block runs."""

    def __init__(self, pid):
        self.pid, self.rss, self.threads = pid, 0, 0
        self._stop = threading.Event()

    def __enter__(self):
        self._t = threading.Thread(target=self._run)
        self._t.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            try:
                rss, threads = proc_status(self.pid)
            except OSError:
                return
            self.rss, self.threads = max(self.rss, rss), max(self.threads, threads)
            time.sleep(0.02)

    def __exit__(self, *exc):
        self._stop.set()
        self._t.join()


def png_of_zeros(path, width, height):
    """A black RGB PNG of the given size: tiny on disk, huge once decoded."""
    def chunk(kind, data):
        return (struct.pack("!I", len(data)) + kind + data +
                struct.pack("!I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    comp = zlib.compressobj(9)
    row = b"\0" * (1 + 3 * width)
    parts = []
    for _ in range(height):
        parts.append(comp.compress(row))
    parts.append(comp.flush())
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack("!IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", b"".join(parts)))
        f.write(chunk(b"IEND", b""))


class ExhaustionCase(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        os.mkdir(self.root)
        self.pw = self.hash_password("secret")

    def serve(self, *extra):
        self.server = self.start("--password", self.pw, "--root", self.root,
                                 "--cache-dir", self.path("cache"), *extra)
        status, _, body = self.server.request(
            "POST", "/api/login", body=json.dumps({"username": "admin", "password": "secret"}))
        self.assertEqual(status, 200)
        self.token = body.decode()
        return self.server

    def get(self, path, timeout=None):
        conn = self.server.connection()
        if timeout:
            conn.timeout = timeout
        try:
            conn.request("GET", path, headers={"X-Auth": self.token})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()


class BombTest(ExhaustionCase):
    def test_zip_bomb_is_listed_previewed_and_searched_without_unpacking(self):
        bomb = self.path("bomb.zip")
        with zipfile.ZipFile(bomb, "w", zipfile.ZIP_DEFLATED) as z:
            with z.open("zeros.txt", "w", force_zip64=True) as member:
                block = b"\0" * (4 * MB)
                for _ in range(256):  # 1 GiB unpacked
                    member.write(block)
        self.assertLess(os.path.getsize(bomb), 4 * MB)
        server = self.serve()
        with open(bomb, "rb") as f:
            packed = f.read()
        status, _, _ = server.request("POST", "/api/resources/bomb.zip", body=packed,
                                      headers={"X-Auth": self.token})
        self.assertEqual(status, 200)
        with Peak(server.proc.pid) as peak:
            for path in ("/api/resources/", "/api/resources/bomb.zip",
                         "/api/resources/bomb.zip?checksum=sha256", "/api/preview/thumb/bomb.zip",
                         "/api/preview/big/bomb.zip", "/api/search/?query=zeros",
                         "/api/raw/bomb.zip", "/api/raw/?files=bomb.zip&algo=targz"):
                status, body = self.get(path)
                self.assertIn(status, (200, 415, 501), (path, body[:200]))
                if path == "/api/search/?query=zeros":
                    self.assertEqual(json.loads(body), [])
        self.assertLess(peak.rss, 300, "resident MB while serving the bomb")

    def test_pixel_bomb_is_refused_before_decoding_and_a_large_one_stays_bounded(self):
        png_of_zeros(os.path.join(self.root, "over.png"), 20000, 20000)
        png_of_zeros(os.path.join(self.root, "large.png"), 12000, 12000)
        server = self.serve()
        # Too many pixels to decode: the file itself is sent, untouched, and nothing is decoded.
        with Peak(server.proc.pid) as peak:
            status, body = self.get("/api/preview/thumb/over.png")
        with open(os.path.join(self.root, "over.png"), "rb") as f:
            self.assertEqual((status, body), (200, f.read()))
        self.assertLess(peak.rss, 200)
        with Peak(server.proc.pid) as peak:
            pool = concurrent.futures.ThreadPoolExecutor(8)
            answers = list(pool.map(lambda i: self.get("/api/preview/%s/large.png?k=%d" % (
                ("thumb", "big")[i % 2], i), timeout=120), range(8)))
            pool.shutdown()
        for status, body in answers:
            self.assertEqual(status, 200, body[:200])
        # 144 million pixels are 432 MB decoded; the resize streams them instead.
        self.assertLess(peak.rss, 400, "resident MB while resizing")
        self.assertEqual(self.get("/health")[0], 200)


    def test_ranges_never_multiply_a_download(self):
        size = 4 * MB
        with open(os.path.join(self.root, "big.bin"), "wb") as f:
            f.write(os.urandom(size))
        self.serve()
        ranges = ["bytes=" + ",".join(["0-"] * 2000),
                  "bytes=" + ",".join("%d-%d" % (i, i + 4095) for i in range(0, 3000)),
                  "bytes=" + ",".join(["0-%d" % (size - 1)] * 50),
                  "bytes=" + ",".join(["-%d" % size] * 50)]
        for value in ranges:
            conn = self.server.connection()
            conn.request("GET", "/api/raw/big.bin", headers={"X-Auth": self.token,
                                                              "Range": value})
            resp = conn.getresponse()
            body = resp.read()
            conn.close()
            self.assertIn(resp.status, (200, 206, 416), value[:40])
            # Never more than the file and the framing of a few parts.
            self.assertLessEqual(len(body), size + 64 * 1024, value[:40])


class CrowdTest(ExhaustionCase):
    def test_hundred_thousand_entries_are_listed_searched_and_archived(self):
        big = os.path.join(self.root, "big")
        os.mkdir(big)
        for i in range(100000):
            open(os.path.join(big, "f%06d.txt" % i), "wb").close()
        server = self.serve()
        baseline, _ = proc_status(server.proc.pid)
        with Peak(server.proc.pid) as peak:
            status, body = self.get("/api/resources/big", timeout=120)
            self.assertEqual(status, 200)
            listing = json.loads(body)
            self.assertEqual(listing["numFiles"], 100000)
            status, body = self.get("/api/search/big?query=f09999", timeout=120)
            self.assertEqual(status, 200)
            self.assertEqual(len(json.loads(body)), 10)
            status, body = self.get("/api/raw/big?algo=zip", timeout=120)
            self.assertEqual(status, 200)
        archive = self.path("big.zip")
        with open(archive, "wb") as f:
            f.write(body)
        out = subprocess.run(["unzip", "-Z1", archive], capture_output=True, check=True)
        self.assertEqual(len(out.stdout.splitlines()), 100000)
        self.assertLess(peak.rss - baseline, 500, "resident MB for the listing")

    def test_thumbnail_storm_uses_bounded_slots(self):
        pics = os.path.join(self.root, "pics")
        os.mkdir(pics)
        subprocess.run(["vips", "black", os.path.join(pics, "p0000.jpg"), "320", "240"],
                       check=True)
        with open(os.path.join(pics, "p0000.jpg"), "rb") as f:
            data = f.read()
        # Different files (and so different cache keys) with the same pixels.
        for i in range(1, 1000):
            with open(os.path.join(pics, "p%04d.jpg" % i), "wb") as f:
                f.write(data)
        server = self.serve("--img-processors", "2")
        _, idle_threads = proc_status(server.proc.pid)
        start = threading.Barrier(200)

        def one(i):
            if i < 200:
                start.wait()
            return self.get("/api/preview/thumb/pics/p%04d.jpg" % i, timeout=120)[0]

        with Peak(server.proc.pid) as peak:
            pool = concurrent.futures.ThreadPoolExecutor(200)
            statuses = list(pool.map(one, range(1000)))
            pool.shutdown()
        self.assertTrue(set(statuses) <= {200, 503}, set(statuses))
        self.assertGreater(statuses.count(200), 500)
        # A waiting preview holds its connection's thread and nothing more; beside them each
        # of the server's connection sets may keep one spare worker for the next client.
        self.assertLess(peak.threads, idle_threads + 200 + 64)
        self.assertEqual(self.get("/health")[0], 200)
        settle(self, server, idle_threads)

    def test_waiting_previews_end_when_their_clients_leave(self):
        pics = os.path.join(self.root, "pics")
        os.mkdir(pics)
        png_of_zeros(os.path.join(pics, "slow.png"), 12000, 12000)
        subprocess.run(["vips", "black", os.path.join(pics, "p00.jpg"), "320", "240"],
                       check=True)
        for i in range(1, 20):
            shutil.copy(os.path.join(pics, "p00.jpg"), os.path.join(pics, "p%02d.jpg" % i))
        server = self.serve("--img-processors", "1")
        _, idle_threads = proc_status(server.proc.pid)
        busy = threading.Thread(target=self.get, args=("/api/preview/big/pics/slow.png", 120))
        busy.start()
        time.sleep(0.3)
        socks = []
        for i in range(20):
            s = socket.create_connection((server.host, server.port))
            s.sendall(("GET /api/preview/thumb/pics/p%02d.jpg HTTP/1.1\r\nHost: x\r\n"
                       "X-Auth: %s\r\n\r\n" % (i, self.token)).encode())
            socks.append(s)
        time.sleep(0.3)
        for s in socks:
            s.close()
        # Each waiter learns that its client left and gives up its place in the line.
        deadline = time.monotonic() + 20
        while server.log().count("context canceled") < 20 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(server.log().count("context canceled"), 20, server.log())
        busy.join()
        settle(self, server, idle_threads)

    def test_a_thousand_clients_mixing_listings_downloads_and_uploads(self):
        for i in range(20):
            d = os.path.join(self.root, "d%02d" % i)
            os.mkdir(d)
            for j in range(20):
                with open(os.path.join(d, "f%02d.bin" % j), "wb") as f:
                    f.write(os.urandom(8192))
        server = self.serve()
        for _ in range(3):
            self.get("/api/resources/d00")
        idle_rss, idle_threads = proc_status(server.proc.pid)
        failures = []
        deadline = 0
        start = threading.Barrier(1000)

        def client(i):
            start.wait()
            conn = None
            n = 0
            while time.monotonic() < deadline:
                conn = conn or self.server.connection()
                conn.timeout = 60
                kind = (i + n) % 3
                d = "d%02d" % ((i + n) % 20)
                try:
                    if kind == 0:
                        conn.request("GET", "/api/resources/" + d, headers={"X-Auth": self.token})
                    elif kind == 1:
                        conn.request("GET", "/api/raw/%s/f%02d.bin" % (d, n % 20),
                                     headers={"X-Auth": self.token})
                    else:
                        conn.request("POST", "/api/resources/%s/up-%d.bin?override=true" % (d, i),
                                     body=os.urandom(4096), headers={"X-Auth": self.token})
                    resp = conn.getresponse()
                    resp.read()
                    if resp.status not in (200, 503):  # 503: the connection cap was reached
                        failures.append((i, kind, resp.status))
                except (OSError, ConnectionError) as e:
                    failures.append((i, kind, repr(e)))
                    conn.close()
                    conn = None
                n += 1
            if conn:
                conn.close()
            return n

        def crowd(seconds):
            nonlocal deadline
            deadline = time.monotonic() + seconds
            pool = concurrent.futures.ThreadPoolExecutor(1000)
            done = list(pool.map(client, range(1000)))
            pool.shutdown()
            refused = [l for l in server.log().splitlines() if ": 4" in l or ": 5" in l]
            self.assertEqual(failures[:20], [], refused[:20])
            self.assertGreater(sum(done), 2000)

        crowd(20)
        # The first crowd leaves the allocator's per-thread pools warm; a second one of the same
        # kind must mostly find the memory it needs there instead of growing the process. The
        # elastic worker pool may serve it on other threads, whose allocator arenas warm up in
        # turn, so some growth is allowed; a leak of any buffer per request would be far more.
        settle(self, server, idle_threads)
        after_first, _ = proc_status(server.proc.pid)
        crowd(10)
        settle(self, server, idle_threads, after_first + 100)


def settle(case, server, idle_threads, idle_rss=None):
    """Waits for the server to give back its threads (and memory) once the clients left."""
    deadline = time.monotonic() + 30
    while True:
        rss, threads = proc_status(server.proc.pid)
        grown = idle_rss is not None and rss > idle_rss
        if threads <= idle_threads + 4 and not grown:
            break
        if time.monotonic() > deadline:
            case.fail("server did not settle: %d threads (idle %d), %d MB (idle %s)"
                      % (threads, idle_threads, rss, idle_rss))
        time.sleep(0.2)
    case.assertEqual(case.get("/health")[0], 200)


if __name__ == "__main__":
    unittest.main()
