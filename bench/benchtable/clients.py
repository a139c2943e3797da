"""The clients that load the servers and what measures them: wrk, curl, raw sockets with
sendfile and splice, held connections, concurrent crowds, Google Benchmark programs, and the
readings of a process's memory and of the files a directory gains."""

import contextlib
import ctypes
import fcntl
import json
import os
import re
import resource
import socket
import struct
import subprocess
import threading
import time
import urllib.parse


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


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


def wrk(url, conns, secs, headers=None, threads=4, script=None):
    """Requests per second of a wrk run; fails on error answers or socket errors beyond a
    handful (a few connects may be refused at the very start of a 10,000-connection run)."""
    cmd = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{secs}s", "--timeout", "30s"]
    for k, v in (headers or {}).items():
        cmd += ["-H", f"{k}: {v}"]
    if script:
        cmd += ["-s", script]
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
