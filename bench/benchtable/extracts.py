"""An archive unpacked on the server: a 1 GiB tar.gz extracted through the API (following its
task to the end) against `tar xzf` of the same file."""

import json
import os
import shutil
import subprocess
import time
import urllib.request

from .data import GIB, make_archive_tree
from .report import Row, secs
from .servers import Dirvane


def extract(bench):
    total, count = (GIB, 5000) if not bench.quick else (256 << 20, 1250)
    root = os.path.join(bench.work, "extract-root")
    tree = os.path.join(bench.work, "extract-tree", "tree")
    make_archive_tree(tree, total, count)
    archive = os.path.join(root, "t.tar.gz")
    os.makedirs(root)
    subprocess.run(["tar", "czf", archive, "-C", os.path.dirname(tree), "tree"], check=True)
    shutil.rmtree(os.path.dirname(tree))
    dv = bench.keep(Dirvane(bench, root, "extract").start())
    out = os.path.join(root, "t")
    ref_dir = os.path.join(bench.work, "extract-ref")

    def ours():
        shutil.rmtree(out, ignore_errors=True)
        t0 = time.monotonic()
        req = urllib.request.Request(dv.url("/api/extract/t.tar.gz"), data=b"{}",
                                     headers=dv.auth(), method="POST")
        with urllib.request.urlopen(req, timeout=600) as r:
            body = json.loads(r.read())
            if r.status == 202:
                while True:
                    task = json.loads(dv.get("/api/tasks/" + body["id"]))
                    if task["state"] != "running":
                        break
                    time.sleep(0.01)
                if task["state"] != "done":
                    raise RuntimeError("extraction " + task["state"] + ": " + task["error"])
        return time.monotonic() - t0

    def ref():
        shutil.rmtree(ref_dir, ignore_errors=True)
        os.makedirs(ref_dir)
        t0 = time.monotonic()
        subprocess.run(["tar", "xzf", archive], cwd=ref_dir, check=True)
        return time.monotonic() - t0

    mine, theirs = bench.pair(ours, ref)
    files = sum(len(f) for _, _, f in os.walk(out))
    if files != count:
        raise RuntimeError(f"extracted {files} files of {count}")
    shutil.rmtree(out, ignore_errors=True)
    shutil.rmtree(ref_dir, ignore_errors=True)
    bench.table.add(Row(f"extract a {total >> 20} MiB tar.gz of {count:,} files",
                        secs(mine), "tar xzf " + secs(theirs), theirs / mine, 0.9))
