"""Share links under attack: guessing hashes and passwords, every public way into a password
link without its password, and a link that expires while it is used and deleted."""

import http.client
import json
import os
import random
import sqlite3
import string
import threading
import time
import unittest

from harness import DirvaneTestCase

HASH_CHARS = string.ascii_letters + string.digits + "-_"


def get_from(server, source, path, headers=None):
    conn = http.client.HTTPConnection(server.host, server.port, timeout=10,
                                      source_address=(source, 0))
    try:
        conn.request("GET", path, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


class ShareAttackTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        for rel, data in {"docs/a.txt": b"ALPHA-CONTENT", "docs/sub/b.txt": b"BRAVO-CONTENT",
                          "docs-private/p.txt": b"PRIVATE"}.items():
            full = os.path.join(self.root, rel)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        self.server = self.start("--password", self.hash_password("secret"), "--root",
                                 self.root)
        status, _, body = self.server.request(
            "POST", "/api/login", body=json.dumps({"username": "admin", "password": "secret"}))
        self.assertEqual(status, 200)
        self.token = body.decode()

    def create(self, path, **body):
        status, _, raw = self.server.request("POST", "/api/share" + path, body=json.dumps(body),
                                             headers={"X-Auth": self.token})
        self.assertEqual(status, 200, raw)
        return json.loads(raw)

    def test_password_guesses_are_slowed_per_link_and_address(self):
        link = self.create("/docs", password="correct horse")
        other = self.create("/docs", password="other")
        h = link["hash"]
        # Opening the link without a password (the page's first look) is never counted.
        for _ in range(30):
            self.assertEqual(get_from(self.server, "127.0.0.1", "/api/public/share/" + h)[0], 401)
        statuses = [get_from(self.server, "127.0.0.1", "/api/public/share/" + h,
                             {"X-SHARE-PASSWORD": "guess-%d" % i})[0] for i in range(14)]
        self.assertEqual(statuses[:10], [401] * 10)
        self.assertEqual(statuses[10:], [429] * 4)
        status, headers, _ = get_from(self.server, "127.0.0.1", "/api/public/share/" + h,
                                      {"X-SHARE-PASSWORD": "correct%20horse"})
        # The guessing address waits for the link, however right the password.
        self.assertEqual(status, 429)
        self.assertGreaterEqual(int(headers["retry-after"]), 1)
        # Anyone else with the right password gets in: a stranger's guesses shut nobody out.
        status, _, raw = get_from(self.server, "127.0.0.3", "/api/public/dl/" + h + "/a.txt",
                                  {"X-SHARE-PASSWORD": "correct%20horse"})
        self.assertEqual((status, raw), (200, b"ALPHA-CONTENT"))
        # The link's token is no guess and still opens it; other links are not held back.
        status, _, raw = get_from(self.server, "127.0.0.1",
                                  "/api/public/dl/%s/a.txt?token=%s" % (h, link["token"]))
        self.assertEqual((status, raw), (200, b"ALPHA-CONTENT"))
        status, _, _ = get_from(self.server, "127.0.0.4", "/api/public/share/" + other["hash"],
                                {"X-SHARE-PASSWORD": "other"})
        self.assertEqual(status, 200)
        # Once the wait is over the right password opens it and the count starts afresh.
        time.sleep(int(headers["retry-after"]))
        status, _, _ = get_from(self.server, "127.0.0.1", "/api/public/share/" + h,
                                {"X-SHARE-PASSWORD": "correct%20horse"})
        self.assertEqual(status, 200)
        self.assertEqual(get_from(self.server, "127.0.0.1", "/api/public/share/" + h,
                                  {"X-SHARE-PASSWORD": "wrong"})[0], 401)

    def test_hashes_are_unguessable_and_guessing_them_is_slowed(self):
        hashes = {self.create("/docs/a.txt")["hash"] for _ in range(200)}
        self.assertEqual(len(hashes), 200)
        for h in hashes:
            self.assertEqual(len(h), 8)
            self.assertTrue(set(h) <= set(HASH_CHARS), h)
        # Every character position varies: the hashes come from a random source.
        for i in range(8):
            self.assertGreater(len({h[i] for h in hashes}), 30, i)

        rng = random.Random(7)
        guesses = ["".join(rng.choice(HASH_CHARS) for _ in range(8)) for _ in range(60)]
        answers = [get_from(self.server, "127.0.0.5", "/api/public/dl/" + g) for g in guesses]
        statuses = [a[0] for a in answers]
        self.assertEqual(statuses[:50], [404] * 50)
        self.assertEqual(set(statuses[50:]), {429})
        self.assertTrue(all(a[2] == answers[0][2] for a in answers[:50]))
        # While it waits, the guesser learns nothing, not even of a link that exists: a hit
        # answered at full speed would give the walk its pace back. Other addresses are not
        # held back.
        known = sorted(hashes)[0]
        self.assertEqual(get_from(self.server, "127.0.0.5", "/api/public/dl/" + known)[0], 429)
        self.assertEqual(get_from(self.server, "127.0.0.6", "/api/public/dl/" + known)[2],
                         b"ALPHA-CONTENT")
        self.assertEqual(get_from(self.server, "127.0.0.6", "/api/public/dl/zzzzzzzz")[0], 404)

    def test_many_visitors_behind_one_address_open_a_link_at_once(self):
        # Only unknown hashes count against an address: a crowd opening a real link together,
        # far more than the free failures, is never held back.
        link = self.create("/docs/")["hash"]
        guarded = self.create("/docs/", password="open sesame")
        paths = ["/api/public/dl/%s/a.txt" % link,
                 "/api/public/dl/%s/a.txt?token=%s" % (guarded["hash"], guarded["token"])]
        answers = []
        lock = threading.Lock()

        def visit(i):
            got = get_from(self.server, "127.0.0.7", paths[i % 2])
            with lock:
                answers.append((got[0], got[2]))

        threads = [threading.Thread(target=visit, args=(i,)) for i in range(200)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(answers, [(200, b"ALPHA-CONTENT")] * 200)

    def test_a_password_link_gives_nothing_without_its_password(self):
        link = self.create("/docs", password="pw")
        dir_link = link["hash"]
        file_link = self.create("/docs/a.txt", password="pw")["hash"]
        other_token = self.create("/docs", password="other")["token"]
        ways = [
            "/api/public/share/%s", "/api/public/share/%s/", "/api/public/share/%s/a.txt",
            "/api/public/share/%s/sub", "/api/public/share/%s/sub/b.txt",
            "/api/public/dl/%s", "/api/public/dl/%s/a.txt", "/api/public/dl/%s/a.txt?inline=true",
            "/api/public/dl/%s/sub/b.txt", "/api/public/dl/%s?algo=zip",
            "/api/public/dl/%s?algo=tar&files=a.txt,sub", "/api/public/dl/%s/sub?algo=targz",
            "/api/public/dl/%s?files=a.txt", "/api/public/dl/%s?token=",
            "/api/public/dl/%s?token=" + other_token, "/api/public/share/%s?token=" + "A" * 128,
            "/api/public/dl/%s/../a.txt", "/api/public/dl/%s%%2Fa.txt",
        ]
        headers_tried = [{}, {"X-SHARE-PASSWORD": ""}, {"Cookie": "auth=" + self.token},
                         {"X-Auth": self.token}]
        for h in (dir_link, file_link):
            for way in ways:
                for headers in headers_tried:
                    status, _, raw = self.server.request("GET", way % h, headers=headers)
                    self.assertEqual(status, 401, (way, headers))
                    for secret in (b"ALPHA", b"BRAVO", b"a.txt", b"b.txt", b"PK\x03\x04"):
                        self.assertNotIn(secret, raw, (way, headers))
                status, _, raw = self.server.request("HEAD", way % h)
                self.assertNotIn(b"ALPHA", raw, way)
        # With the password the same ways open.
        status, _, raw = self.server.request("GET", "/api/public/dl/%s/a.txt" % dir_link,
                                             headers={"X-SHARE-PASSWORD": "pw"})
        self.assertEqual((status, raw), (200, b"ALPHA-CONTENT"))

    def test_an_expiring_link_used_and_deleted_at_once(self):
        db = self.path("dirvane.db")
        for round_ in range(3):
            link = self.create("/docs", expires="1", unit="seconds")
            h, expire = link["hash"], link["expire"]
            late = []
            errors = []
            stop = threading.Event()

            def visit():
                while not stop.is_set():
                    started = time.time()
                    for path in ("/api/public/share/%s" % h, "/api/public/dl/%s/a.txt" % h,
                                 "/api/public/dl/%s?algo=zip" % h):
                        status, _, raw = self.server.request("GET", path)
                        if status >= 500:
                            errors.append((path, status, raw))
                        # A request that began a whole second after the expiry is refused.
                        if status == 200 and started >= expire + 1:
                            late.append((path, started))

            visitors = [threading.Thread(target=visit) for _ in range(6)]
            for t in visitors:
                t.start()
            try:
                time.sleep(max(0.0, expire - time.time()) + 0.05 * round_)
                status, _, raw = self.server.request("DELETE", "/api/share/" + h,
                                                     headers={"X-Auth": self.token})
                self.assertEqual(status, 200, raw)
                time.sleep(1.5)
            finally:
                stop.set()
                for t in visitors:
                    t.join()
            self.assertEqual(errors, [])
            self.assertEqual(late, [])
            # The visitors' misses slowed 127.0.0.1 down; another address sees the link gone.
            self.assertEqual(get_from(self.server, "127.0.0.%d" % (20 + round_),
                                      "/api/public/share/" + h)[0], 404)
        with sqlite3.connect(db) as conn:
            self.assertEqual(conn.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            self.assertEqual(conn.execute("SELECT COUNT(*) FROM Link").fetchone()[0], 0)
        conn.close()
        self.assertEqual(self.server.request("GET", "/health")[0], 200)


if __name__ == "__main__":
    unittest.main()
