"""The cap on the share links one user holds, against the real server: a user with the share
permission cannot fill the database with links."""

import json
import unittest

from test_auth import AuthTestCase

PERMS = ("admin", "execute", "create", "rename", "modify", "delete", "share", "download")


class ShareCapTest(AuthTestCase):
    def setUp(self):
        super().setUp()
        # bob, no administrator, may share.
        record = self.user("bob")
        record["perm"] = {k: k in ("share", "download") for k in PERMS}
        self.edit_user("bob", perm=record["perm"])
        with open(self.path("notes.txt"), "w") as f:
            f.write("NOTES")

    def token(self, server, name, password):
        status, _, body = self.login(server, {"username": name, "password": password})
        self.assertEqual(status, 200, body)
        return body.decode()

    def share(self, server, token):
        return server.request("POST", "/api/share/notes.txt", body="{}",
                              headers={"X-Auth": token})

    def test_creation_beyond_the_cap_is_refused(self):
        out = self.run_cmd("config", "set", "--max-shares-per-user", "3")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(self.config("settings")["maxSharesPerUser"], 3)
        server = self.serve()
        bob = self.token(server, "bob", "bob-pw")
        for _ in range(3):
            self.assertEqual(self.share(server, bob)[0], 200)
        status, _, body = self.share(server, bob)
        self.assertEqual((status, body), (
            403, b"403 Forbidden: too many share links: each user may hold 3; delete some first\n"))
        # The cap is each user's own.
        admin = self.token(server, "admin", "admin-pw")
        self.assertEqual(self.share(server, admin)[0], 200)
        # Deleting one makes room for one.
        status, _, raw = server.request("GET", "/api/shares", headers={"X-Auth": bob})
        links = json.loads(raw)
        self.assertEqual(len(links), 3)
        status, _, _ = server.request("DELETE", "/api/share/" + links[0]["hash"],
                                      headers={"X-Auth": bob})
        self.assertEqual(status, 200)
        self.assertEqual(self.share(server, bob)[0], 200)
        self.assertEqual(self.share(server, bob)[0], 403)

    def test_the_default_cap_and_no_cap(self):
        self.assertEqual(self.config("settings").get("maxSharesPerUser", 1000), 1000)
        self.change_settings(maxSharesPerUser=0)
        server = self.serve()
        bob = self.token(server, "bob", "bob-pw")
        for _ in range(5):
            self.assertEqual(self.share(server, bob)[0], 200)
        server.stop()
        self.change_settings(maxSharesPerUser=5)
        server = self.serve()
        self.assertEqual(self.share(server, bob)[0], 403)

    def test_records_without_the_member_keep_the_default(self):
        settings = self.config("settings")
        for key in ("maxSharesPerUser", "trustedProxies", "allowedHosts"):
            settings.pop(key, None)
        self.set_config("settings", settings)
        server = self.serve()
        admin = self.token(server, "admin", "admin-pw")
        status, _, raw = server.request("GET", "/api/settings", headers={"X-Auth": admin})
        shown = json.loads(raw)
        self.assertEqual((shown["maxSharesPerUser"], shown["trustedProxies"],
                          shown["allowedHosts"]), (1000, [], []))


if __name__ == "__main__":
    unittest.main()
