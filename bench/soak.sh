#!/usr/bin/env bash
# Memory under sustained mixed load: the real server on a scratch tree, driven by wrk with a mix
# of requests (listings of 30, 200 and 2,000 entries, a 10-byte raw download, a cached
# thumbnail, a name search in a small tree, a token renewal) for ROUNDS rounds of SECS seconds.
# After each round, and SETTLE seconds after the last, prints the server's RSS, anonymous RSS
# (smaps_rollup), thread count, the peaks seen while the round ran (sampled every 0.5 s),
# requests per second and errors. The last line sums the run up for bench/table.py:
#   summary before_mb=B peak_mb=P peak_threads=T after_mb=A rps=R errors=E
# Allocators and glibc's tunables are compared without rebuilding:
#   DV_PRELOAD  a library given to the server as LD_PRELOAD (jemalloc, mimalloc);
#   DV_ENV      extra environment for the server, e.g. "MALLOC_ARENA_MAX=2 MALLOC_CONF=...".
# CONNS (200) and WRK_THREADS (4) set wrk's connections and threads.
# Usage: bench/soak.sh path/to/dirvane [rounds] [seconds]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=$(realpath "${1:?usage: soak.sh path/to/dirvane [rounds] [seconds]}")
rounds=${2:-10}
secs=${3:-45}
conns=${CONNS:-200}
threads=${WRK_THREADS:-4}
settle=${SETTLE:-30}
ulimit -n "$(ulimit -Hn)"

scratch

# The scratch tree.
root="$work/root"
mkdir -p "$root" "$work/cache"
for n in 30 200 2000; do
  mkdir -p "$root/d$n"
  (cd "$root/d$n" && seq -f "f%05g.txt" "$n" | xargs touch)
done
printf '0123456789' >"$root/tiny.txt"
vips gaussnoise "$root/photo.jpg" 1600 1200
for top in $(seq 10); do
  mkdir -p "$root/tree/t$top"
  (cd "$root/tree/t$top" && seq -f "n%03g.txt" 50 | xargs touch)
done

port=$(free_port)
hash=$("$bin" hash bench)
# DV_ENV is split on spaces on purpose: it is a list of NAME=value words.
# shellcheck disable=SC2086
(cd "$work" && exec env ${DV_PRELOAD:+LD_PRELOAD=$DV_PRELOAD} ${DV_ENV:-} "$bin" \
  -d "$work/bench.db" --port "$port" --password "$hash" --root "$root" \
  --cache-dir "$work/cache" --log "") &
pids+=($!)
wait_port "$port" /health
# The server is the exec'd child of the subshell: its pid is the subshell's.
pid=${pids[0]}
token=$(curl -sf -X POST -d '{"username":"admin","password":"bench"}' \
  "http://127.0.0.1:$port/api/login")
base="http://127.0.0.1:$port"
urls=(/api/resources/d30/ /api/resources/d200/ /api/resources/d2000/ /api/raw/tiny.txt
  /api/preview/thumb/photo.jpg "/api/search/tree/?query=n04" /api/renew)
for u in "${urls[@]}"; do
  curl -sf -o /dev/null -H "X-Auth: $token" "$base$u" || { echo "GET $u failed" >&2; exit 1; }
done
sleep 0.5  # the thumbnail's background store

