"""The application's own requests, against the server's own /health or a static copy: the
rendered page, token renewal, the users list, share links; the terminal's round trip; the token
check in process."""

import json
import os
import sqlite3
import sys
import time
import urllib.request

from .clients import google_benchmark, splice_get, wrk
from .data import REPO, add_users
from .report import Row, si
from .servers import Dirvane, Nginx, wait_http


def app(bench):
    """The requests whose reference is the server's own /health or a static copy."""
    root = bench.www()
    fixture = os.path.join(REPO, "tests", "data", "frontend", "dist")
    dv = Dirvane(bench, root, "app", ["--assets", fixture])
    dv.start()
    dv.stop()
    add_users(dv.db, 1000)
    bench.keep(dv.start())
    health = lambda: wrk(dv.url("/health"), 256, bench.secs)

    page = dv.get("/settings")
    www = os.path.join(bench.work, "page-www")
    os.makedirs(www)
    with open(os.path.join(www, "page.html"), "wb") as f:
        f.write(page)
    ng = bench.keep(Nginx(bench, www, "page"))
    wait_http(ng.port, "/page.html")
    o, r = bench.pair(lambda: wrk(dv.url("/settings"), 256, bench.secs),
                      lambda: wrk(ng.url("/page.html"), 256, bench.secs))
    bench.table.add(Row(f"front-end page ({len(page):,} bytes, rendered per request)",
                        si(o, "req/s"), "nginx same bytes " + si(r, "req/s"), o / r, 0.5))

    o, r = bench.pair(lambda: wrk(dv.url("/api/renew"), 256, bench.secs, dv.auth()), health)
    bench.table.add(Row("token renewal GET /api/renew", si(o, "req/s"),
                        "own /health " + si(r, "req/s"), o / r, 0.5))

    users = json.loads(dv.get("/api/users"))
    if len(users) != 1000 or any(u["password"] for u in users):
        raise RuntimeError(f"users list: {len(users)} users")
    gz = {"Accept-Encoding": "gzip"}
    o, r = bench.pair(lambda: wrk(dv.url("/api/users"), 256, bench.secs, {**dv.auth(), **gz}),
                      lambda: wrk(dv.url("/health"), 256, bench.secs, gz))
    bench.table.add(Row("users list, 1,000 users (gzip)", si(o, "req/s"),
                        "own /health " + si(r, "req/s"), o / r, 0.5))

    # Share links: a public download of 1 GiB, and a password link opened with its token.
    def share(body):
        req = urllib.request.Request(dv.url("/api/share/big.bin"), method="POST",
                                     data=json.dumps(body).encode(), headers=dv.auth())
        return json.load(urllib.request.urlopen(req))

    plain = share({})["hash"]
    guarded = share({"password": "open sesame"})
    ng_big = bench.keep(Nginx(bench, root, "share", workers=1))
    wait_http(ng_big.port, "/big.bin")
    one = lambda url: splice_get(url)[1]
    one(dv.url(f"/api/public/dl/{plain}"))
    one(ng_big.url("/big.bin"))
    o, r = bench.pair(lambda: one(dv.url(f"/api/public/dl/{plain}")),
                      lambda: one(ng_big.url("/big.bin")))
    bench.table.add(Row("public share download of 1 GiB (client splice)", si(o, "B/s"),
                        "nginx sendfile " + si(r, "B/s"), o / r, 0.7))
    token_url = dv.url(f"/api/public/share/{guarded['hash']}?token={guarded['token']}")
    urllib.request.urlopen(token_url).read()
    o, r = bench.pair(lambda: wrk(token_url, 256, bench.secs), health)
    bench.table.add(Row("password share link opened with its token", si(o, "req/s"),
                        "own /health " + si(r, "req/s"), o / r, 0.5))


def commands(bench):
    """Round trips of the terminal: a command line over a websocket, the program started in
    its sandbox (bubblewrap, and setpriv to nobody when root), its end. The reference is the
    same round trip refused before anything starts, so the difference is the sandbox's."""
    sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
    from test_terminal import WsClient  # the end-to-end tests' own client
    root = os.path.join(bench.work, "commands")
    os.makedirs(root, exist_ok=True)
    dv = bench.keep(Dirvane(bench, root, "commands").start())
    with sqlite3.connect(dv.db) as conn:
        first = json.loads(conn.execute("SELECT value FROM User ORDER BY id").fetchone()[0])
        first["perm"]["execute"] = True
        first["commands"] = ["true"]
        conn.execute("UPDATE User SET value=? WHERE id=?", (json.dumps(first), first["id"]))
    conn.close()
    cookie = {"Cookie": f"auth={dv.token}"}
    trips = 20 if bench.quick else 100

    def per_trip(command, want):
        t0 = time.monotonic()
        for _ in range(trips):
            ws = WsClient("127.0.0.1", dv.port, "/api/command/", cookie)
            got = ws.run(command)
            ws.close()
            if got != want:
                raise RuntimeError(f"{command}: {got}")
        return (time.monotonic() - t0) / trips

    per_trip("true", ([], None))  # warm the page cache and the settings
    ours, ref = bench.pair(lambda: per_trip("true", ([], None)),
                           lambda: per_trip("false", (["Command not allowed."], None)))
    bench.table.add(Row("terminal command true in its sandbox, websocket round trip",
                        f"{ours * 1e3:.1f} ms",
                        f"same round trip refused before any start {ref * 1e3:.2f} ms",
                        ours * 1e3, 20, lower_is_better=True))


def token(bench):
    program = os.path.join(bench.build, "bench", "dv_bench_token")
    for name, t in google_benchmark(program, ".", bench.runs, 0.2).items():
        bench.table.add(Row(f"token check in process ({name})", f"{t * 1e6:.2f} µs",
                            note="no reference"))
