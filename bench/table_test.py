#!/usr/bin/env python3
"""The benchmark table's own helpers: verdicts, figures, the generated trees."""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import table  # noqa: E402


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
            row = table.Row("w", ours, "ref", ratio, target, lower_is_better=lower)
            self.assertEqual(row.verdict(), want, (ratio, target, lower, ours))

    def test_cells_say_the_direction_of_the_target(self):
        self.assertEqual(table.Row("w", "1", "2", 0.5, 0.7).cells()[3:],
                         ["0.50", "≥ 0.7", "MISS"])
        self.assertEqual(table.Row("w", "1", "2", 1.1, 1.2, lower_is_better=True).cells()[3:],
                         ["1.10", "≤ 1.2", "pass"])

    def test_markdown_escapes_bars(self):
        t = table.Table()
        t.rows.append(table.Row("tar cf - | pigz", "1", "2", 1.0, 1.0))
        self.assertIn("tar cf - \\| pigz", t.markdown())
        self.assertEqual(len(t.markdown().splitlines()), 3)


class FiguresTest(unittest.TestCase):
    def test_si(self):
        self.assertEqual(table.si(254000, "req/s"), "254k req/s")
        self.assertEqual(table.si(2.99e9, "B/s"), "2.99GB/s")
        self.assertEqual(table.si(557, "req/s"), "557 req/s")

    def test_secs(self):
        self.assertEqual(table.secs(0.0555), "55.5 ms")
        self.assertEqual(table.secs(4.171), "4.17 s")


class TreesTest(unittest.TestCase):
    def test_search_tree_has_the_entries_asked_for(self):
        with tempfile.TemporaryDirectory() as d:
            self.assertEqual(table.make_search_tree(d, 10000), 10000)

    def test_listing_dir_mixes_kinds(self):
        with tempfile.TemporaryDirectory() as d:
            table.make_listing_dir(d, 50)
            names = sorted(os.listdir(d))
            self.assertEqual(len(names), 50)
            exts = {os.path.splitext(n)[1] for n in names}
            self.assertTrue({"", ".bin", ".txt", ".jpg"} <= exts, exts)

    def test_archive_tree_has_the_size_and_count_asked_for(self):
        with tempfile.TemporaryDirectory() as d:
            table.make_archive_tree(d, 4 << 20, 120)
            files = [os.path.join(r, f) for r, _, fs in os.walk(d) for f in fs]
            self.assertEqual(len(files), 120)
            self.assertEqual(sum(os.path.getsize(f) for f in files), 4 << 20)


if __name__ == "__main__":
    unittest.main()
