"""Logins, tokens, guards and sign-up over real HTTP, with each authentication method.

Tokens are decoded and checked here with Python's own hmac and base64, never with the
server's code. The database is changed directly only while the server is stopped.
"""

import base64
import hashlib
import hmac
import json
import os
import sqlite3
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import DirvaneTestCase

HEADER = '{"alg":"HS256","typ":"JWT"}'
USER_KEYS = ["id", "locale", "viewMode", "singleClick", "perm", "commands", "lockPassword",
             "hideDotfiles", "dateFormat"]
PERM_KEYS = ["admin", "execute", "create", "rename", "modify", "delete", "share", "download",
             "webdav"]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    if "=" in text:
        raise ValueError("padded segment: " + text)
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def forge(key, claims, header=HEADER, digest=hashlib.sha256, signed=True):
    """A compact token over the given header and claims (both dicts or JSON texts)."""
    if not isinstance(header, str):
        header = json.dumps(header, separators=(",", ":"))
    if not isinstance(claims, str):
        claims = json.dumps(claims, separators=(",", ":"))
    signing_input = b64url(header.encode()) + "." + b64url(claims.encode())
    signature = b64url(hmac.new(key, signing_input.encode(), digest).digest()) if signed else ""
    return signing_input + "." + signature


def decode(key, token):
    """The header and claims of a token whose HS256 signature checks out, members in order."""
    head, body, signature = token.split(".")
    expected = hmac.new(key, (head + "." + body).encode(), hashlib.sha256).digest()
    if not hmac.compare_digest(unb64url(signature), expected):
        raise AssertionError("bad signature on " + token)
    pairs = lambda text: json.loads(text, object_pairs_hook=lambda items: items)
    return unb64url(head).decode(), pairs(unb64url(body))


class VerifyService:
    """A reCAPTCHA verification service on loopback answering with a fixed status and body."""

    def __init__(self, status=200, body=b'{"success":true}'):
        self.status, self.body, self.seen = status, body, []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                outer.seen.append((self.path, self.headers.get("Content-Type"),
                                   self.rfile.read(n).decode()))
                self.send_response(outer.status)
                self.send_header("Content-Length", str(len(outer.body)))
                self.end_headers()
                self.wfile.write(outer.body)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.host = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class AuthTestCase(DirvaneTestCase):
    """A database made by quick setup (admin / admin-pw) plus bob / bob-pw, and helpers that
    change it while no server runs."""

    def setUp(self):
        super().setUp()
        self.db = self.path("dirvane.db")
        # Its accounts have short passwords; the minimum length has tests of its own.
        self.start("--password", self.hash_password("admin-pw"), "--minimum-password-length",
                   "0").stop()
        self.key = base64.b64decode(self.config("settings")["key"])
        self.add_user(2, "bob", "bob-pw")

    def config(self, key):
        with sqlite3.connect(self.db) as conn:
            row = conn.execute("SELECT value FROM config WHERE key = ?", (key,)).fetchone()
        return None if row is None else json.loads(row[0])

    def set_config(self, key, value):
        with sqlite3.connect(self.db) as conn:
            conn.execute("UPDATE config SET value = ? WHERE key = ?",
                         (json.dumps(value, separators=(",", ":")), key))

    def change_settings(self, **changes):
        settings = self.config("settings")
        settings.update(changes)
        self.set_config("settings", settings)

    def set_method(self, method, record):
        self.change_settings(authMethod=method)
        self.set_config("auther", record)

    def user(self, name):
        with sqlite3.connect(self.db) as conn:
            row = conn.execute("SELECT value FROM User WHERE username = ?", (name,)).fetchone()
        return None if row is None else json.loads(row[0])

    def add_user(self, uid, name, password, admin=False):
        record = self.user("admin")
        record.update(id=uid, username=name, password=self.hash_password(password))
        record["perm"] = {k: (admin or k == "download") for k in PERM_KEYS}
        with sqlite3.connect(self.db) as conn:
            conn.execute("INSERT INTO User(id, username, value) VALUES(?, ?, ?)",
                         (uid, name, json.dumps(record)))

    def edit_user(self, name, **changes):
        record = self.user(name)
        record.update(changes)
        with sqlite3.connect(self.db) as conn:
            conn.execute("UPDATE User SET value = ? WHERE username = ?",
                         (json.dumps(record), name))

    def delete_user(self, uid):
        with sqlite3.connect(self.db) as conn:
            conn.execute("DELETE FROM User WHERE id = ?", (uid,))

    def serve(self):
        return self.start()

    def login(self, server, body, headers=None):
        if not isinstance(body, (str, bytes)):
            body = json.dumps(body)
        return server.request("POST", "/api/login", body=body, headers=headers)

    def token_for(self, uid, exp_in=7200, iat_ago=0, **extra):
        now = int(time.time())
        claims = {"user": {"id": uid}, "iss": "Dirvane", "exp": now + exp_in, "iat": now - iat_ago}
        claims.update(extra)
        return forge(self.key, claims)

    def assert_logged(self, server, line):
        self.assertIsNotNone(server.wait_for(line), server.log())

    def assert_token_of(self, body, uid):
        header, claims = decode(self.key, body.decode())
        self.assertEqual(dict(claims)["user"][0], ("id", uid))
        return header, claims


