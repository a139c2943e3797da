#!/usr/bin/env python3
"""Fails when a package includes a header of a package above it, or of one it does not declare.

The packages and their order come from src/backend/CMakeLists.txt, where each package is added
after every package it may use; a package's declared dependencies are the dv_<name> targets in
the DEPS of its dirvane_library call. A package may include its own headers, those of a package
listed before it that it declares, and nothing else of ours. Test sources (*_test.cpp and the
testing headers) may also include what their test target declares.
"""

import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BACKEND = os.path.join(ROOT, "src", "backend")
INCLUDE = re.compile(r'^\s*#\s*include\s+"backend/([^"]+)"', re.M)


def package_order():
    text = open(os.path.join(BACKEND, "CMakeLists.txt")).read()
    order = []
    for sub in re.findall(r"^add_subdirectory\((\S+)\)", text, re.M):
        order.append(sub)
        nested = os.path.join(BACKEND, sub, "CMakeLists.txt")
        for inner in re.findall(r"^add_subdirectory\((\S+)\)", open(nested).read(), re.M):
            order.append(sub + "/" + inner)
    return order


def declared(pkg):
    """{'library': set of packages, 'tests': set of packages} named as dv_ targets."""
    text = open(os.path.join(BACKEND, pkg, "CMakeLists.txt")).read()
    lib, tests = set(), set()
    for kind, body in re.findall(r"(dirvane_library|dirvane_header_library|dirvane_test|"
                                 r"add_library|target_link_libraries)\(([^)]*)\)", text, re.S):
        names = set(re.findall(r"\bdv_([a-z0-9_]+)", body))
        is_library = kind in ("dirvane_library", "dirvane_header_library")
        (lib if is_library else tests).update(names)
    return lib, tests


def main():
    order = package_order()
    rank = {p: i for i, p in enumerate(order)}
    # Targets are named after the last element of the package's directory.
    by_target = {p.split("/")[-1]: p for p in order}
    problems = []
    for pkg in order:
        lib, tests = declared(pkg)
        lib_pkgs = {by_target[t] for t in lib if t in by_target}
        test_pkgs = lib_pkgs | {by_target[t] for t in tests if t in by_target}
        pkg_dir = os.path.join(BACKEND, pkg)
        for dirpath, dirnames, filenames in os.walk(pkg_dir):
            # A nested package is checked as itself.
            dirnames[:] = [d for d in dirnames
                           if os.path.relpath(os.path.join(dirpath, d), BACKEND) not in rank]
            for name in filenames:
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, ROOT)
                is_test = name.endswith("_test.cpp") or "testing" in rel or "test_" in name
                allowed = test_pkgs if is_test else lib_pkgs
                for header in INCLUDE.findall(open(path, errors="replace").read()):
                    target = os.path.dirname(header)
                    while target and target not in rank:
                        target = os.path.dirname(target)
                    if not target or target == pkg or target.startswith(pkg + "/internal"):
                        continue
                    if rank[target] > rank[pkg]:
                        problems.append("%s includes %s: %s is above %s" % (rel, header, target, pkg))
                    elif target not in allowed and not (is_test and target in lib_pkgs):
                        problems.append("%s includes %s: %s does not declare dv_%s" %
                                        (rel, header, pkg, target.split("/")[-1]))
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
