"""Gigabytes through the server: downloads against nginx, Caddy and Cloud Commander, uploads
against dd writing the same bytes."""

import os
import subprocess
import threading
import time

from .clients import send_upload, splice_get
from .data import GIB, write_random
from .report import Row, si
from .servers import Caddy, CloudCommander, Dirvane, Nginx, wait_http


def download(bench):
    root = bench.www()
    bench.ensure_cloudcmd()
    dv = bench.keep(Dirvane(bench, root, "download").start())
    ng = bench.keep(Nginx(bench, root, "download"))
    cd = bench.keep(Caddy(bench, root, "download"))
    cc = bench.keep(CloudCommander(bench, root, "download"))
    wait_http(ng.port, "/health")
    wait_http(cd.port, "/health")
    wait_http(cc.port, "/api/v1/fs/health")

    def one(url, headers=None):
        size, speed = splice_get(url, headers)
        if size != GIB:
            raise RuntimeError(f"{url}: {size} bytes")
        return speed

    dv_one = lambda: one(dv.url("/api/raw/big.bin"), dv.auth())
    for fn in (dv_one, lambda: one(ng.url("/big.bin"))):
        fn()  # warm-up
    ours, ref = bench.pair(dv_one, lambda: one(ng.url("/big.bin")))
    bench.table.add(Row("1 GiB download (token; client splice)", si(ours, "B/s"),
                        "nginx sendfile " + si(ref, "B/s"), ours / ref, 1.0))
    for name, fn in (("Caddy", lambda: one(cd.url("/big.bin"))),
                     ("Cloud Commander", lambda: one(cc.url("/big.bin")))):
        ours, ref = bench.pair(dv_one, fn)
        bench.table.add(Row("1 GiB download (token; client splice), peer", si(ours, "B/s"),
                            f"{name} {si(ref, 'B/s')}", ours / ref))

    def many(url, headers=None, n=16):
        cmd = ["curl", "-sf", "-o", "/dev/null"]
        for k, v in (headers or {}).items():
            cmd += ["-H", f"{k}: {v}"]
        t0 = time.monotonic()
        procs = [subprocess.Popen(cmd + [url]) for _ in range(n)]
        if any(p.wait() != 0 for p in procs):
            raise RuntimeError(f"{url}: a download failed")
        return n * GIB / (time.monotonic() - t0)

    ours, ref = bench.pair(lambda: many(dv.url("/api/raw/big.bin"), dv.auth()),
                           lambda: many(ng.url("/big.bin")))
    bench.table.add(Row("16 downloads of 1 GiB at once (token)", si(ours, "B/s"),
                        "nginx sendfile " + si(ref, "B/s"), ours / ref, 1.0))


def upload(bench):
    root = os.path.join(bench.work, "up-root")
    os.makedirs(root, exist_ok=True)
    src = os.path.join(bench.work, "up-src.bin")
    write_random(src, GIB)
    dv = bench.keep(Dirvane(bench, root, "upload").start())

    def clean():
        for name in os.listdir(root):
            os.unlink(os.path.join(root, name))
        subprocess.run(["sync"], check=True)

    def ours(n):
        clean()
        t0 = time.monotonic()
        results = [None] * n
        threads = [threading.Thread(target=send_upload, args=(
            dv.port, dv.token, f"/api/resources/up{i}.bin?override=true", src, results, i))
            for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if any(r != 200 for r in results):
            raise RuntimeError(f"an upload failed: {results}")
        elapsed = time.monotonic() - t0
        if os.path.getsize(os.path.join(root, "up0.bin")) != GIB:
            raise RuntimeError("uploaded file has the wrong size")
        return n * GIB / elapsed

    def ours_curl():
        clean()
        t0 = time.monotonic()
        subprocess.run(["curl", "-sf", "-o", "/dev/null", "-H", f"X-Auth: {dv.token}",
                        "-H", "Expect:", "-X", "POST", "-T", src,
                        dv.url("/api/resources/curl.bin?override=true")], check=True)
        return GIB / (time.monotonic() - t0)

    def dd(n):
        clean()
        t0 = time.monotonic()
        procs = [subprocess.Popen(["dd", f"if={src}", f"of={root}/dd{i}.bin", "bs=1M",
                                   "conv=fsync", "status=none"]) for i in range(n)]
        if any(p.wait() != 0 for p in procs):
            raise RuntimeError("dd failed")
        return n * GIB / (time.monotonic() - t0)

    with open(src, "rb") as f:  # the source in the page cache for both sides
        while f.read(16 << 20):
            pass
    # The client sends the file from the page cache with sendfile, as dd reads it: curl's
    # read-and-send loop is slower than the server (it reaches about 1 GB/s against nginx
    # discarding the body), so with curl the row would measure curl.
    # A round before the timed ones: in a virtual machine, memory the guest has not used
    # for a while goes back to the host, and whoever writes gigabytes into it first pays
    # for the host's faults in the page cache's zeroing of new pages (a profile shows that
    # side at a fifth of its speed, in init_pages_in_batches). Each side then reuses what
    # the other just freed.
    for n, target in ((1, 0.8), (4, 0.8)):
        ours(n)
        o, r = bench.pair(lambda: ours(n), lambda: dd(n))
        what = "1 GiB upload" if n == 1 else f"{n} uploads of 1 GiB at once"
        bench.table.add(Row(f"{what} (temporary file, flush, rename; client sendfile)",
                            si(o, "B/s"), f"dd conv=fsync ×{n} " + si(r, "B/s"), o / r,
                            target))
    o, r = bench.pair(ours_curl, lambda: dd(1))
    bench.table.add(Row("1 GiB upload, client curl -T", si(o, "B/s"),
                        "dd conv=fsync ×1 " + si(r, "B/s"), o / r))
    clean()
    os.unlink(src)
