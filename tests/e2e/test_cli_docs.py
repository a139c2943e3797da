"""The hidden docs command: one Markdown page per command of the real command tree, and the table
of contents printed for the directory."""

import os
import re
import stat
import unittest

from harness import DirvaneTestCase

FRONT = re.compile(r"\A---\ndescription: (?P<short>[^\n]*)\n---\n\n# (?P<path>[^\n]+)\n\n"
                   r"## Synopsis\n\n(?P<rest>.*)\Z", re.S)
TABLE_HEAD = "| Name | Shorthand | Usage |\n|------|-----------|-------|\n"
ROW = re.compile(r"\|(?P<name>[^|\n]+)\|(?P<short>[^|\n]?)\|(?P<usage>[^|\n]*)\|\n")
TOC_LINE = re.compile(r"\* \[(?P<name>[^\]]+)\]\(cli/(?P<file>[^)]+)\)")


def parse_table(text):
    """The rows of the flags table at the start of `text`, and what follows it."""
    assert text.startswith(TABLE_HEAD), text[:200]
    text = text[len(TABLE_HEAD):]
    rows = []
    while True:
        m = ROW.match(text)
        if not m:
            return rows, text
        rows.append((m["name"], m["short"], m["usage"]))
        text = text[m.end():]


def parse_page(text):
    """The parts of one page, checked against the page format on the way."""
    m = FRONT.match(text)
    assert m, text[:300]
    page = {"short": m["short"], "path": m["path"], "usage": None, "options": None,
            "inherited": None}
    rest = m["rest"]
    # The synopsis runs to the first part the format puts after it.
    cut = min([i for i in (rest.find("```\n"), rest.find("## Options\n"),
                           rest.find("### Inherited\n")) if i >= 0] or [len(rest)])
    page["synopsis"], rest = rest[:cut], rest[cut:]
    assert page["synopsis"].endswith("\n\n"), repr(page["synopsis"][-50:])
    if rest.startswith("```\n"):
        usage, sep, rest = rest[4:].partition("\n```\n\n")
        assert sep and "\n" not in usage, repr(usage)
        page["usage"] = usage
    if rest.startswith("## Options\n\n"):
        page["options"], rest = parse_table(rest[len("## Options\n\n"):])
        assert rest.startswith("\n"), repr(rest[:100])
        rest = rest[1:]
    if rest.startswith("### Inherited\n\n"):
        page["inherited"], rest = parse_table(rest[len("### Inherited\n\n"):])
        assert rest.startswith("\n"), repr(rest[:100])
        rest = rest[1:]
    assert rest == "", repr(rest[:200])
    return page


def read_page(path):
    with open(path) as f:
        return parse_page(f.read())


