"""Resumable uploads with two real tus clients against the real server: tus-js-client (in Node,
from the front-end's packages) and tuspy (Debian's python3-tuspy): interrupted and resumed,
resumed after the server was killed, pieces sent in parallel and joined, checksums,
termination."""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import unittest

from test_tus import TusCase

HERE = os.path.dirname(os.path.abspath(__file__))
NODE = shutil.which("node")
TUSPY = "/usr/bin/python3"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class ClientCase(TusCase):
    def endpoint(self, folder=""):
        return "http://%s:%d/api/tus/%s" % (self.server.host, self.server.port, folder)

    def source(self, size):
        data = os.urandom(size)
        path = self.path("source.bin")
        with open(path, "wb") as f:
            f.write(data)
        return path, data

    def run_client(self, argv, job):
        out = subprocess.run(argv + [json.dumps(job)], capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = out.stdout.strip().splitlines()
        self.assertTrue(lines, out.stderr)
        return json.loads(lines[-1])

    def js(self, **job):
        job.setdefault("token", self.tokens["admin"])
        job.setdefault("endpoint", self.endpoint())
        return self.run_client([NODE, os.path.join(HERE, "tus_node_client.mjs")], job)

    def py(self, **job):
        job.setdefault("token", self.tokens["admin"])
        job.setdefault("endpoint", self.endpoint())
        return self.run_client([TUSPY, os.path.join(HERE, "tus_py_client.py")], job)


@unittest.skipIf(NODE is None, "node is not installed")
class TusJsClientTest(ClientCase):
    def test_interrupted_at_several_points_and_resumed_over_an_existing_file(self):
        old = self.write("docs/movie.bin", b"the old content")
        path, data = self.source(3 << 20)
        got = self.js(file=path, chunkSize=256 << 10, abortAt=[256 << 10, 1 << 20, 2816 << 10],
                      metadata={"filename": "movie.bin", "destination": "/docs",
                                "override": "true"}, target=old)
        self.assertNotIn("error", got)
        self.assertEqual(got["resumes"], 3)
        self.assertEqual(got["checks"], [sha256(b"the old content")] * 3)
        self.assertEqual(self.content("docs/movie.bin"), data)

    def test_resumed_after_the_server_was_killed(self):
        path, data = self.source(2 << 20)
        got = self.js(file=path, chunkSize=512 << 10, stopAt=1 << 20,
                      metadata={"filename": "k.bin"})
        self.assertEqual(got["stopped"], 1 << 20)
        self.server.stop(signal.SIGKILL)
        self.server = self.restart(self.server)
        url = "http://%s:%d%s" % (self.server.host, self.server.port,
                                  "/api/tus/" + got["url"].rsplit("/", 1)[1])
        self.assertEqual(self.offset(url.split(str(self.server.port), 1)[1]), 1 << 20)
        got = self.js(file=path, chunkSize=512 << 10, uploadUrl=url, metadata={"filename": "k.bin"})
        self.assertNotIn("error", got)
        self.assertEqual(self.content("k.bin"), data)

    def test_parallel_pieces_joined_by_concatenation(self):
        path, data = self.source((5 << 20) + 123)
        got = self.js(file=path, chunkSize=1 << 20, parallel=4, metadata={"filename": "p.bin"})
        self.assertNotIn("error", got)
        self.assertEqual(self.content("p.bin"), data)
        self.assertEqual(os.listdir(os.path.join(self.root, ".dirvane-uploads")), [])

    def test_termination(self):
        path, _ = self.source(1 << 20)
        got = self.js(file=path, chunkSize=256 << 10, stopAt=256 << 10,
                      metadata={"filename": "gone.bin"})
        url = got["url"]
        got = self.js(terminate=url)
        self.assertEqual(got, {"terminated": url})
        self.assertEqual(self.tus("HEAD", "/api/tus/" + url.rsplit("/", 1)[1])[0], 404)
        self.assertFalse(os.path.exists(os.path.join(self.root, "gone.bin")))


@unittest.skipUnless(os.path.exists(TUSPY), "no system python")
class TuspyTest(ClientCase):
    def test_chunks_with_checksums_resumed_by_url(self):
        path, data = self.source(1 << 20)
        got = self.py(file=path, chunkSize=100000, checksum=True, chunks=3,
                      metadata={"filename": "py.bin"})
        self.assertEqual(got.get("offset"), 300000, got)
        self.assertFalse(os.path.exists(os.path.join(self.root, "py.bin")))
        got = self.py(file=path, chunkSize=100000, checksum=True, url=got["url"],
                      metadata={"filename": "py.bin"})
        self.assertEqual(got.get("offset"), len(data), got)
        self.assertEqual(self.content("py.bin"), data)
