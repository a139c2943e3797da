#!/usr/bin/env bash
# WebDAV against Apache's mod_dav on the same tree, rclone's WebDAV server as a second peer:
# PROPFIND of 1,000 entries, GET and PUT of 1 GiB, Basic against token small GETs; the table's
# "dav" rows.
# Usage: bench/dav.sh path/to/build [--quick]
set -euo pipefail
build=$(realpath "${1:?usage: dav.sh path/to/build [--quick]}")
shift
exec python3 "$(dirname "$0")/table.py" "$build" --only dav "$@"
