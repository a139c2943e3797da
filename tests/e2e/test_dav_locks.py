"""WebDAV locks against the real server: the litmus "locks" suite, a KeePass-style save of a
database the client holds locked (directly and through nginx ending TLS in front of the
server), a bare-token UNLOCK as the npm "webdav" client sends it, and locks across a restart.
The whole file is skipped while the server has no WebDAV tree (OPTIONS /dav/ answers 404)."""

import base64
import http.client
import json
import os
import re
import shutil
import signal
import sqlite3
import ssl
import subprocess
import unittest

from harness import DirvaneTestCase, free_port, poll

PERMS = ("admin", "execute", "create", "rename", "modify", "delete", "share", "download")
LOCK_BODY = (b'<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:">'
             b"<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
             b"<D:owner>e2e</D:owner></D:lockinfo>")


def basic(name, password):
    return "Basic " + base64.b64encode(f"{name}:{password}".encode()).decode()


class DavLocksTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        os.mkdir(self.root)
        self.db = self.path("dirvane.db")
        self.args = ["--password", self.hash_password("admin-pw"), "--root", self.root]
        self.start(*self.args).stop()
        # bob may create and modify; reader may only read.
        with sqlite3.connect(self.db) as conn:
            first = json.loads(conn.execute(
                "SELECT value FROM User WHERE username = 'admin'").fetchone()[0])
            for uid, name, perms in ((2, "bob", {"create", "modify", "rename", "delete",
                                                 "download"}),
                                     (3, "reader", {"download"})):
                # Rights the record has beyond these (WebDAV's own) stay as the first user's.
                record = dict(first, id=uid, username=name,
                              password=self.hash_password(name + "-pw"),
                              perm=dict(first["perm"], **{k: k in perms for k in PERMS}))
                conn.execute("INSERT INTO User(id, username, value) VALUES(?, ?, ?)",
                             (uid, name, json.dumps(record)))
        conn.close()
        self.server = self.start(*self.args)
        status, _, _ = self.dav("OPTIONS", "/dav/")
        if status == 404:
            self.skipTest("the server has no WebDAV tree yet (OPTIONS /dav/ answers 404)")

    def dav(self, method, path, body=None, headers=None, user="admin", conn=None):
        """(status, headers, body) of one request on its own connection (`conn`, when given,
        is a fresh one, which is closed)."""
        headers = dict(headers or {})
        headers.setdefault("Authorization", basic(user, user + "-pw"))
        conn = conn or self.server.connection()
        try:
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def write(self, rel, data):
        with open(os.path.join(self.root, rel), "wb") as f:
            f.write(data)

    def read(self, rel):
        with open(os.path.join(self.root, rel), "rb") as f:
            return f.read()

    def lock(self, path, user="admin", conn=None):
        status, headers, body = self.dav("LOCK", path, LOCK_BODY,
                                         {"Timeout": "Second-600", "Depth": "0"}, user, conn)
        self.assertIn(status, (200, 201), body)
        token = headers["lock-token"].strip()
        self.assertRegex(token, r"^<opaquelocktoken:[0-9a-f-]{36}>$")
        return token

    def test_litmus_locks(self):
        if shutil.which("litmus") is None:
            self.skipTest("litmus is not installed")
        env = dict(self.env, TESTS="locks")
        url = f"http://{self.server.host}:{self.server.port}/dav/"
        run = subprocess.run(["litmus", url, "admin", "admin-pw"], cwd=self.dir, env=env,
                             capture_output=True, text=True, timeout=300)
        out = run.stdout + run.stderr
        summary = re.search(r"summary for `locks': of (\d+) tests run: (\d+) passed, (\d+) failed",
                            out)
        self.assertIsNotNone(summary, out)
        self.assertEqual(summary.group(3), "0", out)
        self.assertGreater(int(summary.group(1)), 30, out)
        self.assertNotIn("FAIL", out)
        # Not even the answers litmus accepts with a remark (201 for an unmapped URL, 423 for a
        # corrupted token, 412 for a failed condition).
        self.assertNotIn("WARNING", out)
        self.assertEqual(run.returncode, 0, out)

    def keepass_save(self, conn_factory, host):
        """Saves /dav/vault.kdbx as KeePass does: lock it, write a temporary file beside it, move
        that over the database with the lock's token, unlock. Another user meanwhile is held
        off."""
        self.write("vault.kdbx", b"old database")
        token = self.lock("/dav/vault.kdbx", user="bob", conn=conn_factory())
        status, _, body = self.dav("PUT", "/dav/vault.kdbx.tmp", b"new database", user="bob",
                                   conn=conn_factory())
        self.assertIn(status, (201, 204), body)
        # The other user, without the token, may not replace the locked database.
        status, _, _ = self.dav("MOVE", "/dav/vault.kdbx.tmp", headers={
            "Destination": f"{host}/dav/vault.kdbx", "Overwrite": "T"}, user="admin",
            conn=conn_factory())
        self.assertEqual(status, 423)
        self.assertEqual(self.read("vault.kdbx"), b"old database")
        status, _, body = self.dav("MOVE", "/dav/vault.kdbx.tmp", headers={
            "Destination": f"{host}/dav/vault.kdbx", "Overwrite": "T",
            "If": f"<{host}/dav/vault.kdbx> ({token})"}, user="bob", conn=conn_factory())
        self.assertIn(status, (201, 204), body)
        self.assertEqual(self.read("vault.kdbx"), b"new database")
        self.assertFalse(os.path.exists(os.path.join(self.root, "vault.kdbx.tmp")))
        status, _, body = self.dav("UNLOCK", "/dav/vault.kdbx", headers={"Lock-Token": token},
                                   user="bob", conn=conn_factory())
        self.assertEqual(status, 204, body)
        status, _, _ = self.dav("PUT", "/dav/vault.kdbx", b"by admin", conn=conn_factory())
        self.assertIn(status, (201, 204))

    def test_keepass_save_over_a_locked_database(self):
        self.keepass_save(self.server.connection,
                          f"http://{self.server.host}:{self.server.port}")

    def test_keepass_save_through_nginx_ending_tls(self):
        nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                          else None)
        if nginx is None:
            self.skipTest("nginx is not installed")
        tls = self.path("tls")
        os.mkdir(tls)
        key, cert = os.path.join(tls, "key.pem"), os.path.join(tls, "cert.pem")
        made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                               "-keyout", key, "-out", cert, "-days", "1", "-subj",
                               "/CN=127.0.0.1"], capture_output=True, text=True, timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        port = free_port()
        conf = os.path.join(tls, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
daemon off;
master_process off;
pid {tls}/nginx.pid;
error_log {tls}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {tls}/body;
  proxy_temp_path {tls}/proxy;
  fastcgi_temp_path {tls}/fastcgi;
  uwsgi_temp_path {tls}/uwsgi;
  scgi_temp_path {tls}/scgi;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    client_max_body_size 0;
    location / {{
      proxy_pass http://{self.server.host}:{self.server.port};
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-Proto https;
      proxy_request_buffering off;
    }}
  }}
}}
""")
        proc = subprocess.Popen([nginx, "-p", tls, "-c", conf], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proc.send_signal(signal.SIGKILL), proc.wait()))
        context = ssl.create_default_context(cafile=cert)
        context.check_hostname = False

        def connect():
            return http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=context)

        def ready():
            conn = connect()
            try:
                conn.request("OPTIONS", "/dav/", headers={"Authorization": basic("admin",
                                                                                 "admin-pw")})
                return conn.getresponse().status != 502
            except OSError:
                return proc.poll() is not None
            finally:
                conn.close()
        poll(ready, timeout=30)
        self.assertIsNone(proc.poll(), "nginx ended")
        self.keepass_save(connect, f"https://127.0.0.1:{port}")

    def test_unlock_with_a_bare_token(self):
        self.write("notes.txt", b"x")
        token = self.lock("/dav/notes.txt")
        bare = token.strip("<>")
        # What the npm "webdav" client sends: the token without its angle brackets.
        conn = http.client.HTTPConnection(self.server.host, self.server.port, timeout=10)
        conn.request("UNLOCK", "/dav/notes.txt",
                     headers={"Lock-Token": bare, "Authorization": basic("admin", "admin-pw")})
        resp = conn.getresponse()
        resp.read()
        conn.close()
        self.assertEqual(resp.status, 204)
        # Gone: a second unlock names no lock on the resource.
        status, _, body = self.dav("UNLOCK", "/dav/notes.txt", headers={"Lock-Token": token})
        self.assertEqual(status, 409)
        self.assertIn(b"lock-token-matches-request-uri", body)

    def test_locks_outlive_a_restart_and_need_the_rights(self):
        self.write("kept.txt", b"x")
        token = self.lock("/dav/kept.txt", user="bob")
        self.server = self.restart(self.server)
        status, _, body = self.dav("PUT", "/dav/kept.txt", b"admin", user="admin")
        self.assertEqual(status, 423)
        self.assertIn(b"lock-token-submitted", body)
        status, _, _ = self.dav("PUT", "/dav/kept.txt", b"bob", {"If": f"({token})"}, user="bob")
        self.assertIn(status, (201, 204))
        self.assertEqual(self.read("kept.txt"), b"bob")
        # A user without the create and modify rights locks nothing.
        self.write("other.txt", b"x")
        status, _, _ = self.dav("LOCK", "/dav/other.txt", LOCK_BODY, user="reader")
        self.assertEqual(status, 403)
        status, _, _ = self.dav("LOCK", "/dav/new.txt", LOCK_BODY, user="reader")
        self.assertEqual(status, 403)
        self.assertFalse(os.path.exists(os.path.join(self.root, "new.txt")))


if __name__ == "__main__":
    unittest.main()
