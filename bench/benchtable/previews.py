"""Thumbnails of real photographs against vipsthumbnail and ImageMagick on one core, a cached
thumbnail against nginx, and the single flight of identical first requests."""

import hashlib
import os
import shutil
import subprocess
import time

from .clients import count_created, crowd, wrk
from .data import write_random
from .report import Row, secs, si
from .servers import Dirvane, Nginx, wait_http


def thumbnails(bench):
    found = sorted(p for p in
                   subprocess.run("ls /usr/share/wallpapers/*/contents/images/5120x2880.*",
                                  shell=True, capture_output=True, text=True)
                   .stdout.split() if p.endswith((".jpg", ".png")))
    jpegs = [p for p in found if p.endswith(".jpg")][:2 if bench.quick else 5]
    pngs = [p for p in found if p.endswith(".png")][:2 if bench.quick else 5]
    if not jpegs or not pngs:
        raise RuntimeError("no 5120x2880 wallpapers: install plasma-workspace-wallpapers")
    convert = next((c for c in ("/usr/bin/convert-im6.q16", "/usr/bin/convert")
                    if os.path.exists(c)), None)
    root = os.path.join(bench.work, "photos")
    cache = os.path.join(bench.work, "preview-cache")
    os.makedirs(root)
    os.makedirs(cache)
    # One core for each side, and no tool spreads its work over threads: the server and
    # the tools all resize on the same single core.
    pin = ["taskset", "-c", str(os.cpu_count() - 1)]
    env = dict(os.environ, VIPS_CONCURRENCY="1", OMP_NUM_THREADS="1",
               MAGICK_THREAD_LIMIT="1")
    dv = bench.keep(Dirvane(bench, root, "thumbs", ["--cache-dir", cache], pin, env).start())
    out = os.path.join(bench.work, "thumb-out")
    os.makedirs(out)
    runs = [0]

    def ours(photos):
        runs[0] += 1
        names = []
        for i, p in enumerate(photos):  # fresh names: nothing cached
            name = f"r{runs[0]}-{i}{os.path.splitext(p)[1]}"
            shutil.copy(p, os.path.join(root, name))
            names.append(name)
        t0 = time.monotonic()
        for name in names:
            dv.get(f"/api/preview/thumb/{name}")
        return (time.monotonic() - t0) / len(names)

    def vips(photos):
        t0 = time.monotonic()
        for i, p in enumerate(photos):
            subprocess.run(pin + ["vipsthumbnail", p, "--size", "256x256", "--smartcrop",
                                  "centre", "-o", f"{out}/vt{i}.jpg[Q=95,strip]"],
                           check=True, env=env)
        return (time.monotonic() - t0) / len(photos)

    def im(photos):
        t0 = time.monotonic()
        for i, p in enumerate(photos):
            subprocess.run(pin + [convert, p, "-thumbnail", "256x256^", "-gravity",
                                  "center", "-extent", "256x256", "-quality", "95",
                                  f"{out}/im{i}.jpg"], check=True, env=env)
        return (time.monotonic() - t0) / len(photos)

    every = jpegs + pngs
    o, r = bench.pair(lambda: ours(every), lambda: vips(every))
    bench.table.add(Row(f"256 px thumbnail of a real photograph (5120x2880, uncached, "
                        f"one core; {len(jpegs)} JPEG, {len(pngs)} PNG)",
                        secs(o) + " each", "vipsthumbnail " + secs(r), r / o, 1.0))
    if convert:
        o, r = bench.pair(lambda: ours(jpegs), lambda: im(jpegs))
        bench.table.add(Row("same, the JPEG photographs (baseline and progressive)",
                            secs(o) + " each", "convert -thumbnail " + secs(r), r / o, 5.0))
        o, r = bench.pair(lambda: ours(pngs), lambda: im(pngs))
        bench.table.add(Row(
            "same, the PNG images", secs(o) + " each", "convert -thumbnail " + secs(r),
            r / o, 5.0,
            why="a PNG has no reduced decode, so all 14.7 million pixels are decoded first; "
                "perf over these thumbnails puts 85% of the time in zlib's inflate (39%) "
                "and libpng's unfiltering (46%; Debian's libpng is built without its SIMD "
                "filter code), the very decoder convert uses, and the resampling after it "
                "in libvips at 1%. convert spends that same decode time and then resamples "
                "at full size, so the bound on the ratio with this decoder is about 2.5x; "
                "5x would take a PNG decoder of our own. libspng is no way out: decoding "
                "these wallpapers row by row it took 170-179 ms where libpng took 147-165 ms "
                "(Debian's libspng inflates through the same zlib; its whole-image decode into "
                "memory was slower still, 211-231 ms), so PNGs stay on libpng."))
    else:
        bench.table.add(Row("same, against convert -thumbnail",
                            ours="not measured: ImageMagick's convert is missing"))

    # A cached thumbnail under load, against nginx serving a file of the same size: the
    # server on every core again, with the same database and cache.
    dv.stop()
    dv = bench.keep(Dirvane(bench, root, "thumbs", ["--cache-dir", cache]).start())
    name = f"r1-0{os.path.splitext(every[0])[1]}"
    size = len(dv.get(f"/api/preview/thumb/{name}"))
    www = os.path.join(bench.work, "thumb-www")
    os.makedirs(www)
    write_random(os.path.join(www, "thumb.jpg"), size)
    ng = bench.keep(Nginx(bench, www, "thumbs"))
    wait_http(ng.port, "/thumb.jpg")
    time.sleep(0.5)  # the cache entry's background store
    o, r = bench.pair(lambda: wrk(dv.url(f"/api/preview/thumb/{name}"), 64, bench.secs,
                                  dv.auth()),
                      lambda: wrk(ng.url("/thumb.jpg"), 64, bench.secs))
    bench.table.add(Row(f"cached thumbnail ({size:,} bytes), 64 connections",
                        si(o, "req/s"), "nginx same-size file " + si(r, "req/s"), o / r, 0.8))

    # 16 identical first requests must share one resize: count the files created in the
    # cache directory while they run (every store creates one, its temporary included).
    crowd_photo = os.path.join(root, "crowd" + os.path.splitext(every[0])[1])
    shutil.copy(every[0], crowd_photo)
    leaf = preview_cache_leaf(cache, os.path.realpath(crowd_photo))
    os.makedirs(leaf, exist_ok=True)
    created = count_created(leaf, lambda: crowd(
        dv, "/api/preview/thumb/" + os.path.basename(crowd_photo), 16))
    bench.table.add(Row("16 concurrent first requests for one thumbnail (resizes)",
                        f"{created} cache store(s)", "", float(created), 1,
                        lower_is_better=True))


def preview_cache_leaf(cache, real_path, kind="thumb"):
    """The directory of the preview cache that holds the entry of `real_path`'s preview."""
    key = real_path.encode().hex() + format(int(os.stat(real_path).st_mtime), "x") + \
        kind.encode().hex()
    h = hashlib.sha1(key.encode()).hexdigest()
    return os.path.join(cache, h[0], h[1:3])
