"""The table: one row per workload, with its verdict against the target, written as aligned
text for the terminal and as Markdown for bench/results.md."""

import threading


def si(value, unit):
    """1234567 -> '1.23M unit'."""
    for factor, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(value) >= factor:
            return f"{value / factor:.3g}{prefix}{unit}" if unit == "B/s" else \
                f"{value / factor:.3g}{prefix} {unit}"
    return f"{value:.3g} {unit}".strip()


def secs(value):
    return f"{value * 1000:.1f} ms" if value < 1 else f"{value:.2f} s"


class Row:
    """One line of the table. `ratio` is ours over the reference as a speed (higher is better)
    unless `lower_is_better`; `target` is compared with it."""

    def __init__(self, workload, ours="", reference="", ratio=None, target=None,
                 lower_is_better=False, note="", why=""):
        self.workload = workload
        # Why a miss is a miss: the limit and the profile that shows it. Listed under the table.
        self.why = why
        self.ours = ours
        self.reference = reference
        self.ratio = ratio
        self.target = target
        self.lower_is_better = lower_is_better
        self.note = note

    def verdict(self):
        if self.ours.startswith("failed"):
            return "FAILED"
        if self.target is None or self.ratio is None:
            return "info" if self.ratio is not None or self.ours else "—"
        ok = self.ratio <= self.target if self.lower_is_better else self.ratio >= self.target
        return "pass" if ok else "MISS"

    def cells(self):
        ratio = "—" if self.ratio is None else f"{self.ratio:.2f}"
        if self.target is None:
            target = "—"
        else:
            target = ("≤ " if self.lower_is_better else "≥ ") + f"{self.target:g}"
        verdict = self.verdict()
        if verdict == "MISS" and self.why:
            verdict += " (why: below)"
        return [self.workload, self.ours or "—", self.reference or "—", ratio, target, verdict]


class Table:
    HEAD = ["workload", "Dirvane", "reference", "ratio", "target", "result"]

    def __init__(self):
        self.rows = []
        self.lock = threading.Lock()

    def add(self, row):
        with self.lock:
            self.rows.append(row)
        print("  " + " | ".join(row.cells()), flush=True)

    def markdown(self):
        lines = ["| " + " | ".join(self.HEAD) + " |", "|" + "---|" * len(self.HEAD)]
        for row in self.rows:
            lines.append("| " + " | ".join(c.replace("|", "\\|") for c in row.cells()) + " |")
        return "\n".join(lines + self.whys("- "))

    def whys(self, bullet):
        notes = [f"{bullet}{r.workload}: {r.why}" for r in self.rows
                 if r.why and r.verdict() == "MISS"]
        return ["", "Why the misses miss:"] + notes if notes else []

    def text(self):
        cells = [self.HEAD] + [r.cells() for r in self.rows]
        widths = [max(len(c[i]) for c in cells) for i in range(len(self.HEAD))]
        out = []
        for n, c in enumerate(cells):
            out.append("  ".join(c[i].ljust(widths[i]) for i in range(len(c))).rstrip())
            if n == 0:
                out.append("  ".join("-" * w for w in widths))
        return "\n".join(out + self.whys("  "))
