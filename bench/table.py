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
import contextlib
import fcntl
import http.client
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
CLOUDCMD_VERSION = "18.8.11"  # the newest release whose dependencies the registry serves
GIB = 1 << 30


# ------------------------------------------------------------------------------------------
# Small helpers


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_http(port, path="/", timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            conn.request("GET", path, headers={"Range": "bytes=0-0"})
            conn.getresponse().read()
            conn.close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing answers on port {port}")


def timed(cmd, **kw):
    """Wall seconds of a command, which must succeed."""
    t0 = time.monotonic()
    subprocess.run(cmd, check=True, stdout=kw.pop("stdout", subprocess.DEVNULL), **kw)
    return time.monotonic() - t0


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def si(value, unit):
    """1234567 -> '1.23M unit'."""
    for factor, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(value) >= factor:
            return f"{value / factor:.3g}{prefix}{unit}" if unit == "B/s" else \
                f"{value / factor:.3g}{prefix} {unit}"
    return f"{value:.3g} {unit}".strip()


def secs(value):
    return f"{value * 1000:.1f} ms" if value < 1 else f"{value:.2f} s"


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# ------------------------------------------------------------------------------------------
# The table


class Row:
    """One line of the table. `ratio` is ours over the reference as a speed (higher is better)
    unless `lower_is_better`; `target` is compared with it."""

    def __init__(self, workload, ours="", reference="", ratio=None, target=None,
                 lower_is_better=False, note="", why=""):
        self.workload = workload
        # Why a miss is a miss: the limit and the profile that shows it. Listed under the table.
        self.why = why
        self.ours = ours
        self.reference = reference
        self.ratio = ratio
        self.target = target
        self.lower_is_better = lower_is_better
        self.note = note

    def verdict(self):
        if self.ours.startswith("failed"):
            return "FAILED"
        if self.target is None or self.ratio is None:
            return "info" if self.ratio is not None or self.ours else "—"
        ok = self.ratio <= self.target if self.lower_is_better else self.ratio >= self.target
        return "pass" if ok else "MISS"

    def cells(self):
        ratio = "—" if self.ratio is None else f"{self.ratio:.2f}"
        if self.target is None:
            target = "—"
        else:
            target = ("≤ " if self.lower_is_better else "≥ ") + f"{self.target:g}"
        verdict = self.verdict()
        if verdict == "MISS" and self.why:
            verdict += " (why: below)"
        return [self.workload, self.ours or "—", self.reference or "—", ratio, target, verdict]


class Table:
    HEAD = ["workload", "Dirvane", "reference", "ratio", "target", "result"]

    def __init__(self):
        self.rows = []
        self.lock = threading.Lock()

    def add(self, row):
        with self.lock:
            self.rows.append(row)
        print("  " + " | ".join(row.cells()), flush=True)

    def markdown(self):
        lines = ["| " + " | ".join(self.HEAD) + " |", "|" + "---|" * len(self.HEAD)]
        for row in self.rows:
            lines.append("| " + " | ".join(c.replace("|", "\\|") for c in row.cells()) + " |")
        return "\n".join(lines + self.whys("- "))

    def whys(self, bullet):
        notes = [f"{bullet}{r.workload}: {r.why}" for r in self.rows
                 if r.why and r.verdict() == "MISS"]
        return ["", "Why the misses miss:"] + notes if notes else []

    def text(self):
        cells = [self.HEAD] + [r.cells() for r in self.rows]
        widths = [max(len(c[i]) for c in cells) for i in range(len(self.HEAD))]
        out = []
        for n, c in enumerate(cells):
            out.append("  ".join(c[i].ljust(widths[i]) for i in range(len(c))).rstrip())
            if n == 0:
                out.append("  ".join("-" * w for w in widths))
        return "\n".join(out + self.whys("  "))


# ------------------------------------------------------------------------------------------
# Servers


class Proc:
    def __init__(self, cmd, log, env=None, cwd=None):
        self.log = open(log, "ab")
        self.p = subprocess.Popen(cmd, stdout=self.log, stderr=self.log, env=env, cwd=cwd,
                                  stdin=subprocess.DEVNULL, start_new_session=True)

    @property
    def pid(self):
        return self.p.pid

    def stop(self):
        if self.p.poll() is None:
            os.killpg(self.p.pid, signal.SIGTERM)
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.p.pid, signal.SIGKILL)
                self.p.wait()
        self.log.close()


class Dirvane:
    def __init__(self, bench, root, name, extra=(), prefix=(), env=None, binary=None):
        self.bench = bench
        self.binary = binary or bench.dirvane
        self.root = root
        self.prefix = list(prefix)
        self.env = env
        self.state = os.path.join(bench.work, "state-" + name)
        os.makedirs(self.state, exist_ok=True)
        self.db = os.path.join(self.state, "bench.db")
        self.extra = list(extra)
        self.port = free_port()
        self.proc = None
        self.token = None

    def start(self):
        cmd = self.prefix + [self.binary, "-d", self.db, "--root", self.root, "--port", str(self.port),
               "--password", self.bench.password_hash, "--log", ""] + self.extra
        self.proc = Proc(cmd, os.path.join(self.state, "server.log"), cwd=self.state,
                         env=self.env)
        wait_http(self.port, "/health")
        body = json.dumps({"username": "admin", "password": "bench"}).encode()
        req = urllib.request.Request(self.url("/api/login"), data=body, method="POST")
        with urllib.request.urlopen(req, timeout=30) as r:
            self.token = r.read().decode()
        return self

    def stop(self):
        if self.proc:
            self.proc.stop()
            self.proc = None

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def auth(self):
        return {"X-Auth": self.token}

    def get(self, path, headers=None):
        req = urllib.request.Request(self.url(path), headers={**self.auth(), **(headers or {})})
        with urllib.request.urlopen(req, timeout=120) as r:
            return r.read()


