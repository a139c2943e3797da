#!/usr/bin/env bash
# Name search over a generated tree of 1,000,000 entries (100 top directories of 10
# directories of 999 files, less 100), in the same run on the same machine, warm caches, RUNS times each,
# median: GET /api/search with one term (curl -o /dev/null) against `find -iname '*term*'`
# and `fdfind -HI -i -F term` over the same tree. Targets: dirvane at least as fast as find,
# and at least 0.70 of fdfind's speed.
# The tree lives under TREE_DIR (default a fresh directory under /tmp) and is removed afterwards
# unless KEEP=1.
# Usage: bench/search.sh path/to/dirvane
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=$(realpath "${1:?usage: search.sh path/to/dirvane}")
runs=${RUNS:-5}
term=${TERM_QUERY:-f0777}

work=${TREE_DIR:-$(mktemp -d /tmp/dv_search_XXXXXX)}
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ "${KEEP:-0}" == 1 ]] || rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/state"
if [[ ! -e "$work/.complete" ]]; then
  python3 - "$work/www" <<'PY'
import os, sys
root = sys.argv[1]
for top in range(100):
    for sub in range(10):
        d = os.path.join(root, "t%02d" % top, "s%d" % sub)
        os.makedirs(d, exist_ok=True)
        # 1,100 directories and 998,900 files: 1,000,000 entries below the root.
        for f in range(899 if top == 0 and sub == 0 else 999):
            open(os.path.join(d, "f%04d.txt" % f), "wb").close()
open(os.path.join(root, "..", ".complete"), "wb").close()
PY
fi
entries=$(find "$work/www" -mindepth 1 | wc -l)

port=$(free_port)
hash=$("$bin" hash bench)
(cd "$work/state" && exec "$bin" -d "$work/state/bench.db" --root "$work/www" --port "$port" \
  --password "$hash" --log "") &
pids+=($!)
wait_port "$port" /health
auth=$(curl -sf -X POST -d '{"username":"admin","password":"bench"}' "http://127.0.0.1:$port/api/login")
url="http://127.0.0.1:$port/api/search/?query=$term"

# median_secs CMD...: the median wall time of RUNS runs of CMD (after one warm-up), seconds.
median_secs() {
  "$@" >/dev/null
  local times=()
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

dv_count=$(curl -sf -H "X-Auth: $auth" "$url" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
find_count=$(find "$work/www" -iname "*$term*" | wc -l)
fd_count=$(fdfind -HI -i -F "$term" "$work/www" | wc -l)

dv=$(median_secs curl -sf -o /dev/null -H "X-Auth: $auth" "$url")
fi=$(median_secs find "$work/www" -iname "*$term*")
fd=$(median_secs fdfind -HI -i -F "$term" "$work/www")

echo "search over $entries entries, term $term (matches: dirvane $dv_count, find $find_count, fdfind $fd_count)"
printf 'dirvane %.3fs  find -iname %.3fs  fdfind -HI %.3fs\n' "$dv" "$fi" "$fd"
awk -v dv="$dv" -v fi="$fi" -v fd="$fd" 'BEGIN {
  printf "speed vs find: %.2f (target >= 1.00)\n", fi / dv
  printf "speed vs fdfind: %.2f (target >= 0.70)\n", fd / dv
  exit !(fi / dv >= 1.0 && fd / dv >= 0.70)
}'
[[ "$dv_count" == "$find_count" && "$dv_count" == "$fd_count" ]] || { echo "match counts differ"; exit 1; }
