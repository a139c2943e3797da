"""The npm `webdav` client (the library JavaScript apps and tools build on) against the real
server: folders and files with non-ASCII names, a lock held and released with the token it sends
without brackets, copy, move, quota and delete, all checked on disk."""

import json
import os
import shutil
import subprocess
import unittest

from dav_harness import DavCase

HERE = os.path.dirname(os.path.abspath(__file__))
NODE = shutil.which("node")


@unittest.skipIf(NODE is None, "node is not installed")
class DavJsClientTest(DavCase):
    def test_the_js_client_round_trips_and_locks(self):
        job = {"url": self.url, "username": "admin", "password": self.password}
        run = subprocess.run([NODE, os.path.join(HERE, "dav_node_client.mjs"), json.dumps(job)],
                             capture_output=True, text=True, timeout=120)
        lines = run.stdout.strip().splitlines()
        self.assertTrue(lines, run.stderr)
        got = json.loads(lines[-1])
        self.assertEqual(run.returncode, 0, got)
        self.assertEqual(got["listed"], ["tägliche.txt"])
        self.assertEqual(got["read"], "first ✓\n")
        self.assertTrue(got["token"].startswith("opaquelocktoken:"), got["token"])
        self.assertEqual(got["unlockedWrite"], 423)
        with open(os.path.join(self.root, "Notizen über", "tägliche.txt"), "rb") as f:
            self.assertEqual(f.read(), b"second\n")
        self.assertGreater(got["quota"]["available"], 0)
        self.assertTrue(got["exists"])
        self.assertFalse(got["afterDelete"])
        self.assertFalse(os.path.exists(os.path.join(self.root, "verschoben.txt")))
        # Unlocked with the bare token: the file takes writes from anyone with the right again.
        status = self.dav("PUT", "/Notizen%20%C3%BCber/t%C3%A4gliche.txt", b"third")[0]
        self.assertEqual(status, 204)


if __name__ == "__main__":
    unittest.main()