class Nginx:
    def __init__(self, bench, root, name, workers="auto", autoindex=False):
        self.dir = os.path.join(bench.work, "nginx-" + name)
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        index = "autoindex on; autoindex_format json;" if autoindex else ""
        conf = f"""worker_processes {workers};
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
worker_rlimit_nofile 20000;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  client_body_temp_path {self.dir}/body;
  proxy_temp_path {self.dir}/proxy;
  fastcgi_temp_path {self.dir}/fastcgi;
  uwsgi_temp_path {self.dir}/uwsgi;
  scgi_temp_path {self.dir}/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.port} backlog=16384;
    location / {{ root {root}; {index} }}
  }}
}}
"""
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write(conf)
        self.proc = Proc(["nginx", "-p", self.dir, "-c", os.path.join(self.dir, "nginx.conf"),
                          "-g", "daemon off;"], os.path.join(self.dir, "out.log"))

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.proc.stop()


class Caddy:
    def __init__(self, bench, root, name):
        self.dir = os.path.join(bench.work, "caddy-" + name)
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        conf = os.path.join(self.dir, "Caddyfile")
        with open(conf, "w") as f:
            f.write(f"{{\n  admin off\n}}\n"
                    f"http://127.0.0.1:{self.port} {{\n  root * {root}\n  file_server browse\n}}\n")
        env = dict(os.environ, HOME=self.dir, XDG_DATA_HOME=self.dir, XDG_CONFIG_HOME=self.dir)
        self.proc = Proc(["caddy", "run", "--config", conf, "--adapter", "caddyfile"],
                         os.path.join(self.dir, "out.log"), env=env)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.proc.stop()


class CloudCommander:
    def __init__(self, bench, root, name):
        self.dir = os.path.join(bench.work, "cloudcmd-" + name)
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        env = dict(os.environ, HOME=self.dir, IP="127.0.0.1", NODE_ENV="production")
        cmd = ["node", bench.cloudcmd, "--root", root, "--port", str(self.port), "--no-open",
               "--no-auth", "--no-console", "--no-terminal", "--no-contact", "--no-config-dialog",
               "--no-show-config", "--no-name"]
        self.proc = Proc(cmd, os.path.join(self.dir, "out.log"), env=env)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}/api/v1/fs{path}"

    def stop(self):
        self.proc.stop()


# ------------------------------------------------------------------------------------------
# Load generators


def wrk(url, conns, secs, headers=None, threads=4):
    """Requests per second of a wrk run; fails on error answers or socket errors beyond a
    handful (a few connects may be refused at the very start of a 10,000-connection run)."""
    cmd = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{secs}s", "--timeout", "30s"]
    for k, v in (headers or {}).items():
        cmd += ["-H", f"{k}: {v}"]
    out = subprocess.run(cmd + [url], check=True, capture_output=True, text=True,
                         preexec_fn=raise_nofile).stdout
    m = re.search(r"Requests/sec:\s+([0-9.]+)", out)
    if not m:
        raise RuntimeError("wrk printed no rate:\n" + out)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if bad:
        raise RuntimeError(f"{url}: {bad.group(1)} error answers")
    errs = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    total = re.search(r"(\d+) requests in", out)
    if errs and total:
        n = sum(int(x) for x in errs.groups())
        if n > max(50, int(total.group(1)) // 100):
            raise RuntimeError(f"{url}: socket errors {errs.groups()}")
    return float(m.group(1))


def send_upload(port, token, target, path, results, slot):
    """POSTs the file at `path` with its bytes sent by sendfile; stores the status in
    results[slot]."""
    size = os.path.getsize(path)
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall((f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Auth: {token}\r\n"
                   f"Content-Length: {size}\r\nConnection: close\r\n\r\n").encode())
        with open(path, "rb") as f:
            s.sendfile(f)
        answer = b""
        while True:
            got = s.recv(65536)
            if not got:
                break
            answer += got
    status = answer.split(b" ", 2)
    results[slot] = int(status[1]) if len(status) > 1 and status[1].isdigit() else answer[:80]


def curl_get(url, headers=None, out="/dev/null"):
    """Bytes per second of one download, after checking that it succeeded."""
    cmd = ["curl", "-s", "-o", out, "-w", "%{http_code} %{size_download} %{speed_download}"]
    for k, v in (headers or {}).items():
        cmd += ["-H", f"{k}: {v}"]
    code, size, speed = subprocess.run(cmd + [url], check=True, capture_output=True,
                                       text=True).stdout.split()
    if code != "200":
        raise RuntimeError(f"{url}: status {code}")
    return int(size), float(speed)


def splice_get(url, headers=None):
    """Bytes per second of one download that the client moves from its socket to /dev/null by
    splice, copying nothing: curl copies every byte out of the kernel, which costs about what
    sending it by sendfile costs, so with curl a row of one download measures curl as much as
    the server."""
    parts = urllib.parse.urlsplit(url)
    target = parts.path + (f"?{parts.query}" if parts.query else "")
    head = f"GET {target} HTTP/1.1\r\nHost: {parts.hostname}\r\nConnection: close\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in (headers or {}).items()) + "\r\n"
    r, w = os.pipe()
    try:
        with socket.create_connection((parts.hostname, parts.port)) as s, \
                open(os.devnull, "wb") as null:
            fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 1 << 20)
            t0 = time.monotonic()
            s.sendall(head.encode())
            seen = b""
            while b"\r\n\r\n" not in seen:  # the head only, leaving the body in the socket
                seen = s.recv(65536, socket.MSG_PEEK)
                if not seen:
                    raise RuntimeError(f"{url}: no answer")
                if b"\r\n\r\n" not in seen:
                    time.sleep(0.001)
            answer = s.recv(seen.index(b"\r\n\r\n") + 4).decode("latin-1")
            status = answer.split(" ", 2)[1]
            if status != "200":
                raise RuntimeError(f"{url}: status {status}")
            m = re.search(r"(?im)^content-length:\s*(\d+)", answer)
            if not m:
                raise RuntimeError(f"{url}: no Content-Length")
            size = left = int(m.group(1))
            while left > 0:
                n = os.splice(s.fileno(), w, min(left, 1 << 20))
                if n == 0:
                    raise RuntimeError(f"{url}: the body ended {left} bytes early")
                left -= n
                while n > 0:
                    n -= os.splice(r, null.fileno(), n)
            return size, size / (time.monotonic() - t0)
    finally:
        os.close(r)
        os.close(w)


