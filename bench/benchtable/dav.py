"""WebDAV against Apache's mod_dav serving the same tree (and rclone's WebDAV server as a second
peer): PROPFIND of a folder of 1,000 entries, a download and an upload of 1 GiB, and small GETs
signed in with Basic credentials against the same GETs with a token."""

import base64
import os
import shutil
import socket
import subprocess
import time

from .clients import splice_get, wrk
from .data import GIB, write_random
from .report import Row, si
from .servers import Dirvane, Proc, free_port, wait_http

PROPFIND_LUA = """
wrk.method = "PROPFIND"
wrk.headers["Depth"] = "1"
wrk.headers["Content-Type"] = "application/xml"
wrk.body = '<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:prop>' ..
  '<D:resourcetype/><D:getcontentlength/><D:getlastmodified/><D:getetag/>' ..
  '<D:displayname/><D:getcontenttype/></D:prop></D:propfind>'
"""

APACHE_MODULES = ["mpm_event", "authn_core", "authz_core", "authn_file", "authz_user",
                  "auth_basic", "dav", "dav_fs", "mime"]


def basic_header(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class Apache:
    """apache2 in the foreground with mod_dav on `root`, Basic credentials from a file (the
    default htpasswd hash), threads as a production event MPM has them."""

    def __init__(self, bench, root, name):
        self.dir = os.path.join(bench.work, "apache-" + name)
        os.makedirs(self.dir, exist_ok=True)
        # Its lock database is written by the workers, which run as nobody under root.
        os.chmod(self.dir, 0o777)
        self.port = free_port()
        subprocess.run(["htpasswd", "-b", "-c", os.path.join(self.dir, "users"), "admin",
                        "bench"], check=True, capture_output=True)
        mods = "\n".join(f"LoadModule {m}_module /usr/lib/apache2/modules/mod_{m}.so"
                         for m in APACHE_MODULES)
        user = "User nobody\nGroup nogroup\n" if os.geteuid() == 0 else ""
        conf = os.path.join(self.dir, "httpd.conf")
        with open(conf, "w") as f:
            f.write(f"""{mods}
ServerName localhost
Listen 127.0.0.1:{self.port}
PidFile {self.dir}/httpd.pid
ErrorLog {self.dir}/error.log
{user}TypesConfig /etc/mime.types
KeepAlive On
MaxKeepAliveRequests 0
StartServers 4
ServerLimit 16
ThreadsPerChild 64
MaxRequestWorkers 1024
EnableSendfile On
DocumentRoot {root}
DavLockDB {self.dir}/davlock
LimitRequestBody 0
<Directory {root}>
  Dav On
  AuthType Basic
  AuthName "bench"
  AuthUserFile {self.dir}/users
  Require valid-user
</Directory>
""")
        self.proc = Proc(["apache2", "-f", conf, "-DFOREGROUND"], os.path.join(self.dir, "log"))
        self.auth = {"Authorization": basic_header("admin", "bench")}

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.proc.stop()


class RcloneDav:
    def __init__(self, bench, root):
        self.port = free_port()
        self.proc = Proc(["rclone", "serve", "webdav", root, "--addr", f"127.0.0.1:{self.port}",
                          "--user", "admin", "--pass", "bench", "--config", os.devnull],
                         os.path.join(bench.work, "rclone-dav.log"))
        self.auth = {"Authorization": basic_header("admin", "bench")}

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self):
        self.proc.stop()


def wait_auth(url, headers, timeout=30.0):
    deadline = time.monotonic() + timeout
    cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PROPFIND", "-H",
           "Depth: 0"] + sum((["-H", f"{k}: {v}"] for k, v in headers.items()), [])
    while time.monotonic() < deadline:
        code = subprocess.run(cmd + [url], capture_output=True, text=True).stdout
        if code == "207":
            return
        time.sleep(0.1)
    raise RuntimeError(f"{url}: no WebDAV answer")


