#!/usr/bin/env bash
# A 1 GiB tar.gz of 5,000 generated files unpacked on the server (POST /api/extract, its task
# followed to the end) against `tar xzf` of the same file, in the same run, RUNS times each
# (median); prints the table's row. Target: at least 0.9 of tar's speed.
# Usage: bench/extract.sh BUILD_DIR [--quick]
set -euo pipefail
build=${1:?usage: extract.sh BUILD_DIR [--quick]}
shift
exec python3 "$(dirname "$0")/table.py" "$build" --only extract "$@"
