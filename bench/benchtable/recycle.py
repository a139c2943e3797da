"""Deleting into the trash and restoring from it: a folder of many entries goes and comes
back by one rename each, set against one mv of the same folder in the same run. Saving over a
file with its old content kept as a version, against the same saves with no versions kept."""

import http.client
import json
import os
import time
import urllib.request

from .clients import timed
from .report import Row, secs
from .servers import Dirvane


def make_flat_tree(root, count, per_dir=1000):
    """`count` entries below `root`: directories of `per_dir` empty files."""
    made = 0
    d = 0
    while made < count:
        sub = os.path.join(root, f"d{d:04d}")
        os.makedirs(sub)
        made += 1
        for f in range(min(per_dir, count - made)):
            open(os.path.join(sub, f"f{f:04d}"), "wb").close()
            made += 1
        d += 1


def trash(bench):
    count = 10_000 if bench.quick else 100_000
    root = os.path.join(bench.work, "trash-root")
    big = os.path.join(root, "big")
    make_flat_tree(big, count)
    # A first start turns the trash on.
    dv = bench.keep(Dirvane(bench, root, "trash").start())
    conn = http.client.HTTPConnection("127.0.0.1", dv.port, timeout=120)

    def timed_request(method, path):
        """Wall seconds of one request over the kept-alive connection, which must succeed."""
        t0 = time.monotonic()
        conn.request(method, path, headers=dv.auth())
        r = conn.getresponse()
        r.read()
        elapsed = time.monotonic() - t0
        if r.status >= 300:
            raise RuntimeError(f"{method} {path} answered {r.status}")
        return elapsed

    def entry_id():
        items = json.loads(dv.get("/api/trash"))["items"]
        return items[0]["id"]

    def restore_all():
        for item in json.loads(dv.get("/api/trash"))["items"]:
            req = urllib.request.Request(dv.url(f"/api/trash/{item['id']}/restore"),
                                         headers=dv.auth(), method="POST")
            urllib.request.urlopen(req, timeout=120).read()

    deletes, restores, moves = [], [], []
    for _ in range(bench.runs):
        deletes.append(timed_request("DELETE", "/api/resources/big"))
        if os.path.exists(big):
            raise RuntimeError("the folder is still there after its delete")
        restores.append(timed_request("POST", f"/api/trash/{entry_id()}/restore"))
        if not os.path.isdir(os.path.join(big, "d0000")):
            raise RuntimeError("the folder did not come back")
        moves.append(timed(["mv", big, big + ".moved"]))
        os.rename(big + ".moved", big)
    conn.close()
    restore_all()
    med = lambda xs: sorted(xs)[len(xs) // 2]
    delete, restore, move = med(deletes), med(restores), med(moves)
    # The target is absolute: a delete into the trash and a restore cost about one rename
    # however large the folder. Ours is the request's round trip, the reference one process.
    worst = max(delete, restore)
    bench.table.add(Row(f"trash: delete, then restore, a folder of {count:,} entries (ms)",
                        f"{secs(delete)}, {secs(restore)}", "mv " + secs(move),
                        worst * 1000, 10, lower_is_better=True,
                        why="ours is one rename with an HTTP request, the token check and "
                            "two committed database writes, none of which grows with the "
                            "folder"))
    saves(bench, dv)


def set_versions_keep(dv, keep):
    settings = json.loads(dv.get("/api/settings"))
    settings["versions"]["keep"] = keep
    req = urllib.request.Request(dv.url("/api/settings"), data=json.dumps(settings).encode(),
                                 headers=dv.auth(), method="PUT")
    urllib.request.urlopen(req, timeout=60).read()


def saves(bench, dv):
    """Saves of a 1 MiB file over one kept-alive connection, each flushed and renamed into
    place, with the replaced content kept as a version (a hard link and a row in the store)
    and with none kept."""
    count = 20 if bench.quick else 100
    body = os.urandom(1 << 20)
    with open(os.path.join(dv.root, "saved.bin"), "wb") as f:
        f.write(body)

    def run(keep):
        set_versions_keep(dv, keep)
        conn = http.client.HTTPConnection("127.0.0.1", dv.port, timeout=60)
        t0 = time.monotonic()
        for _ in range(count):
            conn.request("PUT", "/api/resources/saved.bin", body=body, headers=dv.auth())
            r = conn.getresponse()
            r.read()
            if r.status != 200:
                raise RuntimeError(f"save answered {r.status}")
        elapsed = time.monotonic() - t0
        conn.close()
        kept = len(json.loads(dv.get("/api/versions/saved.bin"))["items"])
        if keep and kept != min(keep, count):
            raise RuntimeError(f"{kept} versions kept, not {min(keep, count)}")
        return elapsed / count

    kept, plain = bench.pair(lambda: run(10), lambda: run(0))
    bench.table.add(Row("save of a 1 MiB file keeping the old content as a version",
                        secs(kept) + " each", "no version kept " + secs(plain), plain / kept,
                        0.95,
                        why="the save's own cost is two fsyncs (file and folder); keeping a "
                            "version adds a hard link and one store commit that does not wait "
                            "for the disk; the dropped oldest content is removed behind the "
                            "save"))

