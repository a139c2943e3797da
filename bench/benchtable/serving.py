"""Requests per second on the hot request paths: /health, a small raw download and a listing,
against nginx, Caddy and Cloud Commander serving the same tree, and against a baseline build;
the memory of idle kept-alive connections; a large listing against ls -l."""

import json
import os
import time
import urllib.request

from .clients import google_benchmark, hold_connections, rss_kb, timed, wrk
from .report import Row, secs, si
from .servers import Caddy, CloudCommander, Dirvane, Nginx, wait_http


def health(bench):
    root = bench.www()
    dv = bench.keep(Dirvane(bench, root, "health").start())
    ng = bench.keep(Nginx(bench, root, "health"))
    wait_http(ng.port, "/health")
    for conns, target in ((256, 0.8), (10000, 0.7)):
        ours, ref = bench.pair(lambda: wrk(dv.url("/health"), conns, bench.secs),
                               lambda: wrk(ng.url("/health"), conns, bench.secs))
        bench.table.add(Row(f"GET /health, {conns:,} keep-alive connections",
                            si(ours, "req/s"), "nginx 15-byte file " + si(ref, "req/s"),
                            ours / ref, target))
    # 10,000 connections that made one request each and then wait.
    idle = rss_kb(dv.proc.pid)
    held = hold_connections(dv.port, 10000)
    try:
        time.sleep(1)
        full = rss_kb(dv.proc.pid)
    finally:
        for s in held:
            s.close()
    bench.table.add(Row("server RSS holding 10,000 idle keep-alive connections",
                        f"{full / 1024:.0f} MB (idle {idle / 1024:.0f} MB)", "",
                        full / 1024, 200, lower_is_better=True))


def raw4k(bench):
    root = bench.www()
    dv = bench.keep(Dirvane(bench, root, "raw").start())
    ng = bench.keep(Nginx(bench, root, "raw"))
    wait_http(ng.port, "/4k.bin")
    ours, ref = bench.pair(lambda: wrk(dv.url("/api/raw/4k.bin"), 256, bench.secs, dv.auth()),
                           lambda: wrk(ng.url("/4k.bin"), 256, bench.secs))
    bench.table.add(Row("authenticated 4 KiB raw download, 256 connections",
                        si(ours, "req/s"), "nginx same file " + si(ref, "req/s"),
                        ours / ref, 0.7))


def listing(bench):
    root = bench.www()
    bench.ensure_cloudcmd()
    dv = bench.keep(Dirvane(bench, root, "listing").start())
    ng = bench.keep(Nginx(bench, root, "listing", autoindex=True))
    cd = bench.keep(Caddy(bench, root, "listing"))
    cc = bench.keep(CloudCommander(bench, root, "listing"))
    json_accept = {"Accept": "application/json"}
    for port, path in ((ng.port, "/dir50/"), (cd.port, "/dir50/"),
                       (cc.port, "/api/v1/fs/dir50/")):
        wait_http(port, path)
    # Every side lists the same 50 entries.
    counts = {
        "dirvane": len(json.loads(dv.get("/api/resources/dir50/"))["items"]),
        "nginx": len(json.load(urllib.request.urlopen(ng.url("/dir50/")))),
        "caddy": len(json.load(urllib.request.urlopen(
            urllib.request.Request(cd.url("/dir50/"), headers=json_accept)))),
        "cloudcmd": len(json.load(urllib.request.urlopen(cc.url("/dir50/")))["files"]),
    }
    if set(counts.values()) != {50}:
        raise RuntimeError(f"listings differ: {counts}")
    types = {i["name"]: i["type"] for i in
             json.loads(dv.get("/api/resources/dir50/"))["items"]}
    if types.get("file-00007.bin") != "blob" or types.get("file-00006") != "text":
        raise RuntimeError(f"header detection is off: {types}")
    ours_fn = lambda: wrk(dv.url("/api/resources/dir50/"), 256, bench.secs, dv.auth())
    for name, fn, target in (
            ("nginx autoindex JSON", lambda: wrk(ng.url("/dir50/"), 256, bench.secs), 0.5),
            ("Caddy browse JSON",
             lambda: wrk(cd.url("/dir50/"), 256, bench.secs, json_accept), 2),
            ("Cloud Commander", lambda: wrk(cc.url("/dir50/"), 256, bench.secs), 50)):
        ours, ref = bench.pair(ours_fn, fn)
        bench.table.add(Row("authenticated listing of 50 files, header detection on",
                            si(ours, "req/s"), f"{name} {si(ref, 'req/s')}", ours / ref,
                            target))
    # 10,000 entries, one request at a time, against ls -l of the same directory.
    d10k = os.path.join(root, "dir10k")
    n = len(json.loads(dv.get("/api/resources/dir10k/"))["items"])
    if n != 10000:
        raise RuntimeError(f"10,000-entry listing has {n} items")
    env = dict(os.environ, LC_ALL="C")
    ours, ref = bench.pair(
        lambda: timed(["curl", "-sf", "-o", "/dev/null", "-H", f"X-Auth: {dv.token}",
                       dv.url("/api/resources/dir10k/")]),
        lambda: timed(["ls", "-l", d10k], env=env))
    bench.table.add(Row("listing of 10,000 entries (API, one request)", secs(ours),
                        "ls -l " + secs(ref), ours / ref, 1.2, lower_is_better=True,
                        note="time"))
    # The same in process (NewFileInfo alone), against ls -l run from the same program.
    times = google_benchmark(
        os.path.join(bench.build, "bench", "dv_bench_listing"),
        "BM_NewFileInfo/read_header:1|BM_LsL", bench.runs, 0.2 if bench.quick else 0.5)
    ours, ref = times["BM_NewFileInfo/read_header:1"], times["BM_LsL"]
    bench.table.add(Row("NewFileInfo of 10,000 entries, header detection on (in process)",
                        secs(ours), "ls -l " + secs(ref), ours / ref, 1.2,
                        lower_is_better=True))


def baseline(bench):
    """The hot request paths against another build on the same tree, turn about: what a
    change to the request path costs shows here, beside the machine's own drift."""
    if not bench.baseline_bin:
        return
    root = bench.www()
    dv = bench.keep(Dirvane(bench, root, "now").start())
    old = bench.keep(Dirvane(bench, root, "baseline", binary=bench.baseline_bin).start())
    for workload, path in (("authenticated 4 KiB raw download, 256 connections",
                            "/api/raw/4k.bin"),
                           ("authenticated listing of 50 files, header detection on",
                            "/api/resources/dir50/")):
        ours, ref = bench.pair(lambda: wrk(dv.url(path), 256, bench.secs, dv.auth()),
                               lambda: wrk(old.url(path), 256, bench.secs, old.auth()))
        bench.table.add(Row(workload + ", against the baseline build", si(ours, "req/s"),
                            "baseline " + si(ref, "req/s"), ours / ref, 0.9))
