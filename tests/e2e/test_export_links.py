"""Commands that write a file given by path (config export, users export, the backup of users
import --replace, docs) onto a symbolic link planted at that path: the link itself is replaced
by the new file, and the file it pointed to is left as it was."""

import json
import os
import stat
import unittest

from harness import DirvaneTestCase

VICTIM_TEXT = "the victim's own content\n"


class ExportOntoPlantedLinkTest(DirvaneTestCase):
    def setUp(self):
        super().setUp()
        # Its accounts have short passwords; the minimum length has tests of its own.
        self.ok("config", "init", "--minimum-password-length", "0")
        self.ok("users", "add", "admin", "pw", "--perm.admin")
        # Where the link is planted stands for a directory others may write, such as /tmp.
        self.shared = self.path("shared")
        os.mkdir(self.shared)
        self.victim = self.path("victim.txt")
        with open(self.victim, "w") as f:
            f.write(VICTIM_TEXT)
        os.chmod(self.victim, 0o644)

    def ok(self, *args):
        out = self.run_cmd(*args)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def plant(self, name, target=None):
        link = os.path.join(self.shared, name)
        os.symlink(target or self.victim, link)
        return link

    def assert_victim_untouched(self):
        with open(self.victim) as f:
            self.assertEqual(f.read(), VICTIM_TEXT)
        self.assertEqual(stat.S_IMODE(os.stat(self.victim).st_mode), 0o644)

    def assert_private_file(self, path):
        st = os.lstat(path)
        self.assertTrue(stat.S_ISREG(st.st_mode), "still a link" if stat.S_ISLNK(st.st_mode)
                        else oct(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        with open(path) as f:
            return f.read()

    def assert_no_leftovers(self):
        self.assertEqual([n for n in os.listdir(self.shared) if n.startswith(".")], [])

    def test_config_export_replaces_the_link_not_its_target(self):
        for name in ("c.json", "c.yaml"):
            with self.subTest(name=name):
                link = self.plant(name)
                self.ok("config", "export", link)
                self.assert_victim_untouched()
                text = self.assert_private_file(link)
                self.assertIn("settings", text)
                self.assertIn("auther", text)
        self.assert_no_leftovers()

    def test_users_export_replaces_the_link_not_its_target(self):
        link = self.plant("u.json")
        self.ok("users", "export", link)
        self.assert_victim_untouched()
        users = json.loads(self.assert_private_file(link))
        self.assertEqual([u["username"] for u in users], ["admin"])
        self.assert_no_leftovers()

    def test_a_dangling_link_is_replaced_and_nothing_made_where_it_pointed(self):
        elsewhere = self.path("made-by-export.json")
        link = self.plant("c.json", target=elsewhere)
        self.ok("config", "export", link)
        self.assertFalse(os.path.lexists(elsewhere))
        self.assertIn("settings", self.assert_private_file(link))

    def test_users_import_backup_replaces_a_link_in_the_working_directory(self):
        self.ok("users", "export", "u.json")
        link = self.path("users.backup.json")
        os.symlink(self.victim, link)
        self.ok("users", "import", "u.json", "--replace")
        self.assert_victim_untouched()
        backup = json.loads(self.assert_private_file(link))
        self.assertEqual([u["username"] for u in backup], ["admin"])

    def test_docs_pages_replace_links_planted_as_their_names(self):
        pages = self.path("pages")
        os.mkdir(pages)
        # Learn one page's name, then plant a link there and write the pages again.
        self.ok("docs", "--path", pages)
        name = sorted(os.listdir(pages))[0]
        os.remove(os.path.join(pages, name))
        os.symlink(self.victim, os.path.join(pages, name))
        self.ok("docs", "--path", pages)
        self.assert_victim_untouched()
        page = os.path.join(pages, name)
        self.assertTrue(stat.S_ISREG(os.lstat(page).st_mode))
        with open(page) as f:
            self.assertIn("dirvane", f.read())

    def test_a_directory_at_the_path_is_refused(self):
        os.mkdir(os.path.join(self.shared, "d.json"))
        out = self.run_cmd("config", "export", os.path.join(self.shared, "d.json"))
        self.assertEqual(out.returncode, 1)
        self.assertIn("is a directory", out.stderr)
        self.assertEqual(os.listdir(os.path.join(self.shared, "d.json")), [])
        self.assert_no_leftovers()


if __name__ == "__main__":
    unittest.main()
