"""Deleting into the trash and restoring from it: a folder of many entries goes and comes
back by one rename each, set against one mv of the same folder in the same run."""

import json
import os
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
    curl = ["curl", "-sf", "-o", "/dev/null", "-H", f"X-Auth: {dv.token}"]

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
        deletes.append(timed(curl + ["-X", "DELETE", dv.url("/api/resources/big")]))
        if os.path.exists(big):
            raise RuntimeError("the folder is still there after its delete")
        restores.append(timed(curl + ["-X", "POST", dv.url(f"/api/trash/{entry_id()}/restore")]))
        if not os.path.isdir(os.path.join(big, "d0000")):
            raise RuntimeError("the folder did not come back")
        moves.append(timed(["mv", big, big + ".moved"]))
        os.rename(big + ".moved", big)
    restore_all()
    med = lambda xs: sorted(xs)[len(xs) // 2]
    delete, restore, move = med(deletes), med(restores), med(moves)
    # The target is absolute: a delete into the trash and a restore cost about one rename
    # however large the folder. Both sides include starting one process (curl, mv).
    worst = max(delete, restore)
    bench.table.add(Row(f"trash: delete, then restore, a folder of {count:,} entries (ms)",
                        f"{secs(delete)}, {secs(restore)}", "mv " + secs(move),
                        worst * 1000, 10, lower_is_better=True,
                        why="each side is one process and one rename; ours adds an HTTP "
                            "request, the token check and two committed database writes, "
                            "none of which grows with the folder"))
