"""One run of the table: its settings, its directory of trees and databases, the servers to stop
after each section, and the pairing of every measurement with its reference."""

import contextlib
import os
import shutil
import statistics
import subprocess
import tempfile
import time
import traceback

from .data import GIB, make_listing_dir, write_random
from .report import Row, Table

CLOUDCMD_VERSION = "18.8.11"  # the newest release whose dependencies the registry serves


class Bench:
    def __init__(self, build, quick, only, baseline=None):
        self.build = os.path.abspath(build)
        self.baseline_bin = os.path.abspath(baseline) if baseline else None
        self.dirvane = os.path.join(self.build, "dirvane")
        self.quick = quick
        self.only = only
        self.runs = 1 if quick else int(os.environ.get("RUNS", "5"))
        self.secs = 2 if quick else int(os.environ.get("WRK_SECONDS", "4"))
        self.table = Table()
        parent = os.environ.get("TMPDIR", "/tmp")
        self.work = tempfile.mkdtemp(prefix="dv-bench.", dir=parent)
        os.chmod(self.work, 0o755)
        self.password_hash = subprocess.run([self.dirvane, "hash", "bench"], check=True,
                                            capture_output=True, text=True).stdout.strip()
        self.cloudcmd = None
        self.stoppers = []

    # Each pair: the sides take turns, RUNS times; the medians count.
    def pair(self, ours, ref):
        a, b = [], []
        for _ in range(self.runs):
            a.append(ours())
            b.append(ref())
        return statistics.median(a), statistics.median(b)

    def keep(self, server):
        self.stoppers.append(server)
        return server

    def stop_all(self):
        while self.stoppers:
            with contextlib.suppress(Exception):
                self.stoppers.pop().stop()

    def section(self, name, fn):
        """Runs fn(self) unless --only leaves the section out; its servers stop after it."""
        if self.only and not any(w in name for w in self.only):
            return
        print(f"--- {name}", flush=True)
        t0 = time.monotonic()
        try:
            fn(self)
        except Exception as e:  # a failed section still leaves its row, saying why
            traceback.print_exc()
            self.table.add(Row(f"{name}: not measured", ours=f"failed: {e}".splitlines()[0][:120]))
        finally:
            self.stop_all()
        print(f"    ({time.monotonic() - t0:.0f} s)", flush=True)

    # ---- data shared by several sections

    def www(self):
        """The tree every server serves: a 15-byte health file, a 4 KiB file, the listing
        directories and a 1 GiB file of random bytes."""
        root = os.path.join(self.work, "www")
        if os.path.exists(os.path.join(root, ".done")):
            return root
        os.makedirs(root, exist_ok=True)
        with open(os.path.join(root, "health"), "wb") as f:
            f.write(b'{"status":"OK"}')
        write_random(os.path.join(root, "4k.bin"), 4096)
        make_listing_dir(os.path.join(root, "dir50"), 50)
        make_listing_dir(os.path.join(root, "dir10k"), 10000)
        write_random(os.path.join(root, "big.bin"), GIB)
        open(os.path.join(root, ".done"), "w").close()
        return root

    def ensure_cloudcmd(self):
        peers = os.path.join(self.build, "bench-peers", "cloudcmd")
        main = os.path.join(peers, "node_modules", "cloudcmd", "bin", "cloudcmd.mjs")
        stamp = os.path.join(peers, "version")
        if not (os.path.exists(main) and os.path.exists(stamp) and
                open(stamp).read().strip() == CLOUDCMD_VERSION):
            shutil.rmtree(peers, ignore_errors=True)
            os.makedirs(peers)
            subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--loglevel=error",
                            f"cloudcmd@{CLOUDCMD_VERSION}"], cwd=peers, check=True,
                           stdout=subprocess.DEVNULL)
            with open(stamp, "w") as f:
                f.write(CLOUDCMD_VERSION + "\n")
        self.cloudcmd = main