class PasswordLoginTest(AuthTestCase):
    def test_login_issues_an_hs256_token_with_its_members_in_order(self):
        server = self.serve()
        before = int(time.time())
        status, headers, body = self.login(server, {"username": "bob", "password": "bob-pw"})
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "text/plain")
        self.assertEqual(body.count(b"."), 2)
        self.assertNotIn(b"=", body)
        header, claims = decode(self.key, body.decode())
        self.assertEqual(header, HEADER)
        self.assertEqual([k for k, _ in claims], ["user", "iss", "exp", "iat"])
        claims = dict(claims)
        self.assertEqual([k for k, _ in claims["user"]], USER_KEYS)
        user = dict(claims["user"])
        self.assertEqual(user["id"], 2)
        self.assertEqual([k for k, _ in user["perm"]], PERM_KEYS)
        self.assertEqual(dict(user["perm"])["download"], True)
        self.assertEqual(claims["iss"], "Dirvane")
        self.assertEqual(claims["exp"] - claims["iat"], 7200)
        self.assertTrue(before <= claims["iat"] <= int(time.time()))
        self.assertFalse(any(k in ("password", "username", "scope") for k, _ in claims["user"]))

        # The issued token opens the guarded routes and is not due for renewal yet.
        status, headers, renewed = server.request("GET", "/api/renew",
                                                  headers={"X-Auth": body.decode()})
        self.assertEqual(status, 200)
        self.assertNotIn("x-renew-token", headers)
        self.assert_token_of(renewed, 2)

    def test_refused_credentials_are_403_without_an_error(self):
        server = self.serve()
        bodies = [
            ("wrong password", {"username": "bob", "password": "admin-pw"}),
            ("unknown user", {"username": "carol", "password": "bob-pw"}),
            ("no body", ""),
            ("not JSON", "username=bob&password=bob-pw"),
            ("not an object", '["bob", "bob-pw"]'),
            ("past the 72 bytes bcrypt reads", {"username": "bob", "password": "bob-pw" + "x" * 80}),
        ]
        for name, body in bodies:
            with self.subTest(name):
                status, _, text = self.login(server, body)
                self.assertEqual((status, text), (403, b"403 Forbidden\n"))
        self.assert_logged(server, "/api/login: 403 127.0.0.1 <nil>")
        # Keys match without regard to case.
        status, _, body = self.login(server, '{"USERNAME":"bob","Password":"bob-pw"}')
        self.assertEqual(status, 200)

    def test_missing_method_record_is_a_server_error(self):
        with sqlite3.connect(self.db) as conn:
            conn.execute("DELETE FROM config WHERE key = 'auther'")
        server = self.serve()
        status, _, _ = self.login(server, {"username": "bob", "password": "bob-pw"})
        self.assertEqual(status, 500)
        self.assert_logged(server, "/api/login: 500 127.0.0.1 the resource does not exist")