class DocsTest(DirvaneTestCase):
    def docs(self, *args):
        return self.run_cmd("docs", *args)

    def test_pages_and_table_of_contents_for_the_real_command_tree(self):
        out_dir = self.path("out")
        os.makedirs(os.path.join(out_dir, "nested", "dirvane-a-directory"))
        # Files that were there before are listed too, wherever they lie below; other names and
        # directories are not.
        open(os.path.join(out_dir, "nested", "dirvane-old-page.md"), "w").close()
        open(os.path.join(out_dir, "notes.md"), "w").close()
        with open(os.path.join(out_dir, "dirvane.md"), "w") as f:
            f.write("stale text that must go " * 500)

        out = self.docs("-p", "out")
        self.assertEqual(out.returncode, 0, out.stderr)

        pages = sorted(n for n in os.listdir(out_dir) if n.endswith(".md") and n != "notes.md")
        self.assertIn("dirvane.md", pages)
        self.assertIn("dirvane-hash.md", pages)
        self.assertIn("dirvane-upgrade.md", pages)
        self.assertIn("dirvane-version.md", pages)
        # Hidden: no page of its own, and not in the help listing.
        self.assertNotIn("dirvane-docs.md", pages)
        self.assertNotIn("docs", self.run_cmd("--help").stdout)

        # The table of contents: every page, the older one too, in byte order, then a blank line.
        self.assertTrue(out.stdout.endswith("\n\n"), repr(out.stdout[-20:]))
        lines = out.stdout[:-2].split("\n")
        entries = [TOC_LINE.fullmatch(line) for line in lines]
        self.assertTrue(all(entries), lines)
        names = [e["name"] for e in entries]
        self.assertEqual(names, sorted(names, key=lambda s: s.encode()))
        self.assertEqual(names[0], "dirvane")
        self.assertEqual(
            sorted(names),
            sorted([p[:-3].replace("-", " ") for p in pages] + ["dirvane old page"]))
        for e in entries:
            self.assertEqual(e["file"], e["name"].replace(" ", "-") + ".md")

        umask = os.umask(0)
        os.umask(umask)
        help_of_root = self.run_cmd("--help").stdout
        for name in pages:
            with self.subTest(page=name):
                full = os.path.join(out_dir, name)
                self.assertEqual(stat.S_IMODE(os.stat(full).st_mode), 0o666 & ~umask)
                with open(full) as f:
                    page = parse_page(f.read())
                path = page["path"].split(" ")
                self.assertEqual(path[0], "dirvane")
                self.assertEqual("-".join(path) + ".md", name)
                # The page names a command that exists, and that the help lists.
                help_text = self.run_cmd(*(path[1:] + ["--help"]))
                self.assertEqual(help_text.returncode, 0, help_text.stderr)
                if len(path) == 2:
                    self.assertRegex(help_of_root, r"\b%s\b" % re.escape(path[1]))
                # The help flag is a local flag; the rows are in name order; each flag exists.
                self.assertIsNotNone(page["options"])
                option_names = [r[0] for r in page["options"]]
                self.assertIn("help", option_names)
                self.assertEqual(option_names, sorted(option_names))
                for flag, short, _ in page["options"]:
                    self.assertIn("--" + flag, help_text.stdout)
                    if short:
                        self.assertIn("-" + short + ",--" + flag, help_text.stdout)
                if len(path) == 1:
                    self.assertIsNone(page["inherited"])
                    self.assertIn(("config", "c", "config file path"), page["options"])
                    self.assertIn(("database", "d", "database path"), page["options"])
                else:
                    # Every sub-command inherits exactly the persistent flags of the root.
                    self.assertEqual(page["inherited"], [("config", "c", "config file path"),
                                                         ("database", "d", "database path")])
                if page["usage"] is not None:
                    self.assertTrue(page["usage"].startswith(page["path"]), page["usage"])
                    self.assertTrue(page["usage"].endswith(" [flags]"), page["usage"])

        hash_page = read_page(os.path.join(out_dir, "dirvane-hash.md"))
        self.assertEqual(hash_page["short"], "Hashes a password")
        self.assertEqual(hash_page["usage"], "dirvane hash <password|-> [flags]")
        self.assertIn("bcrypt", hash_page["synopsis"])
        version_page = read_page(os.path.join(out_dir, "dirvane-version.md"))
        self.assertEqual(version_page["short"], "Print the version number")
        upgrade_page = read_page(os.path.join(out_dir, "dirvane-upgrade.md"))
        self.assertEqual(upgrade_page["short"], "Upgrades an old configuration")
        self.assertIn("DOES NOT", upgrade_page["synopsis"])
        self.assertEqual([r[0] for r in upgrade_page["options"]],
                         ["help", "old.config", "old.database"])
        root_page = read_page(os.path.join(out_dir, "dirvane.md"))
        self.assertEqual(root_page["usage"], "dirvane [flags]")

        # A command that only groups others (once they are registered) has a page without a
        # usage block, and lists the inherited flags.
        for group in ("config", "users", "cmds", "rules"):
            name = "dirvane-%s.md" % group
            if name in pages:
                with open(os.path.join(out_dir, name)) as f:
                    page = parse_page(f.read())
                self.assertIsNone(page["usage"], name)
                self.assertEqual([r[0] for r in page["inherited"]], ["config", "database"])

    def test_short_form_and_default_directory(self):
        os.mkdir(self.path("docs"))
        out = self.docs()
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(os.path.exists(self.path("docs", "dirvane.md")))
        os.mkdir(self.path("other"))
        self.assertEqual(self.docs("--path", "other").returncode, 0)
        self.assertEqual(sorted(os.listdir(self.path("other"))),
                         sorted(os.listdir(self.path("docs"))))

    def test_missing_directory_is_an_error_and_nothing_is_written(self):
        for args in ([], ["-p", "nowhere/deeper"]):
            with self.subTest(args=args):
                before = sorted(os.listdir(self.dir))
                out = self.docs(*args)
                self.assertEqual(out.returncode, 1)
                self.assertIn("no such file or directory", out.stderr.lower())
                self.assertEqual(out.stdout, "")
                self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_arguments_are_refused(self):
        os.mkdir(self.path("docs"))
        out = self.docs("extra")
        self.assertEqual(out.returncode, 1)
        self.assertEqual(os.listdir(self.path("docs")), [])


if __name__ == "__main__":
    unittest.main()