{
  echo 'local paths = {'
  for u in "${urls[@]}"; do echo "  \"$u\","; done
  echo '}'
  cat <<'LUA'
math.randomseed(os.time())
function request() return wrk.format("GET", paths[math.random(#paths)]) end
LUA
} >"$work/mix.lua"

# where: "db_conns heaps" of the server now: descriptors open on the database file (one per
# pooled SQLite connection) and 64 MiB-aligned anonymous reservations of 64 MiB, which is what
# each of glibc's secondary arenas maps (with another allocator it counts whatever matches).
where() {
  python3 - "$pid" "$work/bench.db" <<'PY'
import os, sys
pid, db = sys.argv[1], sys.argv[2]
fds = 0
for fd in os.listdir(f"/proc/{pid}/fd"):
    try:
        fds += os.readlink(f"/proc/{pid}/fd/{fd}") == os.path.realpath(db)
    except OSError:  # closed since the listing
        pass
heaps, run = 0, None
for line in open(f"/proc/{pid}/maps"):
    parts = line.split()
    lo, hi = (int(x, 16) for x in parts[0].split("-"))
    if len(parts) > 5:  # a file or a named region ends any run of anonymous ones
        run = None
        continue
    # A heap starts on a 64 MiB boundary; its used part and its reserve are two mappings.
    if lo % (64 << 20) == 0 or not (run and run[1] == lo):
        run = [lo, hi]
    else:
        run[1] = hi
    if run[0] % (64 << 20) == 0 and run[1] - run[0] == 64 << 20:
        heaps += 1
print(fds, heaps)
PY
}

# mem: "rss_mb anon_mb threads" of the server now.
mem() {
  local rss anon thr
  rss=$(awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$pid/status")
  thr=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
  anon=$(awk '/^Anonymous:/ {print int($2 / 1024)}' "/proc/$pid/smaps_rollup")
  echo "$rss $anon $thr"
}

# line LABEL [PEAK_RSS PEAK_THREADS REQS ERRORS]: one row of the table, the server as it is now.
line() {
  local rss anon thr db heaps
  read -r rss anon thr <<<"$(mem)"
  read -r db heaps <<<"$(where)"
  printf '%-8s %8s %8s %8s %9s %9s %10s %8s %8s %6s\n' "$1" "$rss" "$anon" "$thr" "${2:--}" \
    "${3:--}" "${4:--}" "${5:--}" "$db" "$heaps"
}

echo "cores: $(nproc); wrk -t$threads -c$conns, $rounds x ${secs}s;" \
  "LD_PRELOAD=${DV_PRELOAD:-none}; env: ${DV_ENV:-none}"
printf '%-8s %8s %8s %8s %9s %9s %10s %8s %8s %6s\n' round rss_MB anon_MB threads peakRSS peakThr \
  req/s errors db_conns heaps
line before
before_rss=$(mem | cut -d' ' -f1)
max_rss=0 max_thr=0 all_errors=0 rps_sum=0
for r in $(seq "$rounds"); do
  wrk -t"$threads" -c"$conns" -d"${secs}s" -H "X-Auth: $token" -s "$work/mix.lua" "$base/" \
    >"$work/wrk.out" 2>&1 &
  wrk_pid=$!
  peak_rss=0 peak_thr=0
  while kill -0 "$wrk_pid" 2>/dev/null; do
    read -r rss _ thr <<<"$(mem)"
    ((rss > peak_rss)) && peak_rss=$rss
    ((thr > peak_thr)) && peak_thr=$thr
    sleep 0.5
  done
  wait "$wrk_pid"
  errors=$(awk '/Non-2xx or 3xx responses/ {n += $5}
    /Socket errors/ {gsub(",", ""); n += $4 + $6 + $8 + $10} END {print n + 0}' "$work/wrk.out")
  read -r rss _ thr <<<"$(mem)"
  ((rss > peak_rss)) && peak_rss=$rss
  ((thr > peak_thr)) && peak_thr=$thr
  ((peak_rss > max_rss)) && max_rss=$peak_rss
  ((peak_thr > max_thr)) && max_thr=$peak_thr
  all_errors=$((all_errors + errors))
  round_rps=$(rps <"$work/wrk.out")
  rps_sum=$(awk -v a="$rps_sum" -v b="$round_rps" 'BEGIN {print a + b}')
  line "$r" "$peak_rss" "$peak_thr" "$round_rps" "$errors"
done
sleep "$settle"
line "+${settle}s"
echo "summary before_mb=$before_rss peak_mb=$max_rss peak_threads=$max_thr" \
  "after_mb=$(mem | cut -d' ' -f1) rps=$(awk -v a="$rps_sum" -v n="$rounds" 'BEGIN {printf "%.0f", a / n}')" \
  "errors=$all_errors"