class GuardTest(AuthTestCase):
    def test_token_transports(self):
        server = self.serve()
        token = self.token_for(2)
        cases = [
            ("header", "POST", "/api/renew", {"X-Auth": token}, 200),
            ("query on POST", "POST", "/api/renew?auth=" + token, {}, 200),
            ("cookie on GET", "GET", "/api/renew", {"Cookie": "auth=" + token}, 200),
            ("cookie on POST", "POST", "/api/renew", {"Cookie": "auth=" + token}, 401),
            ("header with one dot, then query", "GET", "/api/renew?auth=" + token,
             {"X-Auth": "one.dot"}, 200),
            ("none", "GET", "/api/renew", {}, 401),
        ]
        for name, method, path, headers, want in cases:
            with self.subTest(name):
                status, _, body = server.request(method, path, headers=headers)
                self.assertEqual(status, want, body)
                if want == 200:
                    self.assert_token_of(body, 2)
                else:
                    self.assertEqual(body, b"401 Unauthorized\n")

    def test_tokens_that_do_not_verify_get_401(self):
        server = self.serve()
        now = int(time.time())
        good = self.token_for(2)
        head, body, sig = good.split(".")
        tampered = head + "." + b64url(unb64url(body).replace(b'"id":2', b'"id":1')) + "." + sig
        cases = [
            ("another key", forge(os.urandom(64), {"user": {"id": 2}, "exp": now + 7200})),
            ("alg none", forge(self.key, {"user": {"id": 2}}, header={"alg": "none", "typ": "JWT"},
                               signed=False)),
            ("alg none, signed anyway", forge(self.key, {"user": {"id": 2}},
                                              header={"alg": "none"})),
            ("RS256 named", forge(self.key, {"user": {"id": 2}}, header={"alg": "RS256"})),
            ("expired", self.token_for(2, exp_in=-1, iat_ago=7200)),
            ("expires now", forge(self.key, {"user": {"id": 2}, "exp": now})),
            ("not valid before the future", self.token_for(2, nbf=now + 60)),
            ("issued in the future", self.token_for(2, iat_ago=-60)),
            ("claims changed after signing", tampered),
            ("padded signature", good + "="),
        ]
        for name, token in cases:
            with self.subTest(name):
                status, _, _ = server.request("GET", "/api/renew", headers={"X-Auth": token})
                self.assertEqual(status, 401)
        # The other HMAC-SHA algorithms verify like HS256.
        for digest, alg in ((hashlib.sha384, "HS384"), (hashlib.sha512, "HS512")):
            token = forge(self.key, {"user": {"id": 2}, "exp": now + 7200}, header={"alg": alg},
                          digest=digest)
            self.assertEqual(server.request("GET", "/api/renew", headers={"X-Auth": token})[0],
                             200, alg)

    def test_renewal_hint_in_the_last_hour(self):
        server = self.serve()
        for minutes, hint in ((59, True), (61, False)):
            with self.subTest(minutes=minutes):
                status, headers, body = server.request(
                    "GET", "/api/renew", headers={"X-Auth": self.token_for(2, exp_in=minutes * 60)})
                self.assertEqual(status, 200)
                self.assertEqual(headers.get("x-renew-token"), "true" if hint else None)
                _, claims = self.assert_token_of(body, 2)
                claims = dict(claims)
                self.assertEqual(claims["exp"] - claims["iat"], 7200)

    def test_changes_behind_the_token(self):
        token = self.token_for(2)
        admin_token = self.token_for(1)
        server = self.serve()
        self.assertEqual(server.request("GET", "/api/users", headers={"X-Auth": token})[0], 403)
        self.assertEqual(server.request("PUT", "/api/settings", headers={"X-Auth": token})[0], 403)
        self.assertEqual(server.request("GET", "/api/users")[0], 401)
        server.stop()

        # The stored record decides, not the snapshot: bob made administrator in the store.
        self.edit_user("bob", perm={k: True for k in PERM_KEYS}, locale="ja")
        server = self.serve()
        self.assertNotIn(server.request("GET", "/api/users", headers={"X-Auth": token})[0],
                         (401, 403))
        _, claims = self.assert_token_of(
            server.request("GET", "/api/renew", headers={"X-Auth": token})[2], 2)
        self.assertEqual(dict(dict(claims)["user"])["locale"], "ja")
        server.stop()

        self.delete_user(2)
        server = self.serve()
        self.assertEqual(server.request("GET", "/api/renew", headers={"X-Auth": token})[0], 401)
        self.assert_logged(server, "/api/renew: 401 127.0.0.1 <nil>")
        self.assertEqual(server.request("GET", "/api/renew", headers={"X-Auth": admin_token})[0],
                         200)
        server.stop()

        self.change_settings(key=base64.b64encode(os.urandom(64)).decode())
        server = self.serve()
        self.assertEqual(server.request("GET", "/api/renew", headers={"X-Auth": admin_token})[0],
                         401)


