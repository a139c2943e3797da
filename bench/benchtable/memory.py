"""The server's memory under sustained mixed load: bench/soak.sh drives listings of 30, 200 and
2,000 entries, a tiny raw download, a cached thumbnail, a search and a token renewal at 200
connections, and the rows read its summary: the resident memory while the load lasts, what is
left 30 s after it, and (with --baseline) the mix's throughput against the other build in the
same run."""

import os
import subprocess

from .data import REPO
from .report import Row, si

# What the after-load target allows besides 1.5 times the memory before: the preview cache's
# part in memory at its default budget (--preview-memory), in MB.
PREVIEW_MEMORY_MB = 32 * 1024 * 1024 / 1e6


def soak_run(binary, rounds, secs):
    env = dict(os.environ, CONNS="200", SETTLE="30")
    out = subprocess.run([os.path.join(REPO, "bench", "soak.sh"), binary, str(rounds), str(secs)],
                         check=True, capture_output=True, text=True, env=env).stdout
    print("    " + out.strip().replace("\n", "\n    "), flush=True)
    line = next(l for l in out.splitlines() if l.startswith("summary "))
    return {k: float(v) for k, v in (w.split("=") for w in line.split()[1:])}


def soak(bench):
    # Ten rounds of 45 s: the memory an hour of load leaves behind shows only over minutes.
    rounds = int(os.environ.get("SOAK_ROUNDS", "2" if bench.quick else "10"))
    secs = int(os.environ.get("SOAK_SECS", "10" if bench.quick else "45"))
    span = f"{rounds} x {secs} s"
    ours = soak_run(bench.dirvane, rounds, secs)
    if ours["errors"]:
        raise RuntimeError(f"{ours['errors']:.0f} failed requests in the mix")
    bench.table.add(Row(f"server RSS during the mixed load ({span}, 200 connections; peak)",
                        f"{ours['peak_mb']:.0f} MB ({ours['peak_threads']:.0f} threads)",
                        f"before the load {ours['before_mb']:.0f} MB", ours["peak_mb"], 200,
                        lower_is_better=True))
    allowed = 1.5 * ours["before_mb"] + PREVIEW_MEMORY_MB
    bench.table.add(Row("server RSS 30 s after the mixed load",
                        f"{ours['after_mb']:.0f} MB",
                        f"1.5 x before + preview memory = {allowed:.0f} MB",
                        ours["after_mb"] / allowed, 1, lower_is_better=True))
    if bench.baseline_bin:
        old = soak_run(bench.baseline_bin, rounds, secs)
        bench.table.add(Row(f"mixed load throughput ({span}), against the baseline build",
                            si(ours["rps"], "req/s"),
                            f"baseline {si(old['rps'], 'req/s')}, peak RSS "
                            f"{old['peak_mb']:.0f} MB, after {old['after_mb']:.0f} MB",
                            ours["rps"] / old["rps"], 0.95))
    else:
        bench.table.add(Row(f"mixed load throughput ({span})", si(ours["rps"], "req/s")))
