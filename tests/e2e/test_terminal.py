"""The command terminal over a real websocket: real programs run in the user's directory, their
output comes back line by line, and a program never outlives the connection that started it.
The websocket client is a small one written here, so frames can be checked byte for byte."""

import base64
import json
import os
import socket
import struct
import time
import unittest

from harness import DirvaneTestCase

TIMEOUT = 30


class WsClosed(Exception):
    """The server sent a close frame: code and reason."""

    def __init__(self, code, reason):
        super().__init__(code, reason)
        self.code, self.reason = code, reason


class WsClient:
    """One websocket connection, client side: masked frames out, whole messages in."""

    def __init__(self, host, port, path, headers=None):
        self.sock = socket.create_connection((host, port), timeout=TIMEOUT)
        key = base64.b64encode(os.urandom(16)).decode()
        fields = {"Host": f"{host}:{port}", "Upgrade": "websocket", "Connection": "Upgrade",
                  "Sec-WebSocket-Key": key, "Sec-WebSocket-Version": "13"}
        fields.update(headers or {})
        head = f"GET {path} HTTP/1.1\r\n" + "".join(
            f"{k}: {v}\r\n" for k, v in fields.items() if v is not None) + "\r\n"
        self.sock.sendall(head.encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.buf += chunk
        raw_head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = raw_head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
        self.headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            self.headers[k.strip().lower()] = v.strip()

    def send_text(self, text):
        data = text.encode() if isinstance(text, str) else text
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            head = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(head + mask + body)

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self):
        """The next text message; EOFError when the connection ends without a close frame,
        WsClosed on a close frame."""
        op, payload = self.recv_message()
        if op != 1:
            raise AssertionError(f"unexpected opcode {op}")
        return payload.decode()

    def recv_message(self):
        """The next message as (opcode, payload): 1 for text, 2 for binary."""
        b0, b1 = self._read(2)
        if b1 & 0x80:
            raise AssertionError("server frames must not be masked")
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._read(8))[0]
        payload = self._read(n)
        op = b0 & 0x0F
        if op == 8:
            code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
            raise WsClosed(code, payload[2:].decode())
        if op not in (1, 2):
            raise AssertionError(f"unexpected opcode {op}")
        return op, payload

    def run(self, *messages):
        """Sends `messages` and collects every line until the end: (lines, close frame)."""
        for m in messages:
            self.send_text(m)
        lines = []
        try:
            while True:
                lines.append(self.recv())
        except EOFError:
            return lines, None
        except WsClosed as closed:
            return lines, (closed.code, closed.reason)

    def close(self):
        self.sock.close()


