#!/usr/bin/env python3
"""The benchmark table's own helpers: verdicts, figures, the generated trees."""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchtable import data, report  # noqa: E402
import table  # noqa: E402


class SectionsTest(unittest.TestCase):
    def test_each_section_runs_the_rows_of_its_name(self):
        # Loading the command line loads every group of rows, so a broken module fails here
        # rather than at the next full run; --only matches these names.
        names = [name for name, _ in table.SECTIONS]
        self.assertEqual(len(names), len(set(names)), names)
        for name, fn in table.SECTIONS:
            self.assertEqual(fn.__name__, name)


class RowTest(unittest.TestCase):
    def test_verdicts(self):
        cases = [
            # ratio, target, lower is better, ours, verdict
            (0.81, 0.8, False, "x", "pass"),
            (0.79, 0.8, False, "x", "MISS"),
            (0.8, 0.8, False, "x", "pass"),
            (150.0, 200, True, "x", "pass"),
            (230.0, 200, True, "x", "MISS"),
            (1.0, 1, True, "x", "pass"),
            (2.0, None, False, "x", "info"),
            (None, None, False, "1.8 µs", "info"),
            (None, 0.5, False, "failed: nothing answers", "FAILED"),
        ]
        for ratio, target, lower, ours, want in cases:
            row = report.Row("w", ours, "ref", ratio, target, lower_is_better=lower)
            self.assertEqual(row.verdict(), want, (ratio, target, lower, ours))

    def test_cells_say_the_direction_of_the_target(self):
        self.assertEqual(report.Row("w", "1", "2", 0.5, 0.7).cells()[3:],
                         ["0.50", "≥ 0.7", "MISS"])
        self.assertEqual(report.Row("w", "1", "2", 1.1, 1.2, lower_is_better=True).cells()[3:],
                         ["1.10", "≤ 1.2", "pass"])

    def test_markdown_escapes_bars(self):
        t = report.Table()
        t.rows.append(report.Row("tar cf - | pigz", "1", "2", 1.0, 1.0))
        self.assertIn("tar cf - \\| pigz", t.markdown())
        self.assertEqual(len(t.markdown().splitlines()), 3)


class FiguresTest(unittest.TestCase):
    def test_si(self):
        self.assertEqual(report.si(254000, "req/s"), "254k req/s")
        self.assertEqual(report.si(2.99e9, "B/s"), "2.99GB/s")
        self.assertEqual(report.si(557, "req/s"), "557 req/s")

    def test_secs(self):
        self.assertEqual(report.secs(0.0555), "55.5 ms")
        self.assertEqual(report.secs(4.171), "4.17 s")


class TreesTest(unittest.TestCase):
    def test_search_tree_has_the_entries_asked_for(self):
        with tempfile.TemporaryDirectory() as d:
            self.assertEqual(data.make_search_tree(d, 10000), 10000)

    def test_listing_dir_mixes_kinds(self):
        with tempfile.TemporaryDirectory() as d:
            data.make_listing_dir(d, 50)
            names = sorted(os.listdir(d))
            self.assertEqual(len(names), 50)
            exts = {os.path.splitext(n)[1] for n in names}
            self.assertTrue({"", ".bin", ".txt", ".jpg"} <= exts, exts)

    def test_archive_tree_has_the_size_and_count_asked_for(self):
        with tempfile.TemporaryDirectory() as d:
            data.make_archive_tree(d, 4 << 20, 120)
            files = [os.path.join(r, f) for r, _, fs in os.walk(d) for f in fs]
            self.assertEqual(len(files), 120)
            self.assertEqual(sum(os.path.getsize(f) for f in files), 4 << 20)


if __name__ == "__main__":
    unittest.main()