def put_file(url, headers, path):
    """Bytes per second of one PUT of `path`, its bytes sent by sendfile."""
    size = os.path.getsize(path)
    host, port = url.split("/")[2].split(":")
    target = "/" + url.split("/", 3)[3]
    head = f"PUT {target} HTTP/1.1\r\nHost: {host}\r\nContent-Length: {size}\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "Connection: close\r\n\r\n"
    t0 = time.monotonic()
    with socket.create_connection((host, int(port))) as s, open(path, "rb") as f:
        s.sendall(head.encode())
        s.sendfile(f)
        answer = b""
        while True:
            got = s.recv(65536)
            if not got:
                break
            answer += got
    elapsed = time.monotonic() - t0
    status = answer.split(b" ", 2)[1] if answer.count(b" ") >= 2 else b"?"
    if status not in (b"201", b"204"):
        raise RuntimeError(f"PUT {url}: {answer[:80]!r}")
    return size / elapsed


def dav(bench):
    entries = 1000
    size = GIB // 16 if bench.quick else GIB
    root = os.path.join(bench.work, "dav-root")
    folder = os.path.join(root, "dir")
    os.makedirs(folder, exist_ok=True)
    for i in range(entries):
        with open(os.path.join(folder, f"file-{i:04d}.txt"), "wb") as f:
            f.write(b"x" * (i % 100))
    write_random(os.path.join(root, "big.bin"), size)
    with open(os.path.join(root, "small.txt"), "wb") as f:
        f.write(b"s" * 512)
    src = os.path.join(bench.work, "dav-src.bin")
    shutil.copyfile(os.path.join(root, "big.bin"), src)
    if os.geteuid() == 0:
        # Apache's workers run as nobody; both servers then meet the same permissions.
        subprocess.run(["chmod", "-R", "a+rwX", root], check=True)
        os.chmod(bench.work, 0o755)

    dv = bench.keep(Dirvane(bench, root, "dav").start())
    ap = bench.keep(Apache(bench, root, "dav"))
    rc = bench.keep(RcloneDav(bench, root))
    dv_basic = {"Authorization": basic_header("admin", "bench")}
    wait_auth(dv.url("/dav/"), dv_basic)
    wait_auth(ap.url("/"), ap.auth)
    wait_auth(rc.url("/"), rc.auth)
    lua = os.path.join(bench.work, "propfind.lua")
    with open(lua, "w") as f:
        f.write(PROPFIND_LUA)

    def propfind(url, headers):
        return wrk(url, 16, bench.secs, headers=headers, script=lua)

    ours, ref = bench.pair(lambda: propfind(dv.url("/dav/dir/"), dv_basic),
                           lambda: propfind(ap.url("/dir/"), ap.auth))
    peer = propfind(rc.url("/dir/"), rc.auth)
    bench.table.add(Row(f"dav: PROPFIND depth 1 of {entries:,} entries, 16 conns (req/s)",
                        f"{ours:,.0f}", f"Apache mod_dav {ref:,.0f}", ours / ref, 1.0,
                        note=f"rclone serve webdav {peer:,.0f}"))

    def get(url, headers):
        got, speed = splice_get(url, headers)
        if got != size:
            raise RuntimeError(f"{url}: {got} bytes")
        return speed

    get(dv.url("/dav/big.bin"), dv_basic)
    get(ap.url("/big.bin"), ap.auth)
    ours, ref = bench.pair(lambda: get(dv.url("/dav/big.bin"), dv_basic),
                           lambda: get(ap.url("/big.bin"), ap.auth))
    bench.table.add(Row(f"dav: GET of {si(size, 'B')} (Basic; client splice)", si(ours, "B/s"),
                        "Apache mod_dav " + si(ref, "B/s"), ours / ref, 1.0))

    def put(url, headers):
        speed = put_file(url, headers, src)
        subprocess.run(["sync"], check=True)
        return speed

    ours, ref = bench.pair(lambda: put(dv.url("/dav/up.bin"), dv_basic),
                           lambda: put(ap.url("/up.bin"), ap.auth))
    bench.table.add(Row(f"dav: PUT of {si(size, 'B')} over a file (Basic)", si(ours, "B/s"),
                        "Apache mod_dav " + si(ref, "B/s"), ours / ref, 0.8,
                        note="ours keeps the replaced content as a version"))

    basic, token = bench.pair(
        lambda: wrk(dv.url("/dav/small.txt"), 64, bench.secs, headers=dv_basic),
        lambda: wrk(dv.url("/dav/small.txt"), 64, bench.secs, headers=dv.auth()))
    bench.table.add(Row("dav: GET of 512 B, Basic against token, 64 conns (req/s)",
                        f"{basic:,.0f}", f"token {token:,.0f}", basic / token, 0.8))
