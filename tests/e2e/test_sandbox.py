"""Commands of the terminal run in a bubblewrap sandbox: programs that start other programs do
not run as the server, the host's secrets and what the rules deny are not there, the environment
is clean, writes stay in the scope and follow the permissions, nothing outlives the terminal, the
network is off unless allowed, each user has a cap and commands a time limit. All against the
real server, real bwrap and real child processes, as users who are not administrators."""

import json
import os
import shutil
import socket
import sqlite3
import time
import unittest

import test_terminal as terminal
from harness import DirvaneTestCase

PROGRAMS = ["git", "find", "tar", "cat", "ls", "env", "setsid", "sleep", "echo", "touch", "id",
            "sh", "python3", "nosuchprog"]
WRITES = ("create", "rename", "modify", "delete")
REGEXP_REFUSAL = ("Commands are not available to this account: its access rules include regular "
                  "expressions, which the command sandbox cannot enforce.")
DEADLINE = 20


def poll(condition, timeout=DEADLINE):
    """Whether `condition()` became true within `timeout` seconds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def deny(path):
    return {"regex": False, "allow": False, "path": path, "regexp": None}


@unittest.skipUnless(shutil.which("bwrap"), "bubblewrap is a runtime dependency")
class SandboxTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        # Commands run as an unprivileged user when the server is root: it must reach the files,
        # and write where a user may write.
        os.chmod(self.dir, 0o755)
        self.env["SERVER_ONLY_SECRET"] = "do-not-show-me"
        self.hash = self.hash_password("secret")
        for rel, text in [("public/a.txt", "a"), ("private/secret.txt", "hidden words")]:
            os.makedirs(os.path.dirname(self.path("files", rel)), exist_ok=True)
            with open(self.path("files", rel), "w") as f:
                f.write(text)
        os.chmod(self.path("files"), 0o777)
        self.tokens = {}

    def serve(self, edit=None):
        server = self.start("--password", self.hash, "--root", "files", "--database",
                            "dirvane.db")
        if edit is not None:
            server = self.edit_settings(server, edit)
        users = [
            (2, "bob", ("execute",), [deny("/private")]),
            (3, "carol", ("execute",) + WRITES, []),
            (4, "dave", ("create", "modify"), []),
            (5, "eve", ("execute",),
             [{"regex": True, "allow": False, "path": "", "regexp": {"raw": "secret"}}]),
        ]
        for uid, name, perm, rules in users:
            self.add_user(uid, name, self.hash, perm=perm, rules=rules, commands=PROGRAMS)
        self.tokens = {}
        return server

    def token(self, server, name):
        if name not in self.tokens:
            status, _, body = server.request(
                "POST", "/api/login", body=json.dumps({"username": name, "password": "secret"}))
            self.assertEqual(status, 200, body)
            self.tokens[name] = body.decode()
        return self.tokens[name]

    def connect(self, server, name, path="/"):
        ws = terminal.WsClient(server.host, server.port, "/api/command" + path,
                               {"Cookie": f"auth={self.token(server, name)}"})
        self.addCleanup(ws.close)
        self.assertEqual(ws.status, 101, ws.headers)
        return ws

    def run_as(self, server, name, command, path="/"):
        return self.connect(server, name, path).run(command)

    def expected_uid(self):
        return 65534 if os.geteuid() == 0 else os.geteuid()

    def test_programs_that_start_programs_do_not_run_as_the_server(self):
        server = self.serve()
        cases = [
            "find . -maxdepth 0 -exec id -u ;",
            "tar --checkpoint=1 --checkpoint-action=exec=id\\ -u -cf /dev/null public",
        ]
        if shutil.which("git"):
            cases.append("git -c alias.x=!id\\ -u x")
        for command in cases:
            with self.subTest(command=command):
                lines, _ = self.run_as(server, "carol", command)
                self.assertIn(str(self.expected_uid()), lines)
                if os.geteuid() == 0:
                    self.assertNotIn("0", lines)

    def test_host_secrets_are_not_there(self):
        server = self.serve()
        lines, close = self.run_as(server, "carol", "cat /etc/shadow")
        self.assertEqual(close, (1011, "Internal Server Error"))
        self.assertFalse(any(line.startswith("root:") for line in lines), lines)
        # /etc itself is there for the programs that need it.
        lines, close = self.run_as(server, "carol", "cat /etc/passwd")
        self.assertIsNone(close)
        self.assertTrue(any(line.startswith("root:") for line in lines))
        # Nothing of the host's tree but the system's: not the database, not the test's files.
        lines, _ = self.run_as(server, "carol", "ls -a /")
        self.assertNotIn("work", lines)
        self.assertNotIn("root", lines)
        lines, _ = self.run_as(server, "carol", f"ls {self.dir}")
        self.assertNotIn("dirvane.db", lines)

    def test_server_files_in_the_scope_are_masked(self):
        # The root holds the database, as a quick setup in the working directory does.
        server = self.start("--password", self.hash, "--root", ".", "--database", "dirvane.db")
        self.add_user(3, "carol", self.hash, perm=("execute",) + WRITES, commands=PROGRAMS)
        lines, close = self.run_as(server, "carol", "cat dirvane.db")
        self.assertEqual(close, (1011, "Internal Server Error"))
        self.assertFalse(any("SQLite format" in line for line in lines))
        lines, close = self.run_as(server, "carol", "cat files/public/a.txt")
        self.assertEqual((lines, close), (["a"], None))

    def test_rule_hidden_folder_shows_nothing(self):
        server = self.serve()
        lines, close = self.run_as(server, "bob", "ls private")
        self.assertEqual((lines, close), ([], None))
        lines, close = self.run_as(server, "bob", "cat private/secret.txt")
        self.assertEqual(close, (1011, "Internal Server Error"))
        self.assertNotIn("hidden words", lines)
        lines, close = self.run_as(server, "bob", "find .")
        self.assertNotIn("./private/secret.txt", lines)
        self.assertIn("./public/a.txt", lines)

    def test_links_out_of_the_scope_reach_only_the_sandboxs_own_files(self):
        # The web follows links anywhere below the root with allowLinksInRoot; the sandbox
        # follows them as it sees the tree, whatever that setting says.
        server = self.serve(lambda s: s.update(allowLinksInRoot=True))
        self.add_user(6, "frank", self.hash, perm=("execute", "download"), scope="/public",
                      commands=PROGRAMS)
        with open(self.path("outside.txt"), "w") as f:
            f.write("outside words")
        for name, target in (("up", "../private/secret.txt"), ("abs", self.path("outside.txt")),
                             ("far", "../../../../../../../" + self.path("outside.txt"))):
            os.symlink(target, self.path("files", "public", name))
        for name in ("up", "abs", "far"):
            with self.subTest(link=name):
                lines, close = self.run_as(server, "frank", "cat " + name)
                self.assertEqual(close, (1011, "Internal Server Error"))
                self.assertNotIn("hidden words", lines)
                self.assertNotIn("outside words", lines)
        # The web, told to, does follow the link that stays below the root.
        status, _, body = server.request(
            "GET", "/api/raw/up", headers={"X-Auth": self.token(server, "frank")})
        self.assertEqual((status, body), (200, b"hidden words"))

    def test_environment_is_clean(self):
        server = self.serve()
        lines, close = self.run_as(server, "carol", "env", path="/public")
        self.assertIsNone(close)
        self.assertEqual(sorted(line.split("=", 1)[0] for line in lines),
                         ["HOME", "LANG", "PATH", "PWD"])
        self.assertIn("HOME=/home/dirvane", lines)
        self.assertIn("PWD=/home/dirvane/public", lines)
        self.assertNotIn("do-not-show-me", "\n".join(lines))

    def test_writes_stay_in_the_scope_and_follow_the_permissions(self):
        server = self.serve()
        outside = self.path("outside.txt")
        for name in ("bob", "carol"):
            with self.subTest(user=name):
                _, close = self.run_as(server, name, f"touch {outside}")
                self.assertEqual(close, (1011, "Internal Server Error"))
                self.assertFalse(os.path.exists(outside))
        # A user without every write permission cannot create a file in the scope.
        _, close = self.run_as(server, "bob", "touch made-by-bob")
        self.assertEqual(close, (1011, "Internal Server Error"))
        self.assertFalse(os.path.exists(self.path("files", "made-by-bob")))
        # One with them can.
        self.assertEqual(self.run_as(server, "carol", "touch made-by-carol"), ([], None))
        self.assertTrue(os.path.exists(self.path("files", "made-by-carol")))

    def test_nothing_outlives_the_terminal(self):
        server = self.serve()
        marker = "1000123"
        ws = self.connect(server, "carol")
        ws.send_text(f"sh -c 'setsid -f sleep {marker}7; echo started; sleep {marker}8'")
        self.assertEqual(ws.recv(), "started")
        sleeper = f"sleep\0{marker}7"
        self.assertTrue(poll(lambda: terminal.processes_with(sleeper)))
        ws.close()
        self.assertTrue(poll(lambda: not terminal.processes_with(sleeper)),
                        terminal.processes_with(sleeper))
        self.assertEqual(terminal.processes_with(f"sleep\0{marker}8"), [])

    def test_network_is_off_unless_allowed(self):
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        listener.setblocking(False)
        port = listener.getsockname()[1]
        connect = ("python3 -c \"import socket; "
                   f"socket.create_connection(('127.0.0.1', {port}), 5); print('connected')\"")

        def accepted():
            try:
                conn, _ = listener.accept()
                conn.close()
                return True
            except BlockingIOError:
                return False

        server = self.serve()
        lines, close = self.run_as(server, "carol", connect)
        self.assertNotIn("connected", lines)
        self.assertEqual(close, (1011, "Internal Server Error"))
        self.assertFalse(accepted())

        server = self.edit_settings(server, lambda s: s.update(exec={"network": True}))
        self.tokens = {}
        lines, close = self.run_as(server, "carol", connect)
        self.assertEqual((lines, close), (["connected"], None))
        self.assertTrue(poll(accepted))

    def test_each_user_has_a_cap_on_running_commands(self):
        server = self.serve()
        held = []
        for _ in range(4):
            ws = self.connect(server, "bob")
            ws.send_text("sh -c 'echo started; sleep 1000200'")
            self.assertEqual(ws.recv(), "started")
            held.append(ws)
        self.assertEqual(self.run_as(server, "bob", "echo fifth"),
                         (["Too many commands running: at most 4 for one user."], None))
        # The cap is each user's own.
        self.assertEqual(self.run_as(server, "carol", "echo other"), (["other"], None))
        # A terminal that leaves gives its slot back.
        held.pop().close()
        self.assertTrue(poll(lambda: self.run_as(server, "bob", "echo again") ==
                             (["again"], None)))

    def test_time_limit_ends_a_long_command(self):
        server = self.serve(lambda s: s.update(exec={"timeLimit": 1}))
        marker = "1000300"
        started = time.monotonic()
        lines, close = self.run_as(server, "carol", f"sleep {marker}")
        self.assertLess(time.monotonic() - started, DEADLINE)
        self.assertEqual(lines, ["Command ended: it ran longer than 1 s."])
        self.assertEqual(close, (1011, "Internal Server Error"))
        self.assertTrue(poll(lambda: not terminal.processes_with(f"sleep\0{marker}")))

    def test_without_execute_nothing_is_told_about_programs(self):
        server = self.serve()
        answers = {command: self.run_as(server, "dave", command)
                   for command in ("nosuchprog", "ls", "git status", "no-such-either")}
        for command, answer in answers.items():
            with self.subTest(command=command):
                self.assertEqual(answer, (["Command not allowed."], None))

    def test_words_beyond_ascii(self):
        server = self.serve()
        self.assertEqual(self.run_as(server, "carol", "echo héllo wörld 日本"),
                         (["héllo wörld 日本"], None))

    def test_expression_rules_refuse_the_terminal_unless_accepted(self):
        server = self.serve()
        self.assertEqual(self.run_as(server, "eve", "ls public"), ([REGEXP_REFUSAL], None))
        server = self.edit_settings(server, lambda s: s.update(exec={"allowRegexpRules": True}))
        self.tokens = {}
        self.assertEqual(self.run_as(server, "eve", "ls public"), (["a.txt"], None))

    def test_sandboxed_hook_cannot_read_host_secrets(self):
        def hooks(on, command):
            def edit(s):
                s["commands"]["after_upload"] = [command]
                s["exec"] = {"sandboxHooks": on}
            return edit

        server = self.serve(hooks(True, "cat /etc/passwd"))
        # Unconfined, a hook of a server that is root reads the file; confined, never. A
        # confined hook that reads what is there succeeds, so the failure is the file's.
        cases = [(True, "cat /etc/passwd", 200), (True, "cat /etc/shadow", 500),
                 (False, "cat /etc/shadow", 200 if os.geteuid() == 0 else 500)]
        for i, (on, command, want) in enumerate(cases):
            with self.subTest(sandboxed=on, command=command):
                if i > 0:
                    server = self.edit_settings(server, hooks(on, command))
                    self.tokens = {}
                headers = {"X-Auth": self.token(server, "carol")}
                status, _, _ = server.request("POST", f"/api/resources/up-{i}.txt", body=b"x",
                                              headers=headers)
                self.assertEqual(status, want)
                if on:
                    self.assertNotRegex(server.log(), r"(?m)^root:[^x]")

    def test_without_bubblewrap_commands_are_off(self):
        # A search path without bubblewrap stands for a host that lacks it.
        empty = self.path("empty-path")
        os.mkdir(empty)
        self.env["PATH"] = empty
        server = self.serve()
        self.assertEqual(self.run_as(server, "carol", "echo hi"), (["Command not allowed."], None))
        said = [line for line in server.log().splitlines() if "Commands disabled" in line]
        self.assertEqual(len(said), 1, server.log())
        self.assertIn("bwrap", said[0])
        # The rest of the server works as before.
        status, _, _ = server.request("GET", "/api/resources/public",
                                      headers={"X-Auth": self.token(server, "carol")})
        self.assertEqual(status, 200)


class CommandSettingsTest(DirvaneTestCase):
    """The command settings through the administration commands and the settings API."""

    def stored_exec(self):
        with sqlite3.connect(self.path("dirvane.db")) as conn:
            row = conn.execute("SELECT value FROM config WHERE key='settings'").fetchone()
        conn.close()
        return json.loads(row[0])["exec"]

    def test_flags_and_api(self):
        defaults = {"network": False, "sandboxHooks": False, "maxPerUser": 4, "timeLimit": 0,
                    "allowRegexpRules": False}
        out = self.run_cmd("config", "init", "--exec-network", "--exec-time-limit", "30")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.stored_exec(), dict(defaults, network=True, timeLimit=30))
        out = self.run_cmd("config", "set", "--exec-max-per-user", "2", "--exec-sandbox-hooks",
                           "--exec-allow-regexp-rules")
        self.assertEqual(out.returncode, 0, out.stderr)
        want = dict(defaults, network=True, timeLimit=30, maxPerUser=2, sandboxHooks=True,
                    allowRegexpRules=True)
        self.assertEqual(self.stored_exec(), want)
        self.assertRegex(out.stdout, r"Max per user:\s+2")
        out = self.run_cmd("config", "set", "--exec-max-per-user", "0")
        self.assertEqual(out.returncode, 1)
        self.assertIn("exec.maxPerUser must be at least 1", out.stderr)
        self.assertEqual(self.stored_exec(), want)

        # The settings API shows them, and a client that leaves them out keeps them.
        out = self.run_cmd("users", "add", "admin", "pw-long-enough", "--perm.admin")
        self.assertEqual(out.returncode, 0, out.stderr)
        server = self.start()
        status, _, token = server.request(
            "POST", "/api/login",
            body=json.dumps({"username": "admin", "password": "pw-long-enough"}))
        self.assertEqual(status, 200)
        auth = {"X-Auth": token.decode()}
        status, _, body = server.request("GET", "/api/settings", headers=auth)
        self.assertEqual(status, 200)
        shown = json.loads(body)
        self.assertEqual(shown["exec"], want)
        del shown["exec"]
        status, _, _ = server.request("PUT", "/api/settings", body=json.dumps(shown), headers=auth)
        self.assertEqual(status, 200)
        status, _, body = server.request("GET", "/api/settings", headers=auth)
        self.assertEqual(json.loads(body)["exec"], want)
        shown["exec"] = dict(want, maxPerUser=0)
        status, _, _ = server.request("PUT", "/api/settings", body=json.dumps(shown), headers=auth)
        self.assertEqual(status, 400)


if __name__ == "__main__":
    unittest.main()