def processes_with(marker):
    """PIDs of live processes whose command line holds `marker`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rpartition(")")[2].split()[0]
        except OSError:
            continue
        if marker.encode() in cmdline and state != "Z":
            found.append(int(pid))
    return found


class TerminalTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        # Commands run as an unprivileged user when the server is root: it must reach the files.
        os.chmod(self.dir, 0o755)
        self.hash = self.hash_password("secret")
        os.makedirs(self.path("files", "sub"))
        for name in ("alpha", "beta"):
            with open(self.path("files", "sub", name), "w") as f:
                f.write(name)
        os.makedirs(self.path("files", "secret"))
        with open(self.path("files", "secret", "hidden.txt"), "w") as f:
            f.write("x")

    def serve(self, *extra, commands=("ls", "sh"), rules=(), perm=("execute",)):
        server = self.start("--password", self.hash, "--root", "files", "--database",
                            "dirvane.db", *extra)
        self.add_user(2, "bob", self.hash, perm=perm, rules=rules, commands=list(commands))
        status, _, body = server.request(
            "POST", "/api/login", body=json.dumps({"username": "bob", "password": "secret"}))
        self.assertEqual(status, 200, body)
        self.token = body.decode()
        return server

    def connect(self, server, path="/", headers=None, token=True):
        h = {"Cookie": f"auth={self.token}"} if token else {}
        h.update(headers or {})
        ws = WsClient(server.host, server.port, "/api/command" + path, h)
        self.addCleanup(ws.close)
        return ws

    def command(self, server, *messages, path="/"):
        ws = self.connect(server, path)
        self.assertEqual(ws.status, 101, ws.headers)
        return ws.run(*messages)

    def test_listing_runs_in_the_named_directory(self):
        server = self.serve()
        # Blank messages are skipped; the command after them still runs on this connection.
        lines, close = self.command(server, "   ", "\t", "ls", path="/sub")
        self.assertEqual(lines, ["alpha", "beta"])
        self.assertIsNone(close)  # a successful run just ends the connection

    def test_output_order_exit_status_and_line_rules(self):
        server = self.serve()
        cases = [
            # standard output first, then standard error, each in its own order
            ("sh -c 'echo o1; echo e1 >&2; echo o2; printf \"e2\\r\\n\" >&2; printf o3'",
             ["o1", "o2", "o3", "e1", "e2"], None),
            # empty lines are lines too
            ("sh -c 'echo a; echo; echo b'", ["a", "", "b"], None),
            # a failing program: its lines, then a close frame 1011
            ("sh -c 'echo one; echo two; exit 1'", ["one", "two"],
             (1011, "Internal Server Error")),
            # a line beyond 65,535 bytes ends the sending of it and of all that follows
            ("sh -c 'echo a; head -c 65536 /dev/zero | tr \"\\0\" x; echo; echo b; echo c >&2'",
             ["a"], None),
            ("sh -c 'head -c 65535 /dev/zero | tr \"\\0\" x; echo; echo b'",
             ["x" * 65535, "b"], None),
        ]
        for command, want, want_close in cases:
            with self.subTest(command=command):
                lines, close = self.command(server, command)
                self.assertEqual(lines, want)
                self.assertEqual(close, want_close)

    def test_streams_told_apart_for_a_client_that_asks(self):
        server = self.serve()
        script = "sh -c 'echo o1; echo e1 >&2; echo o2; echo e2 >&2; exit 1'"
        for offered, chosen in [("dirvane.streams", "dirvane.streams"),
                                ("chat, dirvane.streams", "dirvane.streams"),
                                ("chat", None), (None, None)]:
            with self.subTest(offered=offered):
                ws = self.connect(server, headers={"Sec-WebSocket-Protocol": offered})
                self.assertEqual(ws.status, 101, ws.headers)
                self.assertEqual(ws.headers.get("sec-websocket-protocol"), chosen)
                ws.send_text(script)
                messages = []
                with self.assertRaises(WsClosed) as closed:
                    while True:
                        messages.append(ws.recv_message())
                self.assertEqual(closed.exception.code, 1011)
                err = 2 if chosen else 1
                self.assertEqual(messages, [(1, b"o1"), (1, b"o2"), (err, b"e1"), (err, b"e2")])

    def test_refusals(self):
        server = self.serve(commands=("ls", "sh", "git"))
        cases = [
            ("cat /etc/passwd", ["Command not allowed."]),
            # entries match the whole program word, not a part of it
            ("/bin/sh -c id", ["Command not allowed."]),
            ("false", ["Command not allowed."]),
            ("lsblk", ["Command not allowed."]),
            ("ls 'unclosed", ["error parsing command: EOF found when expecting closing quote."]),
            # a program outside the list is refused before anything looks for it
            ("no-such-program-here", ["Command not allowed."]),
        ]
        for command, want in cases:
            with self.subTest(command=command):
                lines, close = self.command(server, command)
                self.assertEqual(lines, want)
                self.assertIsNone(close)

    def test_execution_disabled(self):
        server = self.serve("--disable-exec")
        lines, close = self.command(server, "ls", path="/sub")
        self.assertEqual((lines, close), (["Command not allowed."], None))

    def test_rule_hidden_directory_cannot_be_listed(self):
        rules = [{"regex": False, "allow": False, "path": "/secret", "regexp": None}]
        server = self.serve(rules=rules)
        lines, close = self.command(server, "ls", path="/secret")
        self.assertEqual(lines, [])
        self.assertEqual(close, (1011, "Forbidden"))
        lines, close = self.command(server, "ls", path="/sub")
        self.assertEqual(lines, ["alpha", "beta"])

    def test_oversized_command_is_not_run(self):
        # The marker is written in the scope, by a user who may write there.
        os.chmod(self.path("files"), 0o777)
        server = self.serve(perm=("execute", "create", "rename", "modify", "delete"))
        marker = self.path("files", "ran")
        lines, close = self.command(server, "sh -c 'touch ran' " + "#" * 70000)
        self.assertEqual(lines, [])
        self.assertEqual(close[0], 1009)  # message too big
        self.assertFalse(os.path.exists(marker))
        # the same command within the limit does run
        lines, close = self.command(server, "sh -c 'touch ran' " + "#" * 60000)
        self.assertEqual((lines, close), ([], None))
        self.assertTrue(os.path.exists(marker))

    def test_flooded_standard_error_never_stalls_the_program(self):
        server = self.serve()
        # 3 MB of error lines before standard output closes: far beyond a pipe's buffer.
        command = ("sh -c 'head -c 3000000 /dev/zero | tr \"\\0\" x | fold -w 999 >&2; "
                   "echo done'")
        lines, close = self.command(server, command)
        self.assertIsNone(close)
        self.assertEqual(lines[0], "done")
        errors = lines[1:-1]
        self.assertTrue(errors and all(line == "x" * 999 for line in errors), len(errors))
        # what was kept is whole lines within 1 MiB, then a notice of the rest
        self.assertLessEqual(len(errors) * 1000, 1 << 20)
        self.assertGreater(len(errors) * 1000, (1 << 20) - 2000)
        self.assertIn("discarded", lines[-1])

    def test_program_ends_when_the_client_leaves(self):
        server = self.serve()
        marker = "987654"
        for how in ("hang-up", "close-frame"):
            with self.subTest(how=how):
                ws = self.connect(server)
                self.assertEqual(ws.status, 101)
                # the shell ignores SIGTERM, and its child runs in the background
                ws.send_text(f"sh -c 'trap \"\" TERM; sleep {marker}1 & echo started; "
                             f"sleep {marker}2; wait'")
                self.assertEqual(ws.recv(), "started")
                deadline = time.time() + 10
                while len(processes_with(marker)) < 2 and time.time() < deadline:
                    time.sleep(0.05)
                self.assertGreaterEqual(len(processes_with(marker)), 2)
                if how == "close-frame":
                    mask = os.urandom(4)
                    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(b"\x03\xe8"))
                    ws.sock.sendall(b"\x88\x82" + mask + payload)
                else:
                    ws.close()
                deadline = time.time() + 20
                while processes_with(marker) and time.time() < deadline:
                    time.sleep(0.1)
                self.assertEqual(processes_with(marker), [])
                ws.close()

    def test_origin_is_checked_before_any_command(self):
        server = self.serve()
        host = f"{server.host}:{server.port}"
        cases = [
            ({"Origin": "http://evil.example"}, 403),
            ({"Origin": f"http://{host}.evil.example"}, 403),
            ({"Origin": "null"}, 403),
            ({"Origin": f"http://{host}"}, 101),
            ({"Origin": f"HTTP://{host.upper()}", "Host": host.lower()}, 101),
            ({}, 101),
        ]
        for headers, want in cases:
            with self.subTest(headers=headers):
                ws = self.connect(server, "/sub", headers)
                self.assertEqual(ws.status, want)
                if want == 101:
                    self.assertEqual(ws.run("ls"), (["alpha", "beta"], None))
                else:
                    # refused at the handshake: nothing is read, nothing runs
                    ws.send_text("sh -c 'echo ran'")
                    ws.sock.settimeout(5)
                    rest = b""
                    try:
                        while True:
                            chunk = ws.sock.recv(4096)
                            if not chunk:
                                break
                            rest += chunk
                    except (ConnectionResetError, socket.timeout):
                        pass
                    self.assertNotIn(b"ran", ws.buf + rest)

    def test_taken_over_connection_outlives_the_http_deadlines(self):
        server = self.serve("--read-header-timeout", "1s", "--idle-timeout", "1s",
                            "--read-timeout", "1s")
        ws = self.connect(server, "/sub")
        self.assertEqual(ws.status, 101)
        time.sleep(2.5)  # a terminal may sit unused before the command is typed
        lines, close = ws.run("sh -c 'sleep 2; ls'")
        self.assertEqual((lines, close), (["alpha", "beta"], None))

    def test_handshake_and_token_required(self):
        server = self.serve()
        ws = self.connect(server, "/", token=False)
        self.assertEqual(ws.status, 401)
        status, _, _ = server.request("GET", "/api/command/", headers={"X-Auth": self.token})
        self.assertEqual(status, 400)


if __name__ == "__main__":
    unittest.main()
