"""Starts the real dirvane executable in a scratch directory and talks to it over loopback."""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("DIRVANE_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "dirvane")
LISTENING_BYTES = re.compile(rb"Listening on (\S+)")
LISTENING = re.compile(r"Listening on (\S+)")


def poll(condition, timeout=300):
    """Asks `condition` until it gives something true, and gives that; fails the test when
    `timeout` seconds go by first (a bound against hanging, not a measure of speed)."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(0.02)


def tree(top):
    """Everything below `top`: each file's relative path with its bytes, each folder's with a
    trailing "/" and None."""
    found = {}
    for dirpath, dirs, files in os.walk(top):
        for name in files:
            full = os.path.join(dirpath, name)
            with open(full, "rb") as f:
                found[os.path.relpath(full, top)] = f.read()
        for name in dirs:
            found[os.path.relpath(os.path.join(dirpath, name), top) + "/"] = None
    return found


def free_port():
    """A port that was free a moment ago (for tests that must name a port up front)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Client:
    """Requests to a server at self.host and self.port."""

    timeout = 10

    def connection(self):
        return http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)

    def request(self, method, path, body=None, headers=None):
        """(status, headers as a dict with lower-case names, body bytes) of one request."""
        conn = self.connection()
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()


class Server(Client):
    """One running server process; its log (stdout and stderr) is collected line by line."""

    def __init__(self, workdir, args, env=None, timeout=15):
        self.args, self.env = list(args), env
        self.lines = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(
            [BIN] + list(args), cwd=workdir, env=env, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        line = self.wait_for(LISTENING, timeout)
        if line is None:
            self.stop()
            raise AssertionError("server did not start:\n" + self.log())
        self.address = LISTENING.search(line).group(1)
        host, _, port = self.address.rpartition(":")
        self.host, self.port = host, int(port) if port.isdigit() else 0

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, pattern, timeout=10):
        """The first log line matching `pattern`, waiting up to `timeout` seconds."""
        if isinstance(pattern, str):
            pattern = re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if pattern.search(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    return None
                self._cond.wait(min(left, 0.2))

    def log(self):
        with self._cond:
            return "\n".join(self.lines)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)
        if not self._reader.is_alive():
            self.proc.stdout.close()
        return self.proc.returncode


class LogFileServer(Client):
    """A server whose log goes to a file; it is ready once that file says where it listens."""

    timeout = 30

    def __init__(self, workdir, args, env, log_path, timeout=15):
        self.log_path = log_path
        self.proc = subprocess.Popen([BIN] + list(args), cwd=workdir, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while True:
            found = LISTENING_BYTES.search(self.log_bytes())
            if found:
                break
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop(signal.SIGKILL)
                raise AssertionError("server did not start:\n" + self.log())
            time.sleep(0.02)
        host, _, port = found.group(1).decode().rpartition(":")
        self.host, self.port = host, int(port)

    def log_bytes(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def log(self):
        return self.log_bytes().decode("utf-8", "replace")

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class DirvaneTestCase(unittest.TestCase):
    """A scratch working directory per test, a clean environment and helpers to run commands."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dirvane-e2e-")
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("DV_")}
        self.env["HOME"] = self.home
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop(signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def start(self, *args, env=None, port="0"):
        """Starts a server on an ephemeral port unless the arguments say otherwise."""
        args = list(args)
        if port is not None and not any(a in ("-p", "--port", "--socket") or
                                        a.startswith(("--port=", "--socket="))
                                        for a in args):
            args += ["--port", port]
        server = Server(self.dir, args, env=env or self.env)
        self.servers.append(server)
        return server

    def restart(self, server):
        """Stops `server` and starts it again with the same arguments (a new ephemeral port)."""
        server.stop()
        self.servers.remove(server)
        again = Server(self.dir, server.args, env=server.env)
        self.servers.append(again)
        return again

    def edit_settings(self, server, edit, db="dirvane.db"):
        """Applies `edit` to the stored settings record (a dict) with the server stopped, since a
        running server keeps the settings it read, and gives the restarted server."""
        server.stop()
        with sqlite3.connect(self.path(db)) as conn:
            row = conn.execute("SELECT value FROM config WHERE key='settings'").fetchone()
            settings = json.loads(row[0])
            edit(settings)
            conn.execute("UPDATE config SET value=? WHERE key='settings'", (json.dumps(settings),))
        conn.close()
        return self.restart(server)

    PERMS = ("admin", "execute", "create", "rename", "modify", "delete", "share", "download")

    def add_user(self, uid, name, password_hash, perm=(), rules=(), scope=".", db="dirvane.db",
                 **fields):
        """Stores a user record beside the first one: `perm` names the permissions it has,
        `rules` are its rule records. Users are read per request, so a running server sees it."""
        with sqlite3.connect(self.path(db)) as conn:
            first = json.loads(conn.execute("SELECT value FROM User ORDER BY id").fetchone()[0])
            record = dict(first, id=uid, username=name, password=password_hash, scope=scope,
                          perm={k: k in perm for k in self.PERMS}, rules=list(rules), **fields)
            conn.execute("INSERT INTO User(id, username, value) VALUES(?, ?, ?)",
                         (uid, name, json.dumps(record)))
        conn.close()

    def run_cmd(self, *args, env=None, timeout=30):
        return subprocess.run([BIN] + list(args), cwd=self.dir, env=env or self.env,
                              capture_output=True, text=True, timeout=timeout)

    def hash_password(self, password):
        out = self.run_cmd("hash", password)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.strip()


class ServedRootCase(DirvaneTestCase):
    """A server on a fresh tree `self.root`, its administrator and every account a test adds
    with the password "secret" (whose hash is `self.hash`)."""

    PASSWORD = "secret"

    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        os.mkdir(self.root)
        self.hash = self.hash_password(self.PASSWORD)
        self.server = self.start("--password", self.hash, "--root", self.root)

    def login(self, name, server=None):
        status, _, body = (server or self.server).request(
            "POST", "/api/login", body=json.dumps({"username": name, "password": self.PASSWORD}))
        self.assertEqual(status, 200, body)
        return body.decode()

    def write(self, rel, data=b"x"):
        """Writes the file `rel` below the root, making its folders; gives its full path."""
        full = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        return full
