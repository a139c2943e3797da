#!/usr/bin/env bash
# Upload of a 1 GiB body to POST /api/resources over loopback with curl, against dd writing
# the same bytes to the same disk, in the same run. Also reports the server's peak resident
# memory while it streams a 2 GiB zip archive of a directory.
# Usage: bench/upload.sh path/to/dirvane [work-dir]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=$(realpath "${1:?usage: upload.sh path/to/dirvane [work-dir]}")
base=${2:-$(dirname "$bin")}
work=$(mktemp -d "$base/upload-bench.XXXXXX")
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

seconds() { python3 -c "import time; print(time.monotonic())"; }

mkdir -p "$work/root" "$work/src"
head -c $((1 << 30)) /dev/urandom >"$work/src/body.bin"
sync

port=$(free_port)
hash=$("$bin" hash bench)
(cd "$work" && exec "$bin" -d "$work/bench.db" --port "$port" --password "$hash" --root "$work/root" --log "") &
pid=$!
wait_port "$port" /health
token=$(curl -sf -X POST --data '{"username":"admin","password":"bench"}' "http://127.0.0.1:$port/api/login")

best_dd=0; best_up=0
for run in 1 2 3; do
  rm -f "$work/root/dd.bin" "$work/root/up.bin"; sync
  t0=$(seconds)
  dd if="$work/src/body.bin" of="$work/root/dd.bin" bs=1M status=none
  t1=$(seconds)
  curl -sf -H "X-Auth: $token" -H "Expect:" -X POST -T "$work/src/body.bin" \
    "http://127.0.0.1:$port/api/resources/up.bin" >/dev/null
  t2=$(seconds)
  cmp -s "$work/src/body.bin" "$work/root/up.bin" || { echo "uploaded file differs" >&2; exit 1; }
  dd_mbs=$(python3 -c "print(f'{1024/($t1-$t0):.0f}')")
  up_mbs=$(python3 -c "print(f'{1024/($t2-$t1):.0f}')")
  echo "run $run: dd ${dd_mbs} MB/s, upload ${up_mbs} MB/s"
  best_dd=$(python3 -c "print(max($best_dd, $dd_mbs))"); best_up=$(python3 -c "print(max($best_up, $up_mbs))")
done
ratio=$(python3 -c "print(f'{$best_up/$best_dd:.2f}')")
echo "upload best ${best_up} MB/s, dd best ${best_dd} MB/s, ratio ${ratio} (target >= 0.70)"

# The client's own ceiling: the same curl upload into nginx, which discards the body unread.
ng_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  client_max_body_size 0;
  server { listen 127.0.0.1:$ng_port; location / { return 200; } }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>/dev/null &
ng_pid=$!
sleep 0.5
best_ng=0
for run in 1 2 3; do
  speed=$(curl -s -o /dev/null -w '%{speed_upload}' -H "Expect:" -X POST -T "$work/src/body.bin" \
    "http://127.0.0.1:$ng_port/discard")
  best_ng=$(python3 -c "print(max($best_ng, round($speed / 1048576)))")
done
kill "$ng_pid" 2>/dev/null || true
echo "curl into nginx discarding the body: best ${best_ng} MB/s (the client's ceiling)"

# Peak memory while streaming a 2 GiB archive (two 1 GiB files, stored in the zip as .mp4).
rm -f "$work/root/dd.bin"
mkdir -p "$work/root/big"
mv "$work/root/up.bin" "$work/root/big/a.mp4"
cp "$work/src/body.bin" "$work/root/big/b.mp4"
rss() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }
idle=$(rss)
peak=$idle
curl -sf -H "X-Auth: $token" "http://127.0.0.1:$port/api/raw/big?algo=zip" -o /dev/null &
curl_pid=$!
while kill -0 "$curl_pid" 2>/dev/null; do
  now=$(rss); [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.05
done
wait "$curl_pid"
grow=$(( (peak - idle) / 1024 ))
echo "archive of 2 GiB: idle RSS $((idle / 1024)) MB, peak RSS $((peak / 1024)) MB, growth ${grow} MB (target < 64)"
python3 -c "import sys; sys.exit(0 if $best_up >= 0.7*$best_dd and $grow < 64 else 1)"