class SignupTest(AuthTestCase):
    def signup(self, server, body):
        if not isinstance(body, str):
            body = json.dumps(body)
        return server.request("POST", "/api/signup", body=body)

    def test_signup_disabled(self):
        server = self.serve()
        self.assertEqual(self.signup(server, {"username": "carol", "password": "pw"})[::2],
                         (405, b"405 Method Not Allowed\n"))
        server.stop()
        self.assertIsNone(self.user("carol"))

    def test_signup(self):
        defaults = self.config("settings")["defaults"]
        defaults.update(scope="", locale="pt", commands=["ls"], dateFormat=True)
        defaults["perm"]["share"] = True
        self.change_settings(signup=True, createUserDir=True, defaults=defaults)
        server = self.serve()
        cases = [
            ("not JSON", "carol", 400, None),
            ("empty name", {"username": "", "password": "pw"}, 400,
             "/api/signup: 400 127.0.0.1 <nil>"),
            ("empty password", {"username": "carol", "password": ""}, 400,
             "/api/signup: 400 127.0.0.1 <nil>"),
            ("name taken", {"username": "bob", "password": "other"}, 409,
             "/api/signup: 409 127.0.0.1 the resource already exists"),
            ("no home directory for the name", {"username": "..", "password": "pw"}, 500,
             "create user: failed to mkdir user home dir: []"),
            ("password bcrypt cannot hash", {"username": "dave", "password": "p" * 73}, 500, None),
        ]
        for name, body, want, line in cases:
            with self.subTest(name):
                status, _, text = self.signup(server, body)
                self.assertEqual(status, want, text)
                if line:
                    self.assert_logged(server, line)
        status, _, text = self.signup(server, {"Username": "carol", "PASSWORD": "carol-pw"})
        self.assertEqual((status, text), (200, b"200 OK\n"))
        self.assert_logged(server, "new user: carol, home dir: [/users/carol].")
        status, _, token = self.login(server, {"username": "carol", "password": "carol-pw"})
        self.assertEqual(status, 200)
        server.stop()

        carol = self.user("carol")
        self.assertEqual(carol["scope"], "/users/carol")
        self.assertEqual(carol["locale"], "pt")
        self.assertEqual(carol["commands"], ["ls"])
        self.assertTrue(carol["dateFormat"])
        self.assertTrue(carol["perm"]["share"])
        self.assertFalse(carol["perm"]["admin"])
        self.assertTrue(carol["password"].startswith("$2"))
        self.assertTrue(os.path.isdir(self.path("users", "carol")))
        # A taken name is refused before any home folder is made for it.
        self.assertFalse(os.path.exists(self.path("users", "bob")))
        self.assertFalse(os.path.exists(self.path("users", "dave")))
        self.assertIsNone(self.user("dave"))

    def test_home_directory_failure(self):
        defaults = self.config("settings")["defaults"]
        defaults["scope"] = "/blocked/below"
        self.change_settings(signup=True, createUserDir=False, defaults=defaults)
        with open(self.path("blocked"), "w") as f:
            f.write("a file where a directory should be")
        server = self.serve()
        self.assertEqual(self.signup(server, {"username": "erin", "password": "pw"})[0], 500)
        self.assert_logged(server, "create user: failed to mkdir user home dir: []")
        self.assert_logged(server, "/api/signup: 500 127.0.0.1 failed to create user home dir: "
                                   "[/blocked/below]: ")
        server.stop()
        self.assertIsNone(self.user("erin"))


class ReCaptchaTest(AuthTestCase):
    def with_service(self, service, secret="sec ret&"):
        self.set_method("json", {"recaptcha": {"host": service if isinstance(service, str)
                                               else service.host, "key": "site", "secret": secret}})
        return self.serve()

    def test_verification_outcomes(self):
        cases = [
            ("success", 200, b'{"success":true}', 200),
            ("failure", 200, b'{"success":false}', 403),
            ("not 200", 500, b'{"success":true}', 403),
            ("not JSON", 200, b"<html>fine</html>", 500),
        ]
        for name, status, answer, want in cases:
            with self.subTest(name):
                service = VerifyService(status, answer)
                self.addCleanup(service.close)
                server = self.with_service(service)
                got, _, _ = self.login(server, {"username": "bob", "password": "bob-pw",
                                                "recaptcha": "tok en"})
                self.assertEqual(got, want)
                self.assertEqual(service.seen, [("/recaptcha/api/siteverify",
                                                 "application/x-www-form-urlencoded",
                                                 "response=tok+en&secret=sec+ret%26")])
                server.stop()

    def test_unreachable_service_and_missing_token(self):
        service = VerifyService()
        host = service.host
        service.close()
        server = self.with_service(host)
        self.assertEqual(self.login(server, {"username": "bob", "password": "bob-pw"})[0], 500)
        self.assert_logged(server, "/api/login: 500 127.0.0.1 Post \"%s/recaptcha" % host)
        server.stop()

        service = VerifyService()
        self.addCleanup(service.close)
        server = self.with_service(service)
        self.assertEqual(self.login(server, {"username": "bob", "password": "bob-pw"})[0], 200)
        self.assertEqual(service.seen[0][2], "response=&secret=sec+ret%26")
        server.stop()

        # An empty secret turns the check off.
        server = self.with_service(service, secret="")
        self.assertEqual(self.login(server, {"username": "bob", "password": "bob-pw"})[0], 200)
        self.assertEqual(len(service.seen), 1)


