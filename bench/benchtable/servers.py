"""The servers a row measures, each on a free loopback port with its own state below the run's
directory: Dirvane (this build or the baseline), nginx, Caddy and Cloud Commander. Each runs in
a process group of its own, ended as one by stop()."""

import http.client
import json
import os
import signal
import socket
import subprocess
import time
import urllib.request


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
        cmd = self.prefix + [self.binary, "-d", self.db, "--root", self.root,
                             "--port", str(self.port), "--password", self.bench.password_hash,
                             "--log", ""] + self.extra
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
