"""frontend/build.sh builds frontend/dist again exactly when it is not the build of the sources
as they are now. What the files hold decides, not their times, so a copy or a checkout that
keeps older times, a deleted source or a dist changed by hand is never taken for a fresh build.

Each case runs the real script, with the real Vite, in a copy of the front-end: its sources
copied with their times, the installed packages linked rather than copied."""

import contextlib
import os
import shutil
import subprocess
import tempfile
import unittest

FRONTEND = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "frontend"))
LONG_AGO = 946684800  # 2000-01-01, older than any build


def backdate(path):
    os.utime(path, (LONG_AGO, LONG_AGO))


def write(path, text, old=True):
    with open(path, "w") as f:
        f.write(text)
    if old:
        backdate(path)


def read(path):
    with open(path) as f:
        return f.read()


class BuildDecisionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(FRONTEND, "node_modules", ".package-lock.json")):
            raise AssertionError("the front-end's packages are not installed: frontend/build.sh")
        cls.tmp = tempfile.mkdtemp(prefix="dirvane-frontend-")
        cls.dir = os.path.join(cls.tmp, "frontend")
        shutil.copytree(FRONTEND, cls.dir, ignore=shutil.ignore_patterns("node_modules", "dist"),
                        copy_function=shutil.copy2)
        # The packages as hard links, in directories of the copy's own; npm's and the build's
        # own files at the top are copied, so nothing written here reaches the real tree.
        modules = os.path.join(cls.dir, "node_modules")
        subprocess.run(["cp", "-al", os.path.join(FRONTEND, "node_modules"), modules], check=True)
        for name in os.listdir(modules):
            if name.startswith("."):
                path = os.path.join(modules, name)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                    shutil.copytree(os.path.join(FRONTEND, "node_modules", name), path,
                                    symlinks=True)
                else:
                    os.unlink(path)
                    shutil.copy2(os.path.join(FRONTEND, "node_modules", name), path)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(modules, ".dirvane-dist.sha256"))
        cls.extra = os.path.join(cls.dir, "public", "img", "extra.svg")
        write(cls.extra, "<svg xmlns='http://www.w3.org/2000/svg'/>\n")
        cls.build()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def build(cls):
        out = subprocess.run([os.path.join(cls.dir, "build.sh")], capture_output=True, text=True,
                             timeout=300)
        if out.returncode != 0:
            raise AssertionError("build.sh failed:\n" + out.stdout + out.stderr)

    def dist(self, *parts):
        return os.path.join(self.dir, "dist", *parts)

    def src(self, *parts):
        return os.path.join(self.dir, *parts)

    def test_builds_exactly_when_dist_is_not_the_build_of_the_sources(self):
        logo = "<svg xmlns='http://www.w3.org/2000/svg'><title>%s</title></svg>\n"

        def edit_logo():
            write(self.src("public", "img", "logo.svg"), logo % "edited long ago")

        def delete_source():
            os.unlink(self.extra)

        def edit_dist():
            write(self.dist("img", "logo.svg"), "changed by hand", old=False)

        def touch_only():
            os.utime(self.src("public", "img", "logo.svg"))

        cases = [
            # what, change, built again, what the build holds afterwards
            ("nothing changed", lambda: None, False, None),
            ("a source's time moved, its content did not", touch_only, False, None),
            ("a source edited, its time older than the build", edit_logo, True,
             lambda: self.assertEqual(read(self.dist("img", "logo.svg")),
                                      logo % "edited long ago")),
            ("a source deleted", delete_source, True,
             lambda: self.assertFalse(os.path.exists(self.dist("img", "extra.svg")))),
            ("a built file changed by hand", edit_dist, True,
             lambda: self.assertEqual(read(self.dist("img", "logo.svg")),
                                      read(self.src("public", "img", "logo.svg")))),
        ]
        for what, change, rebuilt, check in cases:
            with self.subTest(what):
                before = os.stat(self.dist("index.html"))
                change()
                self.build()
                after = os.stat(self.dist("index.html"))
                built = (before.st_ino, before.st_mtime_ns) != (after.st_ino, after.st_mtime_ns)
                self.assertEqual(built, rebuilt)
                if check:
                    check()


if __name__ == "__main__":
    unittest.main()
