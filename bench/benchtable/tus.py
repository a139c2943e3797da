"""Resumable uploads: a large file in chunks of the front-end's size against one request with
the whole file, and many such uploads at once against as many single requests, in the same run.
Both clients send with sendfile, so the difference is the server's."""

import base64
import http.client
import os
import shutil
import socket
import threading
import time

from .clients import send_upload
from .data import GIB, write_random
from .report import Row, si
from .servers import Dirvane

CHUNK = 50 << 20  # the front-end's default chunk


def read_answer(s):
    r = http.client.HTTPResponse(s)
    r.begin()
    r.read()
    return r.status, r


def send_all(s, f, offset, n):
    while n > 0:
        sent = os.sendfile(s.fileno(), f.fileno(), offset, n)
        if sent == 0:
            raise RuntimeError("sendfile sent nothing")
        offset += sent
        n -= sent


def tus_upload(port, token, name, path, results, slot, chunk=CHUNK):
    """Creates an upload of the file at `path`, then sends it in `chunk`s over one kept-alive
    connection; stores the last status in results[slot]."""
    size = os.path.getsize(path)
    meta = "filename %s,override %s" % (base64.b64encode(name.encode()).decode(),
                                         base64.b64encode(b"true").decode())
    with socket.create_connection(("127.0.0.1", port)) as s, open(path, "rb") as f:
        s.sendall((f"POST /api/tus/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Auth: {token}\r\n"
                   f"Tus-Resumable: 1.0.0\r\nUpload-Length: {size}\r\nUpload-Metadata: {meta}\r\n"
                   f"Content-Length: 0\r\n\r\n").encode())
        status, r = read_answer(s)
        if status != 201:
            results[slot] = status
            return
        url = r.getheader("Location")
        offset = 0
        while offset < size:
            n = min(chunk, size - offset)
            s.sendall((f"PATCH {url} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Auth: {token}\r\n"
                       f"Tus-Resumable: 1.0.0\r\nUpload-Offset: {offset}\r\n"
                       f"Content-Type: application/offset+octet-stream\r\n"
                       f"Content-Length: {n}\r\n\r\n").encode())
            send_all(s, f, offset, n)
            status, _ = read_answer(s)
            if status != 204:
                results[slot] = status
                return
            offset += n
        results[slot] = 200


def tus(bench):
    root = os.path.join(bench.work, "tus-root")
    os.makedirs(root, exist_ok=True)
    src = os.path.join(bench.www(), "big.bin")
    size = GIB // 8 if bench.quick else GIB
    if size != GIB:
        src = os.path.join(bench.work, "tus-src.bin")
        write_random(src, size)
    small = os.path.join(bench.work, "tus-small.bin")
    small_size = (16 if bench.quick else 64) << 20
    write_random(small, small_size)
    dv = bench.keep(Dirvane(bench, root, "tus").start())

    def clean():
        for name in os.listdir(root):
            p = os.path.join(root, name)
            if os.path.isdir(p) and not name.startswith(".dirvane"):
                shutil.rmtree(p)
            elif os.path.isfile(p):
                os.remove(p)

    def run(n, path, fn, expect):
        clean()
        results = [None] * n
        threads = [threading.Thread(target=fn, args=(i, path, results)) for i in range(n)]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - t0
        if any(r != 200 for r in results):
            raise RuntimeError(f"an upload failed: {results}")
        for i in range(n):
            if os.path.getsize(os.path.join(root, f"{expect}{i}.bin")) != os.path.getsize(path):
                raise RuntimeError("uploaded file has the wrong size")
        return n * os.path.getsize(path) / elapsed

    def by_tus(i, path, results):
        tus_upload(dv.port, dv.token, f"t{i}.bin", path, results, i)

    def by_post(i, path, results):
        send_upload(dv.port, dv.token, f"/api/resources/p{i}.bin?override=true", path, results, i)

    ours, ref = bench.pair(lambda: run(1, src, by_tus, "t"), lambda: run(1, src, by_post, "p"))
    bench.table.add(Row(f"tus upload of {si(size, 'B')} in 50 MB chunks", si(ours, "B/s"),
                        "one POST " + si(ref, "B/s"), ours / ref, 0.8,
                        why="each chunk is a request of its own, fsync'ed before its offset is "
                            "committed, and the file is renamed into place at the end"))
    ours, ref = bench.pair(lambda: run(16, small, by_tus, "t"),
                           lambda: run(16, small, by_post, "p"))
    bench.table.add(Row(f"16 tus uploads of {si(small_size, 'B')} at once", si(ours, "B/s"),
                        "16 POSTs " + si(ref, "B/s"), ours / ref, 0.8,
                        why="every chunk's fsync and commit, sixteen times over"))
    clean()
