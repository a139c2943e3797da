#!/usr/bin/env bash
# Deleting a folder of 100,000 entries into the trash and restoring it, each timed with curl,
# against one `mv` of the same folder in the same run: the table's "trash" row.
# Usage: bench/trash.sh path/to/build [--quick]
set -euo pipefail
build=$(realpath "${1:?usage: trash.sh path/to/build [--quick]}")
shift
exec python3 "$(dirname "$0")/table.py" "$build" --only trash "$@"