class ProxyTest(AuthTestCase):
    def test_proxy_header(self):
        # A record without networks of its own trusts those of the settings: none at first.
        self.set_method("proxy", {"header": "X-Remote-User"})
        server = self.serve()
        self.assertEqual(self.login(server, "", headers={"x-remote-user": "bob"})[0], 403)
        server.stop()
        self.change_settings(trustedProxies=["127.0.0.1"])
        server = self.serve()
        status, _, body = self.login(server, "", headers={"x-remote-user": "bob"})
        self.assertEqual(status, 200)
        self.assert_token_of(body, 2)
        self.assertEqual(self.login(server, "", headers={"X-Remote-User": "carol"})[0], 403)
        self.assertEqual(self.login(server, "", headers={"X-Other": "bob"})[0], 403)
        server.stop()
        self.assertIsNone(self.user("carol"))

        # Another store failure: a stored record that fails validation.
        self.edit_user("bob", password="")
        server = self.serve()
        self.assertEqual(self.login(server, "", headers={"X-Remote-User": "bob"})[0], 500)
        self.assert_logged(server, "/api/login: 500 127.0.0.1 password is empty")

    def test_header_is_honoured_only_from_trusted_proxies(self):
        self.set_method("proxy", {"header": "X-Remote-User", "trustedProxies": ["192.0.2.0/24"]})
        server = self.serve()
        self.assertEqual(self.login(server, "", headers={"X-Remote-User": "bob"})[0], 403)
        # A forwarding header names no peer: only the connection counts.
        self.assertEqual(self.login(server, "", headers={"X-Remote-User": "bob",
                                                         "X-Forwarded-For": "192.0.2.1"})[0], 403)


class NoAuthTest(AuthTestCase):
    def test_every_login_is_user_1(self):
        self.set_method("noauth", {})
        server = self.serve()
        status, _, body = server.request("GET", "/api/login")
        self.assertEqual(status, 200)
        self.assert_token_of(body, 1)
        server.stop()
        self.delete_user(1)
        server = self.serve()
        self.assertEqual(server.request("GET", "/api/login")[0], 500)
        self.assert_logged(server, "/api/login: 500 127.0.0.1 the resource does not exist")


