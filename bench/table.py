#!/usr/bin/env python3
"""Every benchmark of the server beside its reference, in one run, as one table.

Each row sets one workload on Dirvane against the same workload on a reference (nginx, Caddy,
Cloud Commander, or a command-line tool) measured in the same run on the same machine, with the
same client load on both sides. Each pair is measured RUNS times with the two sides taking turns
(median counts), so a change of machine load hits both alike.

Usage: bench/table.py BUILD_DIR [--quick] [--out bench/results.md] [--only WORD ...]
                      [--baseline DIRVANE]

--quick measures each pair once, with shorter load runs and smaller trees (the rows say so),
to finish in a few minutes. --only keeps the sections whose names contain a WORD.
--baseline names another build's executable (an earlier commit, say): the hot request paths
are then also measured against it, turn about, so a change that costs speed shows as a ratio.
The trees, files and databases live in a fresh directory below $TMPDIR (or /tmp) and are
removed at the end. Cloud Commander is installed from npm into BUILD_DIR/bench-peers.
"""

import argparse
import os
import shutil
import sys
import time

sys.dont_write_bytecode = True  # the package beside this script stays free of caches
from benchtable import (app, dav, extracts, media, memory, previews, recycle, serving,
                        transfers, trees, tus)
from benchtable.clients import raise_nofile
from benchtable.runner import Bench

HERE = os.path.dirname(os.path.abspath(__file__))

# The sections in the order they run and print; --only matches their names.
SECTIONS = [("health", serving.health), ("raw4k", serving.raw4k), ("listing", serving.listing),
            ("baseline", serving.baseline), ("download", transfers.download),
            ("upload", transfers.upload), ("tus", tus.tus), ("archives", trees.archives),
            ("extract", extracts.extract),
            ("thumbnails", previews.thumbnails), ("media", media.media),
            ("search", trees.search),
            ("trash", recycle.trash), ("dav", dav.dav), ("app", app.app),
            ("commands", app.commands), ("token", app.token), ("soak", memory.soak)]


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--out", default=os.path.join(HERE, "results.md"))
    ap.add_argument("--only", nargs="*", default=[])
    ap.add_argument("--baseline", help="another build's dirvane executable to compare with")
    args = ap.parse_args()
    raise_nofile()
    bench = Bench(args.build, args.quick, args.only, args.baseline)
    started = time.monotonic()
    try:
        for name, fn in SECTIONS:
            bench.section(name, fn)
    finally:
        bench.stop_all()
        shutil.rmtree(bench.work, ignore_errors=True)
    load = os.getloadavg()
    runs = "QUICK: one run per side" if args.quick else f"median of {bench.runs} runs per side"
    header = (f"Dirvane benchmarks, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; "
              f"{os.cpu_count()} cores, load {load[0]:.1f} at the end; "
              f"{runs}, wrk -t4 -d{bench.secs}s; {time.monotonic() - started:.0f} s in all.")
    print("\n" + header + "\n")
    print(bench.table.text())
    if not args.only:
        with open(args.out, "w") as f:
            f.write("# Benchmarks\n\n" + header + "\n\nRatio: Dirvane's speed over the "
                    "reference's (for rows with ≤, the plain quotient: memory, time, count).\n\n"
                    + bench.table.markdown() + "\n")
    misses = [r for r in bench.table.rows if r.verdict() in ("MISS", "FAILED")]
    return 1 if misses else 0


if __name__ == "__main__":
    sys.exit(main())