# ------------------------------------------------------------------------------------------
# Data sets

KINDS = [(".txt", b"line of text\n"), (".jpg", b"\xff\xd8\xff\xe0 jpeg"), (".md", b"# title\n"),
         (".mp4", b"\x00\x00\x00\x18ftypmp42"), (".vtt", b"WEBVTT\n"), (".log", b"log line\n"),
         ("", b"no extension, text"), (".bin", b"\x00\x01\x02\x03"), (".png", b"\x89PNG\r\n"),
         (".pdf", b"%PDF-1.4\n"), (".json", b'{"a": 1}\n'), (".dat", b"\x7fELF\x02\x01")]


def make_listing_dir(path, count):
    """`count` small files of mixed kinds, some of which only their first bytes tell apart."""
    os.makedirs(path, exist_ok=True)
    for i in range(count):
        ext, data = KINDS[i % len(KINDS)]
        with open(os.path.join(path, f"file-{i:05d}{ext}"), "wb") as f:
            f.write(data * (1 + i % 7))


def make_archive_tree(root, total, count, seed=20240601):
    """`count` files in 50 directories (some nested), log-normal sizes scaled to `total` bytes:
    mostly text-like (about 3:1 under deflate), one in seven random bytes named as media."""
    rng = random.Random(seed)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 11)))
             for _ in range(20000)]
    cum, acc = [], 0.0
    for i in range(len(words)):
        acc += 1.0 / (i + 1)
        cum.append(acc)
    lines, size = [], 0
    while size < 48 << 20:
        line = " ".join(rng.choices(words, cum_weights=cum, k=12)) + "\n"
        lines.append(line)
        size += len(line)
    pool = "".join(lines).encode()
    noise = os.urandom(64 << 20)
    sizes = [rng.lognormvariate(0, 1.5) for _ in range(count)]
    scale = total / sum(sizes)
    sizes = [max(1, int(s * scale)) for s in sizes]
    sizes[0] += total - sum(sizes)
    dirs = []
    for d in range(50):
        name = f"dir{d:02d}" if d < 40 else f"dir{d - 40:02d}/nested {d}"
        os.makedirs(os.path.join(root, name), exist_ok=True)
        dirs.append(name)
    for i, n in enumerate(sizes):
        d = dirs[i % len(dirs)]
        media = i % 7 == 3
        name = f"photo{i:04d}" + rng.choice([".jpg", ".png", ".mp4"]) if media else \
            f"file {i:04d}.txt"
        src = noise if media else pool
        with open(os.path.join(root, d, name), "wb") as f:
            left, pos = n, rng.randrange(len(src))
            while left > 0:
                piece = src[pos:pos + left]
                f.write(piece)
                left -= len(piece)
                pos = 0


