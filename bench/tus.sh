#!/usr/bin/env bash
# A 1 GiB resumable upload in 50 MB chunks against one POST of the same file, and 16 resumable
# uploads at once against 16 POSTs at once, in the same run: the table's "tus" rows.
# Usage: bench/tus.sh path/to/build [--quick]
set -euo pipefail
build=$(realpath "${1:?usage: tus.sh path/to/build [--quick]}")
shift
exec python3 "$(dirname "$0")/table.py" "$build" --only tus "$@"
