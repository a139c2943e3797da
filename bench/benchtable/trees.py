"""A whole tree walked for one request: archives against tar with pigz and zip, with the
server's memory while it streams, and a name search against find and fdfind."""

import json
import os
import shutil
import subprocess
import time

from .clients import curl_get, rss_kb, timed
from .data import GIB, make_archive_tree, make_search_tree, write_random
from .report import Row, secs
from .servers import Dirvane


def archives(bench):
    total, count = (GIB, 5000) if not bench.quick else (256 << 20, 1250)
    label = f"{total >> 20} MiB tree of {count:,} files"
    root = os.path.join(bench.work, "arch-root")
    tree = os.path.join(root, "tree")
    make_archive_tree(tree, total, count)
    subprocess.run(f"find '{tree}' -type f -exec cat {{}} + >/dev/null", shell=True,
                   check=True)
    dv = bench.keep(Dirvane(bench, root, "archive").start())
    # Valid archives first: real tools read back what the server wrote.
    zip_file = os.path.join(bench.work, "dv.zip")
    tgz_file = os.path.join(bench.work, "dv.tar.gz")
    curl_get(dv.url("/api/raw/tree?algo=zip"), dv.auth(), zip_file)
    curl_get(dv.url("/api/raw/tree?algo=targz"), dv.auth(), tgz_file)
    subprocess.run(["unzip", "-tqq", zip_file], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["gzip", "-t", tgz_file], check=True)
    listed = subprocess.run(["tar", "tzf", tgz_file], check=True, capture_output=True,
                            text=True).stdout.splitlines()
    if sum(1 for n in listed if not n.endswith("/")) != count:
        raise RuntimeError(f"tar.gz lists {len(listed)} entries")
    zip_size, tgz_size = os.path.getsize(zip_file), os.path.getsize(tgz_file)
    os.unlink(zip_file)
    os.unlink(tgz_file)

    get = lambda algo: timed(["curl", "-sf", "-o", "/dev/null", "-H", f"X-Auth: {dv.token}",
                              dv.url(f"/api/raw/tree?algo={algo}")])
    ours, ref = bench.pair(lambda: get("targz"),
                           lambda: timed(f"tar cf - tree | pigz >/dev/null", shell=True,
                                         cwd=root))
    bench.table.add(Row(f"tar.gz of a {label}", f"{secs(ours)} ({tgz_size >> 20} MiB)",
                        "tar cf - | pigz " + secs(ref), ref / ours, 1.0))
    ours, ref = bench.pair(lambda: get("zip"),
                           lambda: timed("zip -r -q - tree >/dev/null", shell=True, cwd=root))
    bench.table.add(Row(f"zip of the same", f"{secs(ours)} ({zip_size >> 20} MiB)",
                        "zip -r -q " + secs(ref), ref / ours, 4.0))
    shutil.rmtree(tree)

    # Memory while streaming 2 GiB: two links to one 1 GiB file, each format from a fresh
    # server that has answered one small request (what an idle server holds).
    two = os.path.join(root, "two")
    os.makedirs(two)
    write_random(os.path.join(two, "a.mp4"), GIB)
    os.link(os.path.join(two, "a.mp4"), os.path.join(two, "b.mp4"))
    growth = {}
    for algo in ("zip", "targz"):
        dv.stop()
        dv = bench.keep(Dirvane(bench, root, "archive").start())
        dv.get("/api/resources/two/")
        time.sleep(0.5)
        idle = rss_kb(dv.proc.pid)
        peak = idle
        p = subprocess.Popen(["curl", "-sf", "-o", "/dev/null", "-H", f"X-Auth: {dv.token}",
                              dv.url(f"/api/raw/two?algo={algo}")])
        while p.poll() is None:
            peak = max(peak, rss_kb(dv.proc.pid))
            time.sleep(0.02)
        if p.returncode != 0:
            raise RuntimeError(f"2 GiB {algo} failed")
        growth[algo] = (peak - idle) / 1024
    worst = max(growth.values())
    bench.table.add(Row("server RSS while streaming a 2 GiB archive (growth over idle)",
                        ", ".join(f"{a} +{g:.0f} MB" for a, g in growth.items()), "idle",
                        worst, 64, lower_is_better=True))


def search(bench):
    entries = 100000 if bench.quick else 1000000
    root = os.path.join(bench.work, "search")
    n = make_search_tree(root, entries)
    dv = bench.keep(Dirvane(bench, root, "search").start())
    term = "f0777"
    url = dv.url(f"/api/search/?query={term}")
    found = len(json.loads(dv.get(f"/api/search/?query={term}")))
    by_find = subprocess.run(["find", root, "-iname", f"*{term}*"], check=True,
                             capture_output=True, text=True).stdout.count("\n")
    by_fd = subprocess.run(["fdfind", "-HI", "-i", "-F", term, root], check=True,
                           capture_output=True, text=True).stdout.count("\n")
    if not found == by_find == by_fd:
        raise RuntimeError(f"matches differ: {found} {by_find} {by_fd}")
    ours_fn = lambda: timed(["curl", "-sf", "-o", "/dev/null", "-H", f"X-Auth: {dv.token}",
                             url])
    ours_fn()  # warm caches
    for name, cmd, target in (("find -iname", ["find", root, "-iname", f"*{term}*"], 1.0),
                              ("fdfind -HI", ["fdfind", "-HI", "-i", "-F", term, root], 0.7)):
        o, r = bench.pair(ours_fn, lambda: timed(cmd))
        bench.table.add(Row(f"search over {n:,} entries ({found} matches)", secs(o),
                            f"{name} {secs(r)}", r / o, target))
