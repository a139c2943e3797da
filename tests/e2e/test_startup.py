"""Start-up: quick setup, configuration precedence, listeners, fatal paths and shutdown."""

import crypt
import http.client
import json
import os
import re
import signal
import socket
import sqlite3
import stat
import subprocess
import time
import unittest

from harness import BIN, DirvaneTestCase, free_port

LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def stored(db_path, key):
    with sqlite3.connect(db_path) as conn:
        row = conn.execute("SELECT value FROM config WHERE key = ?", (key,)).fetchone()
    return None if row is None else json.loads(row[0])


class QuickSetupTest(DirvaneTestCase):
    def test_new_database_is_set_up_and_served(self):
        pw = self.hash_password("secret")
        server = self.start("--password", pw)
        status, headers, body = server.request("GET", "/health")
        self.assertEqual(status, 200)
        self.assertEqual(body, b'{"status":"OK"}')
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertTrue(headers["content-security-policy"].startswith(
            "default-src 'self'; script-src 'self';"), headers["content-security-policy"])
        self.assertNotIn("cache-control", headers)
        self.assertEqual(server.address, "127.0.0.1:%d" % server.port)
        self.assertTrue(LOG_PREFIX.match(server.lines[0]), server.lines[0])
        self.assertIn("No config file used", server.lines[0])
        server.stop()

        db = self.path("dirvane.db")
        self.assertEqual(stat.S_IMODE(os.stat(db).st_mode), 0o600)
        settings = stored(db, "settings")
        self.assertEqual(settings["authMethod"], "json")
        self.assertEqual(settings["defaults"]["viewMode"], "mosaic")
        self.assertEqual(len(settings["commands"]), 10)
        self.assertEqual(stored(db, "auther"), {"recaptcha": None})
        self.assertEqual(stored(db, "version"), 2)
        self.assertEqual(stored(db, "server")["port"], "0")
        with sqlite3.connect(db) as conn:
            (value,) = conn.execute("SELECT value FROM User WHERE id = 1").fetchone()
        admin = json.loads(value)
        self.assertEqual(admin["username"], "admin")
        self.assertEqual(admin["password"], pw)
        self.assertTrue(admin["perm"]["admin"])
        self.assertTrue(admin["perm"]["download"])

    def test_noauth_switch_stores_the_noauth_method(self):
        self.start("--noauth", "--password", self.hash_password("x")).stop()
        self.assertEqual(stored(self.path("dirvane.db"), "auther"), {})
        self.assertEqual(stored(self.path("dirvane.db"), "settings")["authMethod"], "noauth")

    def test_zero_size_database_counts_as_new(self):
        open(self.path("dirvane.db"), "w").close()
        out = self.run_cmd("version")  # any command that needs no database still runs
        self.assertEqual(out.returncode, 0)
        self.start("--password", self.hash_password("x")).stop()
        self.assertIsNotNone(stored(self.path("dirvane.db"), "settings"))

    def test_without_password_stores_settings_then_stops_and_next_start_serves(self):
        out = self.run_cmd("--port", "0")
        self.assertEqual(out.returncode, 1)
        self.assertIn("username and password cannot be empty during quick setup", out.stdout + out.stderr)
        db = self.path("dirvane.db")
        self.assertIsNotNone(stored(db, "settings"))
        self.assertIsNotNone(stored(db, "server"))
        server = self.start()
        self.assertEqual(server.request("GET", "/health")[0], 200)
        self.assertNotIn("quick setup", server.log())

    def test_database_in_missing_directory_is_created(self):
        self.start("-d", self.path("a", "b", "my.db"), "--password", self.hash_password("x")).stop()
        self.assertEqual(stat.S_IMODE(os.stat(self.path("a", "b")).st_mode), 0o700)
        self.assertTrue(os.path.getsize(self.path("a", "b", "my.db")) > 0)


class PrecedenceTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        self.stored_port = free_port()
        self.start("--port", str(self.stored_port), "--password", self.hash_password("x")).stop()

    def test_environment_beats_database_and_flag_beats_environment(self):
        self.assertEqual(self.start(port=None).port, self.stored_port)
        self.servers.pop().stop()
        env_port = free_port()
        env = dict(self.env, DV_PORT=str(env_port))
        self.assertEqual(self.start(env=env, port=None).port, env_port)
        self.servers.pop().stop()
        flag_port = free_port()
        self.assertEqual(self.start("--port", str(flag_port), env=env).port, flag_port)

    def test_empty_environment_variable_counts_as_unset(self):
        env = dict(self.env, DV_PORT="")
        self.assertEqual(self.start(env=env, port=None).port, self.stored_port)

    def test_config_file_json_wins_over_yaml_and_cwd_over_home(self):
        json_port, yaml_port, home_port = free_port(), free_port(), free_port()
        with open(self.path(".dirvane.json"), "w") as f:
            json.dump({"PORT": json_port}, f)
        with open(self.path(".dirvane.yaml"), "w") as f:
            f.write("port: %d\n" % yaml_port)
        with open(os.path.join(self.home, ".dirvane.toml"), "w") as f:
            f.write("port = %d\n" % home_port)
        server = self.start(port=None)
        self.assertEqual(server.port, json_port)
        self.assertIn("Using config file: " + self.path(".dirvane.json"), server.lines[0])
        server.stop()
        os.remove(self.path(".dirvane.json"))
        os.remove(self.path(".dirvane.yaml"))
        self.assertEqual(self.start(port=None).port, home_port)

    def test_explicit_config_file_and_environment_order(self):
        file_port, env_port = free_port(), free_port()
        cfg = self.path("conf.ini")
        with open(cfg, "w") as f:
            f.write("port = %d\n" % file_port)
        self.assertEqual(self.start("-c", cfg, port=None).port, file_port)
        self.servers.pop().stop()
        env = dict(self.env, DV_PORT=str(env_port))
        self.assertEqual(self.start("-c", cfg, env=env, port=None).port, env_port)

    def test_stored_socket_is_dropped_when_a_port_is_given(self):
        sock = self.path("s.sock")
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            server = json.loads(conn.execute("SELECT value FROM config WHERE key='server'").fetchone()[0])
            server["socket"] = sock
            conn.execute("UPDATE config SET value=? WHERE key='server'", (json.dumps(server),))
        listening = self.start(port=None)
        self.assertEqual(listening.address, sock)
        listening.stop()
        port = free_port()
        self.assertEqual(self.start("--port", str(port)).port, port)


class ListenerTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        self.pw = self.hash_password("x")

    def test_unix_socket_with_permissions_and_removal_on_shutdown(self):
        sock = self.path("dv.sock")
        server = self.start("--password", self.pw, "--socket", sock, "--socket-perm", "384")
        self.assertEqual(server.address, sock)
        self.assertEqual(stat.S_IMODE(os.stat(sock).st_mode), 0o600)
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(sock)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(4096):
                data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.1 200"), data)
        self.assertTrue(data.endswith(b'{"status":"OK"}'), data)

        # A body of declared length larger than any buffer arrives whole over the socket too.
        def exchange(head, body=b""):
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(sock)
                s.sendall(head.encode() + body)
                data = b""
                while chunk := s.recv(65536):
                    data += chunk
            return data.split(b"\r\n\r\n", 1)

        login = b'{"username":"admin","password":"x"}'
        head, token = exchange("POST /api/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                               f"Content-Length: {len(login)}\r\n\r\n", login)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        payload = os.urandom(3 << 20)
        head, _ = exchange("POST /api/resources/up.bin HTTP/1.1\r\nHost: x\r\n"
                           f"X-Auth: {token.decode()}\r\nConnection: close\r\n"
                           f"Content-Length: {len(payload)}\r\n\r\n", payload)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        with open(self.path("up.bin"), "rb") as f:
            self.assertTrue(f.read() == payload)

        self.assertEqual(server.stop(), 0)
        self.assertIn("Caught signal terminated: shutting down.", server.log())
        self.assertFalse(os.path.exists(sock))

    def test_socket_with_port_is_fatal(self):
        out = self.run_cmd("--password", self.pw, "--socket", self.path("x.sock"), "--port", "8081")
        self.assertEqual(out.returncode, 1)
        self.assertIn("--socket flag cannot be used with --address, --port, --key nor --cert",
                      out.stdout + out.stderr)
        self.assertFalse(os.path.exists(self.path("x.sock")))

    def test_tls_and_key_without_cert(self):
        key, cert = self.path("key.pem"), self.path("cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"],
                       check=True, capture_output=True)
        server = self.start("--password", self.pw, "--cert", cert, "--key", key)
        out = subprocess.run(["curl", "-sk", "--tlsv1.2", "--tls-max", "1.1", "https://%s/health" % server.address],
                             capture_output=True)
        self.assertNotEqual(out.returncode, 0, "TLS 1.1 must be refused")
        out = subprocess.run(["curl", "-sk", "https://%s/health" % server.address],
                             capture_output=True, text=True)
        self.assertEqual(out.stdout, '{"status":"OK"}')
        server.stop()
        # In a new database, a key without a certificate means plain HTTP.
        plain = self.start("-d", self.path("plain.db"), "--password", self.pw, "--key", key)
        self.assertEqual(plain.request("GET", "/health")[0], 200)

    def test_sigint_ends_with_status_zero(self):
        server = self.start("--password", self.pw)
        self.assertEqual(server.stop(signal.SIGINT), 0)
        self.assertIn("Caught signal interrupt: shutting down.", server.log())

    def test_log_file_destination(self):
        log = self.path("logs", "dv.log")
        port = free_port()
        proc = subprocess.Popen([BIN, "--password", self.pw, "--port", str(port), "--log", log],
                                cwd=self.dir, env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        try:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                if os.path.exists(log) and "Listening on" in open(log).read():
                    break
                time.sleep(0.05)
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request("GET", "/nothing-here")
            self.assertEqual(conn.getresponse().status, 404)
            conn.close()
        finally:
            proc.terminate()
            out, _ = proc.communicate(10)
        with open(log) as f:
            text = f.read()
        self.assertIn("Listening on 127.0.0.1:%d" % port, text)
        self.assertIn("/nothing-here: 404 127.0.0.1 <nil>", text)
        # Only the lines before the destination was chosen went to the terminal.
        self.assertNotIn("Listening on", out)


class FatalPathTest(DirvaneTestCase):
    """Bad input ends with one log line and status 1, never a crash or a half-written database."""

    def assertFatal(self, out, message):
        self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
        self.assertIn(message, out.stdout + out.stderr)

    def test_unknown_flag(self):
        self.assertFatal(self.run_cmd("--no-such-flag"), "no-such-flag")
        self.assertFalse(os.path.exists(self.path("dirvane.db")))

    def test_unknown_sub_command(self):
        self.assertFatal(self.run_cmd("bogus"), "bogus")

    def test_broken_config_file(self):
        with open(self.path(".dirvane.json"), "w") as f:
            f.write('{"port": ')
        self.assertFatal(self.run_cmd("--port", "0"), ".dirvane.json")
        self.assertFalse(os.path.exists(self.path("dirvane.db")))

    def test_database_that_is_not_a_database(self):
        garbage = b"this is not a database file, just some bytes\n" * 200
        with open(self.path("dirvane.db"), "wb") as f:
            f.write(garbage)
        self.assertFatal(self.run_cmd("--port", "0"), "not a database")
        with open(self.path("dirvane.db"), "rb") as f:
            self.assertEqual(f.read(), garbage)

    def test_busy_port(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            port = s.getsockname()[1]
            out = self.run_cmd("--port", str(port), "--password", self.hash_password("x"))
        self.assertFatal(out, "address already in use")

    def test_img_processors_below_one(self):
        sock = self.path("never.sock")
        out = self.run_cmd("--img-processors", "0", "--socket", sock, "--password", self.hash_password("x"))
        self.assertFatal(out, "Image resize workers count could not be < 1")
        self.assertFalse(os.path.exists(sock))

    def test_second_server_on_the_same_database_times_out_on_the_lock(self):
        pw = self.hash_password("x")
        self.start("--password", pw)
        began = time.monotonic()
        out = self.run_cmd("--port", "0", "--password", pw)
        took = time.monotonic() - began
        self.assertFatal(out, "locked")
        self.assertGreaterEqual(took, 0.9)
        self.assertLess(took, 10)

    def test_cache_dir_that_cannot_be_made(self):
        with open(self.path("file"), "w"):
            pass
        out = self.run_cmd("--cache-dir", self.path("file", "sub"), "--password", self.hash_password("x"))
        self.assertFatal(out, "can't make directory " + self.path("file", "sub") + ": ")


class UtilityCommandTest(DirvaneTestCase):
    def test_hash_salts_and_verifies(self):
        a, b = self.hash_password("word"), self.hash_password("word")
        self.assertNotEqual(a, b)
        for h in (a, b):
            self.assertEqual(len(h), 60)
            self.assertTrue(h.startswith("$2"), h)
            self.assertIn("$10$", h)
            self.assertEqual(crypt.crypt("word", h), h)
            self.assertNotEqual(crypt.crypt("other", h), h)

    def test_hash_needs_exactly_one_argument(self):
        self.assertEqual(self.run_cmd("hash").returncode, 1)
        self.assertEqual(self.run_cmd("hash", "a", "b").returncode, 1)

    def test_version_ignores_arguments(self):
        plain = self.run_cmd("version")
        extra = self.run_cmd("version", "extra", "words")
        self.assertEqual(plain.returncode, 0)
        self.assertRegex(plain.stdout, r"^Dirvane v[^/\n]+/[^/\n]+\n$")
        self.assertEqual(plain.stdout, extra.stdout)


if __name__ == "__main__":
    unittest.main()