def make_search_tree(root, entries):
    """About `entries` entries below root (a multiple of 10,000): top directories of 10
    directories of 999 files each, less one file per top directory in the very first."""
    tops = max(1, entries // 10000)
    for top in range(tops):
        for sub in range(10):
            d = os.path.join(root, "t%02d" % top, "s%d" % sub)
            os.makedirs(d, exist_ok=True)
            for f in range(999 - tops if top == 0 and sub == 0 else 999):
                open(os.path.join(d, "f%04d.txt" % f), "wb").close()
    return sum(len(dirs) + len(files) for _, dirs, files in os.walk(root))


def write_random(path, size):
    with open("/dev/urandom", "rb") as src, open(path, "wb") as out:
        left = size
        while left > 0:
            chunk = src.read(min(left, 16 << 20))
            out.write(chunk)
            left -= len(chunk)


# ------------------------------------------------------------------------------------------
# The benchmarks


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

    def median(self, fn):
        return statistics.median(fn() for _ in range(self.runs))

    def keep(self, server):
        self.stoppers.append(server)
        return server

    def stop_all(self):
        while self.stoppers:
            with contextlib.suppress(Exception):
                self.stoppers.pop().stop()

    def section(self, name, fn):
        if self.only and not any(w in name for w in self.only):
            return
        print(f"--- {name}", flush=True)
        t0 = time.monotonic()
        try:
            fn()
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

    # ---- sections

    def health(self):
        root = self.www()
        dv = self.keep(Dirvane(self, root, "health").start())
        ng = self.keep(Nginx(self, root, "health"))
        wait_http(ng.port, "/health")
        for conns, target in ((256, 0.8), (10000, 0.7)):
            ours, ref = self.pair(lambda: wrk(dv.url("/health"), conns, self.secs),
                                  lambda: wrk(ng.url("/health"), conns, self.secs))
            self.table.add(Row(f"GET /health, {conns:,} keep-alive connections",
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
        self.table.add(Row("server RSS holding 10,000 idle keep-alive connections",
                           f"{full / 1024:.0f} MB (idle {idle / 1024:.0f} MB)", "",
                           full / 1024, 200, lower_is_better=True))

    def raw4k(self):
        root = self.www()
        dv = self.keep(Dirvane(self, root, "raw").start())
        ng = self.keep(Nginx(self, root, "raw"))
        wait_http(ng.port, "/4k.bin")
        ours, ref = self.pair(lambda: wrk(dv.url("/api/raw/4k.bin"), 256, self.secs, dv.auth()),
                              lambda: wrk(ng.url("/4k.bin"), 256, self.secs))
        self.table.add(Row("authenticated 4 KiB raw download, 256 connections",
                           si(ours, "req/s"), "nginx same file " + si(ref, "req/s"),
                           ours / ref, 0.7))

    def listing(self):
        root = self.www()
        self.ensure_cloudcmd()
        dv = self.keep(Dirvane(self, root, "listing").start())
        ng = self.keep(Nginx(self, root, "listing", autoindex=True))
        cd = self.keep(Caddy(self, root, "listing"))
        cc = self.keep(CloudCommander(self, root, "listing"))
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
        ours_fn = lambda: wrk(dv.url("/api/resources/dir50/"), 256, self.secs, dv.auth())
        for name, fn, target in (
                ("nginx autoindex JSON", lambda: wrk(ng.url("/dir50/"), 256, self.secs), 0.5),
                ("Caddy browse JSON",
                 lambda: wrk(cd.url("/dir50/"), 256, self.secs, json_accept), 2),
                ("Cloud Commander", lambda: wrk(cc.url("/dir50/"), 256, self.secs), 50)):
            ours, ref = self.pair(ours_fn, fn)
            self.table.add(Row("authenticated listing of 50 files, header detection on",
                               si(ours, "req/s"), f"{name} {si(ref, 'req/s')}", ours / ref,
                               target))
        # 10,000 entries, one request at a time, against ls -l of the same directory.
        d10k = os.path.join(root, "dir10k")
        n = len(json.loads(dv.get("/api/resources/dir10k/"))["items"])
        if n != 10000:
            raise RuntimeError(f"10,000-entry listing has {n} items")
        env = dict(os.environ, LC_ALL="C")
        ours, ref = self.pair(
            lambda: timed(["curl", "-sf", "-o", "/dev/null", "-H", f"X-Auth: {dv.token}",
                           dv.url("/api/resources/dir10k/")]),
            lambda: timed(["ls", "-l", d10k], env=env))
        self.table.add(Row("listing of 10,000 entries (API, one request)", secs(ours),
                           "ls -l " + secs(ref), ours / ref, 1.2, lower_is_better=True,
                           note="time"))
        # The same in process (NewFileInfo alone), against ls -l run from the same program.
        times = google_benchmark(
            os.path.join(self.build, "bench", "dv_bench_listing"),
            "BM_NewFileInfo/read_header:1|BM_LsL", self.runs, 0.2 if self.quick else 0.5)
        ours, ref = times["BM_NewFileInfo/read_header:1"], times["BM_LsL"]
        self.table.add(Row("NewFileInfo of 10,000 entries, header detection on (in process)",
                           secs(ours), "ls -l " + secs(ref), ours / ref, 1.2,
                           lower_is_better=True))

    def baseline(self):
        """The hot request paths against another build on the same tree, turn about: what a
        change to the request path costs shows here, beside the machine's own drift."""
        if not self.baseline_bin:
            return
        root = self.www()
        dv = self.keep(Dirvane(self, root, "now").start())
        old = self.keep(Dirvane(self, root, "baseline", binary=self.baseline_bin).start())
        for workload, path in (("authenticated 4 KiB raw download, 256 connections",
                                "/api/raw/4k.bin"),
                               ("authenticated listing of 50 files, header detection on",
                                "/api/resources/dir50/")):
            ours, ref = self.pair(lambda: wrk(dv.url(path), 256, self.secs, dv.auth()),
                                  lambda: wrk(old.url(path), 256, self.secs, old.auth()))
            self.table.add(Row(workload + ", against the baseline build", si(ours, "req/s"),
                               "baseline " + si(ref, "req/s"), ours / ref, 0.9))

    def download(self):
        root = self.www()
        self.ensure_cloudcmd()
        dv = self.keep(Dirvane(self, root, "download").start())
        ng = self.keep(Nginx(self, root, "download"))
        cd = self.keep(Caddy(self, root, "download"))
        cc = self.keep(CloudCommander(self, root, "download"))
        wait_http(ng.port, "/health")
        wait_http(cd.port, "/health")
        wait_http(cc.port, "/api/v1/fs/health")

        def one(url, headers=None):
            size, speed = splice_get(url, headers)
            if size != GIB:
                raise RuntimeError(f"{url}: {size} bytes")
            return speed

        dv_one = lambda: one(dv.url("/api/raw/big.bin"), dv.auth())
        for fn in (dv_one, lambda: one(ng.url("/big.bin"))):
            fn()  # warm-up
        ours, ref = self.pair(dv_one, lambda: one(ng.url("/big.bin")))
        self.table.add(Row("1 GiB download (token; client splice)", si(ours, "B/s"),
                           "nginx sendfile " + si(ref, "B/s"), ours / ref, 1.0))
        for name, fn in (("Caddy", lambda: one(cd.url("/big.bin"))),
                         ("Cloud Commander", lambda: one(cc.url("/big.bin")))):
            ours, ref = self.pair(dv_one, fn)
            self.table.add(Row("1 GiB download (token; client splice), peer", si(ours, "B/s"),
                               f"{name} {si(ref, 'B/s')}", ours / ref))

        def many(url, headers=None, n=16):
            cmd = ["curl", "-sf", "-o", "/dev/null"]
            for k, v in (headers or {}).items():
                cmd += ["-H", f"{k}: {v}"]
            t0 = time.monotonic()
            procs = [subprocess.Popen(cmd + [url]) for _ in range(n)]
            if any(p.wait() != 0 for p in procs):
                raise RuntimeError(f"{url}: a download failed")
            return n * GIB / (time.monotonic() - t0)

        ours, ref = self.pair(lambda: many(dv.url("/api/raw/big.bin"), dv.auth()),
                              lambda: many(ng.url("/big.bin")))
        self.table.add(Row("16 downloads of 1 GiB at once (token)", si(ours, "B/s"),
                           "nginx sendfile " + si(ref, "B/s"), ours / ref, 1.0))

    def upload(self):
        root = os.path.join(self.work, "up-root")
        os.makedirs(root, exist_ok=True)
        src = os.path.join(self.work, "up-src.bin")
        write_random(src, GIB)
        dv = self.keep(Dirvane(self, root, "upload").start())

        def clean():
            for name in os.listdir(root):
                os.unlink(os.path.join(root, name))
            subprocess.run(["sync"], check=True)

        def ours(n):
            clean()
            t0 = time.monotonic()
            results = [None] * n
            threads = [threading.Thread(target=send_upload, args=(
                dv.port, dv.token, f"/api/resources/up{i}.bin?override=true", src, results, i))
                for i in range(n)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            if any(r != 200 for r in results):
                raise RuntimeError(f"an upload failed: {results}")
            elapsed = time.monotonic() - t0
            if os.path.getsize(os.path.join(root, "up0.bin")) != GIB:
                raise RuntimeError("uploaded file has the wrong size")
            return n * GIB / elapsed

        def ours_curl():
            clean()
            t0 = time.monotonic()
            subprocess.run(["curl", "-sf", "-o", "/dev/null", "-H", f"X-Auth: {dv.token}",
                            "-H", "Expect:", "-X", "POST", "-T", src,
                            dv.url("/api/resources/curl.bin?override=true")], check=True)
            return GIB / (time.monotonic() - t0)

        def dd(n):
            clean()
            t0 = time.monotonic()
            procs = [subprocess.Popen(["dd", f"if={src}", f"of={root}/dd{i}.bin", "bs=1M",
                                       "conv=fsync", "status=none"]) for i in range(n)]
            if any(p.wait() != 0 for p in procs):
                raise RuntimeError("dd failed")
            return n * GIB / (time.monotonic() - t0)

        with open(src, "rb") as f:  # the source in the page cache for both sides
            while f.read(16 << 20):
                pass
        # The client sends the file from the page cache with sendfile, as dd reads it: curl's
        # read-and-send loop is slower than the server (it reaches about 1 GB/s against nginx
        # discarding the body), so with curl the row would measure curl.
        # A round before the timed ones: in a virtual machine, memory the guest has not used
        # for a while goes back to the host, and whoever writes gigabytes into it first pays
        # for the host's faults in the page cache's zeroing of new pages (a profile shows that
        # side at a fifth of its speed, in init_pages_in_batches). Each side then reuses what
        # the other just freed.
        for n, target in ((1, 0.8), (4, 0.8)):
            ours(n)
            o, r = self.pair(lambda: ours(n), lambda: dd(n))
            what = "1 GiB upload" if n == 1 else f"{n} uploads of 1 GiB at once"
            self.table.add(Row(f"{what} (temporary file, flush, rename; client sendfile)",
                               si(o, "B/s"), f"dd conv=fsync ×{n} " + si(r, "B/s"), o / r,
                               target))
        o, r = self.pair(ours_curl, lambda: dd(1))
        self.table.add(Row("1 GiB upload, client curl -T", si(o, "B/s"),
                           "dd conv=fsync ×1 " + si(r, "B/s"), o / r))
        clean()
        os.unlink(src)

    def archives(self):
        total, count = (GIB, 5000) if not self.quick else (256 << 20, 1250)
        label = f"{total >> 20} MiB tree of {count:,} files"
        root = os.path.join(self.work, "arch-root")
        tree = os.path.join(root, "tree")
        make_archive_tree(tree, total, count)
        subprocess.run(f"find '{tree}' -type f -exec cat {{}} + >/dev/null", shell=True,
                       check=True)
        dv = self.keep(Dirvane(self, root, "archive").start())
        # Valid archives first: real tools read back what the server wrote.
        zip_file = os.path.join(self.work, "dv.zip")
        tgz_file = os.path.join(self.work, "dv.tar.gz")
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
        ours, ref = self.pair(lambda: get("targz"),
                              lambda: timed(f"tar cf - tree | pigz >/dev/null", shell=True,
                                            cwd=root))
        self.table.add(Row(f"tar.gz of a {label}", f"{secs(ours)} ({tgz_size >> 20} MiB)",
                           "tar cf - | pigz " + secs(ref), ref / ours, 1.0))
        ours, ref = self.pair(lambda: get("zip"),
                              lambda: timed("zip -r -q - tree >/dev/null", shell=True, cwd=root))
        self.table.add(Row(f"zip of the same", f"{secs(ours)} ({zip_size >> 20} MiB)",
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
            dv = self.keep(Dirvane(self, root, "archive").start())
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
        self.table.add(Row("server RSS while streaming a 2 GiB archive (growth over idle)",
                           ", ".join(f"{a} +{g:.0f} MB" for a, g in growth.items()), "idle",
                           worst, 64, lower_is_better=True))

    def thumbnails(self):
        found = sorted(p for p in
                       subprocess.run("ls /usr/share/wallpapers/*/contents/images/5120x2880.*",
                                      shell=True, capture_output=True, text=True)
                       .stdout.split() if p.endswith((".jpg", ".png")))
        jpegs = [p for p in found if p.endswith(".jpg")][:2 if self.quick else 5]
        pngs = [p for p in found if p.endswith(".png")][:2 if self.quick else 5]
        if not jpegs or not pngs:
            raise RuntimeError("no 5120x2880 wallpapers: install plasma-workspace-wallpapers")
        convert = next((c for c in ("/usr/bin/convert-im6.q16", "/usr/bin/convert")
                        if os.path.exists(c)), None)
        root = os.path.join(self.work, "photos")
        cache = os.path.join(self.work, "preview-cache")
        os.makedirs(root)
        os.makedirs(cache)
        # One core for each side, and no tool spreads its work over threads: the server and
        # the tools all resize on the same single core.
        pin = ["taskset", "-c", str(os.cpu_count() - 1)]
        env = dict(os.environ, VIPS_CONCURRENCY="1", OMP_NUM_THREADS="1",
                   MAGICK_THREAD_LIMIT="1")
        dv = self.keep(Dirvane(self, root, "thumbs", ["--cache-dir", cache], pin, env).start())
        out = os.path.join(self.work, "thumb-out")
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
        o, r = self.pair(lambda: ours(every), lambda: vips(every))
        self.table.add(Row(f"256 px thumbnail of a real photograph (5120x2880, uncached, "
                           f"one core; {len(jpegs)} JPEG, {len(pngs)} PNG)",
                           secs(o) + " each", "vipsthumbnail " + secs(r), r / o, 1.0))
        if convert:
            o, r = self.pair(lambda: ours(jpegs), lambda: im(jpegs))
            self.table.add(Row("same, the JPEG photographs (baseline and progressive)",
                               secs(o) + " each", "convert -thumbnail " + secs(r), r / o, 5.0))
            o, r = self.pair(lambda: ours(pngs), lambda: im(pngs))
            self.table.add(Row(
                "same, the PNG images", secs(o) + " each", "convert -thumbnail " + secs(r),
                r / o, 5.0,
                why="a PNG has no reduced decode, so all 14.7 million pixels are decoded first; "
                    "perf over these thumbnails puts 85% of the time in zlib's inflate (39%) "
                    "and libpng's unfiltering (46%; Debian's libpng is built without its SIMD "
                    "filter code), the very decoder convert uses, and the resampling after it "
                    "in libvips at 1%. convert spends that same decode time and then resamples "
                    "at full size, so the bound on the ratio with this decoder is about 2.5x; "
                    "5x would take a PNG decoder of our own."))
        else:
            self.table.add(Row("same, against convert -thumbnail",
                               ours="not measured: ImageMagick's convert is missing"))

        # A cached thumbnail under load, against nginx serving a file of the same size: the
        # server on every core again, with the same database and cache.
        dv.stop()
        dv = self.keep(Dirvane(self, root, "thumbs", ["--cache-dir", cache]).start())
        name = f"r1-0{os.path.splitext(every[0])[1]}"
        size = len(dv.get(f"/api/preview/thumb/{name}"))
        www = os.path.join(self.work, "thumb-www")
        os.makedirs(www)
        write_random(os.path.join(www, "thumb.jpg"), size)
        ng = self.keep(Nginx(self, www, "thumbs"))
        wait_http(ng.port, "/thumb.jpg")
        time.sleep(0.5)  # the cache entry's background store
        o, r = self.pair(lambda: wrk(dv.url(f"/api/preview/thumb/{name}"), 64, self.secs,
                                     dv.auth()),
                         lambda: wrk(ng.url("/thumb.jpg"), 64, self.secs))
        self.table.add(Row(f"cached thumbnail ({size:,} bytes), 64 connections",
                           si(o, "req/s"), "nginx same-size file " + si(r, "req/s"), o / r, 0.8))

        # 16 identical first requests must share one resize: count the files created in the
        # cache directory while they run (every store creates one, its temporary included).
        crowd_photo = os.path.join(root, "crowd" + os.path.splitext(every[0])[1])
        shutil.copy(every[0], crowd_photo)
        leaf = preview_cache_leaf(cache, os.path.realpath(crowd_photo))
        os.makedirs(leaf, exist_ok=True)
        created = count_created(leaf, lambda: crowd(
            dv, "/api/preview/thumb/" + os.path.basename(crowd_photo), 16))
        self.table.add(Row("16 concurrent first requests for one thumbnail (resizes)",
                           f"{created} cache store(s)", "", float(created), 1,
                           lower_is_better=True))

    def search(self):
        entries = 100000 if self.quick else 1000000
        root = os.path.join(self.work, "search")
        n = make_search_tree(root, entries)
        dv = self.keep(Dirvane(self, root, "search").start())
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
            o, r = self.pair(ours_fn, lambda: timed(cmd))
            self.table.add(Row(f"search over {n:,} entries ({found} matches)", secs(o),
                               f"{name} {secs(r)}", r / o, target))

    def app(self):
        """The requests whose reference is the server's own /health or a static copy."""
        root = self.www()
        fixture = os.path.join(REPO, "tests", "data", "frontend", "dist")
        dv = Dirvane(self, root, "app", ["--assets", fixture])
        dv.start()
        dv.stop()
        add_users(dv.db, 1000)
        self.keep(dv.start())
        health = lambda: wrk(dv.url("/health"), 256, self.secs)

        page = dv.get("/settings")
        www = os.path.join(self.work, "page-www")
        os.makedirs(www)
        with open(os.path.join(www, "page.html"), "wb") as f:
            f.write(page)
        ng = self.keep(Nginx(self, www, "page"))
        wait_http(ng.port, "/page.html")
        o, r = self.pair(lambda: wrk(dv.url("/settings"), 256, self.secs),
                         lambda: wrk(ng.url("/page.html"), 256, self.secs))
        self.table.add(Row(f"front-end page ({len(page):,} bytes, rendered per request)",
                           si(o, "req/s"), "nginx same bytes " + si(r, "req/s"), o / r, 0.5))

        o, r = self.pair(lambda: wrk(dv.url("/api/renew"), 256, self.secs, dv.auth()), health)
        self.table.add(Row("token renewal GET /api/renew", si(o, "req/s"),
                           "own /health " + si(r, "req/s"), o / r, 0.5))

        users = json.loads(dv.get("/api/users"))
        if len(users) != 1000 or any(u["password"] for u in users):
            raise RuntimeError(f"users list: {len(users)} users")
        gz = {"Accept-Encoding": "gzip"}
        o, r = self.pair(lambda: wrk(dv.url("/api/users"), 256, self.secs, {**dv.auth(), **gz}),
                         lambda: wrk(dv.url("/health"), 256, self.secs, gz))
        self.table.add(Row("users list, 1,000 users (gzip)", si(o, "req/s"),
                           "own /health " + si(r, "req/s"), o / r, 0.5))

        # Share links: a public download of 1 GiB, and a password link opened with its token.
        def share(body):
            req = urllib.request.Request(dv.url("/api/share/big.bin"), method="POST",
                                         data=json.dumps(body).encode(), headers=dv.auth())
            return json.load(urllib.request.urlopen(req))

        plain = share({})["hash"]
        guarded = share({"password": "open sesame"})
        ng_big = self.keep(Nginx(self, root, "share", workers=1))
        wait_http(ng_big.port, "/big.bin")
        one = lambda url: splice_get(url)[1]
        one(dv.url(f"/api/public/dl/{plain}"))
        one(ng_big.url("/big.bin"))
        o, r = self.pair(lambda: one(dv.url(f"/api/public/dl/{plain}")),
                         lambda: one(ng_big.url("/big.bin")))
        self.table.add(Row("public share download of 1 GiB (client splice)", si(o, "B/s"),
                           "nginx sendfile " + si(r, "B/s"), o / r, 0.7))
        token_url = dv.url(f"/api/public/share/{guarded['hash']}?token={guarded['token']}")
        urllib.request.urlopen(token_url).read()
        o, r = self.pair(lambda: wrk(token_url, 256, self.secs), health)
        self.table.add(Row("password share link opened with its token", si(o, "req/s"),
                           "own /health " + si(r, "req/s"), o / r, 0.5))

    def commands(self):
        """Round trips of the terminal: a command line over a websocket, the program started in
        its sandbox (bubblewrap, and setpriv to nobody when root), its end. The reference is the
        same round trip refused before anything starts, so the difference is the sandbox's."""
        sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
        from test_terminal import WsClient  # the end-to-end tests' own client
        root = os.path.join(self.work, "commands")
        os.makedirs(root, exist_ok=True)
        dv = self.keep(Dirvane(self, root, "commands").start())
        with sqlite3.connect(dv.db) as conn:
            first = json.loads(conn.execute("SELECT value FROM User ORDER BY id").fetchone()[0])
            first["perm"]["execute"] = True
            first["commands"] = ["true"]
            conn.execute("UPDATE User SET value=? WHERE id=?", (json.dumps(first), first["id"]))
        conn.close()
        cookie = {"Cookie": f"auth={dv.token}"}
        trips = 20 if self.quick else 100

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
        ours, ref = self.pair(lambda: per_trip("true", ([], None)),
                              lambda: per_trip("false", (["Command not allowed."], None)))
        self.table.add(Row("terminal command true in its sandbox, websocket round trip",
                           f"{ours * 1e3:.1f} ms",
                           f"same round trip refused before any start {ref * 1e3:.2f} ms",
                           ours * 1e3, 20, lower_is_better=True))

    def token(self):
        program = os.path.join(self.build, "bench", "dv_bench_token")
        for name, t in google_benchmark(program, ".", self.runs, 0.2).items():
            self.table.add(Row(f"token check in process ({name})", f"{t * 1e6:.2f} µs",
                               note="no reference"))


def google_benchmark(program, pattern, runs, min_time):
    """Seconds per iteration of each benchmark of `program` matching `pattern`, the median of
    `runs` repetitions."""
    out = subprocess.run([program, f"--benchmark_filter={pattern}",
                          f"--benchmark_repetitions={runs}", f"--benchmark_min_time={min_time}",
                          "--benchmark_format=json"], check=True, capture_output=True,
                         text=True).stdout
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    found = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b["run_name"].removesuffix("/real_time")
        t = b["real_time"] * scale[b["time_unit"]]
        if b.get("aggregate_name") == "median" or name not in found:
            found[name] = t
    return found


def hold_connections(port, n):
    """`n` keep-alive connections that each made one request, left open."""
    raise_nofile()
    socks = []
    req = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(req)
        socks.append(s)
    for s in socks:
        data = b""
        while b"\r\n\r\n" not in data or not data.rstrip().endswith(b"}"):
            chunk = s.recv(4096)
            if not chunk:
                raise RuntimeError("server closed a kept-alive connection")
            data += chunk
    return socks


def crowd(dv, path, n):
    barrier = threading.Barrier(n)
    errors = []

    def fetch():
        barrier.wait()
        try:
            dv.get(path)
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=fetch) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise RuntimeError(f"{len(errors)} of the crowd failed: {errors[0]}")


def count_created(directory, fn):
    """Files created in `directory` while fn runs, as inotify reports them."""
    import ctypes
    import struct
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK)
    if fd < 0 or libc.inotify_add_watch(fd, directory.encode(), 0x100) < 0:  # IN_CREATE
        raise RuntimeError("inotify is not available")
    try:
        fn()
        time.sleep(1)  # stores finish in the background
        created = 0
        with contextlib.suppress(BlockingIOError):
            while True:
                data = os.read(fd, 65536)
                off = 0
                while off < len(data):
                    _, mask, _, length = struct.unpack_from("iIII", data, off)
                    created += 1 if mask & 0x100 else 0
                    off += 16 + length
        return created
    finally:
        os.close(fd)


def preview_cache_leaf(cache, real_path, kind="thumb"):
    """The directory of the preview cache that holds the entry of `real_path`'s preview."""
    import hashlib
    key = real_path.encode().hex() + format(int(os.stat(real_path).st_mtime), "x") + \
        kind.encode().hex()
    h = hashlib.sha1(key.encode()).hexdigest()
    return os.path.join(cache, h[0], h[1:3])


def add_users(db, count):
    """Stores users 2..count beside the administrator (server stopped), sharing its hash."""
    with sqlite3.connect(db) as conn:
        first = json.loads(conn.execute("SELECT value FROM User WHERE id=1").fetchone()[0])
        perm = {k: False for k in first["perm"]}
        perm["download"] = True
        rows = []
        for uid in range(2, count + 1):
            name = "user%04d" % uid
            rows.append((uid, name, json.dumps(dict(first, id=uid, username=name,
                                                    scope="/" + name, perm=perm, commands=[],
                                                    rules=[]))))
        conn.executemany("INSERT INTO User(id, username, value) VALUES(?, ?, ?)", rows)


SECTIONS = ["health", "raw4k", "listing", "baseline", "download", "upload", "archives",
            "thumbnails", "search", "app", "commands", "token"]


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
        for name in SECTIONS:
            bench.section(name, getattr(bench, name))
    finally:
        bench.stop_all()
        shutil.rmtree(bench.work, ignore_errors=True)
    load = os.getloadavg()
    header = (f"Dirvane benchmarks, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; "
              f"{os.cpu_count()} cores, load {load[0]:.1f} at the end; "
              f"{'QUICK: one run per side' if args.quick else f'median of {bench.runs} runs per side'}"
              f", wrk -t4 -d{bench.secs}s; {time.monotonic() - started:.0f} s in all.")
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