class HookTest(AuthTestCase):
    def script(self, name, body):
        path = self.path(name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def answering(self, output, code=0):
        """A hook command that prints `output` exactly and exits with `code`."""
        self.hooks = getattr(self, "hooks", 0) + 1
        data = self.path("out-%d" % self.hooks)
        with open(data, "wb") as f:
            f.write(output.encode())
        return self.script("hook-%d.sh" % self.hooks, "cat '%s'\nexit %d\n" % (data, code))

    def with_hook(self, command):
        self.set_method("hook", {"command": command})
        return self.serve()

    def test_auth_creates_the_user_from_crlf_output(self):
        command = self.answering("hook.action=auth\r\n  user.scope = /srv/a=b \r\n"
                                 "USER.LOCALE=fr\r\nuser.perm.admin=true\r\n"
                                 "user.perm.share=false\r\nuser.commands=git  svn\r\n")
        server = self.with_hook(command)
        status, _, body = self.login(server, {"username": "carol", "password": "carol-pw"})
        self.assertEqual(status, 200, server.log())
        _, claims = self.assert_token_of(body, 3)
        user = dict(dict(claims)["user"])
        self.assertTrue(all(v for _, v in user["perm"]))  # admin implies share
        self.assertEqual(user["locale"], "en")  # the capitalised key was not recognised
        self.assertEqual(user["commands"], ["git", "", "svn"])
        self.assertTrue(user["lockPassword"])
        self.assert_logged(server, "user: carol, home dir: [/srv/a=b].")
        server.stop()
        carol = self.user("carol")
        self.assertEqual(carol["scope"], "/srv/a=b")
        self.assertTrue(os.path.isdir(self.path("srv", "a=b")))

    def test_arguments_environment_and_streams(self):
        record = self.path("record")
        program = self.script("record.sh", (
            "{ for a in \"$@\"; do printf '[%%s]\\n' \"$a\"; done\n"
            "  printf 'env %%s %%s\\n' \"$USERNAME\" \"$PASSWORD\"\n"
            "  printf 'stdin [%%s]\\n' \"$(cat)\"\n"
            "} > '%s'\n"
            "echo hook.action=auth >&2\n"
            "echo hook.action=pass\n") % record)
        env = dict(self.env, USERNAME="server-user", DV_TEST_WORD="from-env")
        self.set_method("hook", {"command": program + " $USERNAME ${PASSWORD}  x${DV_TEST_WORD}"})
        server = self.start(env=env)
        status, _, body = self.login(server, {"username": "bob", "password": "bob-pw"})
        self.assertEqual(status, 200)
        self.assert_token_of(body, 2)
        with open(record) as f:
            self.assertEqual(f.read(), "[bob]\n[bob-pw]\n[]\n[xfrom-env]\n"
                                       "env bob bob-pw\nstdin []\n")

    def test_actions_and_failures(self):
        cases = [
            ("pass, right password", self.answering("hook.action=pass\n"), "bob", "bob-pw", 200),
            ("pass, wrong password", self.answering("hook.action=pass\n"), "bob", "x", 403),
            ("pass, unknown user", self.answering("hook.action=pass\n"), "carol", "pw", 403),
            ("block", self.answering("hook.action=block\n"), "bob", "bob-pw", 403),
            ("other action", self.answering("hook.action=maybe\n"), "bob", "bob-pw", 500),
            ("non-zero exit", self.answering("hook.action=auth\n", code=1), "carol", "pw", 500),
            ("missing program", self.path("no-such-program"), "carol", "pw", 500),
            ("new user, password too long", self.answering("hook.action=auth\n"), "carol",
             "p" * 73, 500),
        ]
        for name, command, username, password, want in cases:
            with self.subTest(name):
                server = self.with_hook(command)
                status, _, _ = self.login(server, {"username": username, "password": password})
                self.assertEqual(status, want, server.log())
                if name == "other action":
                    self.assert_logged(server, "/api/login: 500 127.0.0.1 invalid hook action: maybe")
                if name == "non-zero exit":
                    self.assert_logged(server, "/api/login: 500 127.0.0.1 exit status 1")
                server.stop()
        self.assertIsNone(self.user("carol"))
        server = self.with_hook(self.answering("hook.action=auth\n"))
        self.assertEqual(self.login(server, "not json")[0], 403)

    def test_existing_user_is_written_only_when_something_changed(self):
        server = self.with_hook(self.answering("hook.action=auth\n"))
        before = self.user("bob")
        self.assertEqual(self.login(server, {"username": "bob", "password": "bob-pw"})[0], 200)
        server.stop()
        self.assertEqual(self.user("bob"), before)

        server = self.serve()
        self.assertEqual(self.login(server, {"username": "bob", "password": "new-pw"})[0], 200)
        server.stop()
        after = self.user("bob")
        self.assertNotEqual(after["password"], before["password"])
        self.assertTrue(after["lockPassword"])

        server = self.serve()
        self.assertEqual(self.login(server, {"username": "bob", "password": "new-pw"})[0], 200)
        self.assertEqual(self.login(server, {"username": "bob", "password": "bob-pw"})[0], 200)

    def test_home_directory_failure(self):
        self.change_settings(createUserDir=True)
        defaults = self.config("settings")["defaults"]
        defaults["scope"] = ""
        self.change_settings(defaults=defaults)
        server = self.with_hook(self.answering("hook.action=auth\n"))
        self.assertEqual(self.login(server, {"username": "..", "password": "pw"})[0], 500)
        self.assert_logged(server, "/api/login: 500 127.0.0.1 user: failed to mkdir user home dir: []")


if __name__ == "__main__":
    unittest.main()
