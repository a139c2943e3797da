#!/usr/bin/env bash
# Previews through the real server, beside the reference tools in the same run:
# - a cached thumbnail with wrk over 64 keep-alive connections, against nginx serving a file of
#   the same size (target >= 0.8);
# - uncached 256 px thumbnails of a real 5120x2880 photograph (Debian's
#   plasma-workspace-wallpapers), one request at a time, against vipsthumbnail on the same file
#   (target: within 1.2x of its time);
# - 16 concurrent first requests for the same uncached thumbnail, counting the cache stores (one
#   per resize) as the kernel reports the files created (target: exactly 1).
# Usage: bench/preview.sh path/to/dirvane [seconds]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=$(realpath "${1:?usage: preview.sh path/to/dirvane [seconds]}")
secs=${2:-10}
conns=64
threads=${WRK_THREADS:-4}
rounds=${PREVIEW_BENCH_ROUNDS:-10}

photo=$(find /usr/share/wallpapers -path '*/images/5120x2880.*' \( -name '*.jpg' -o -name '*.png' \) 2>/dev/null | sort | head -1)
[ -n "$photo" ] || { echo "no 5120x2880 wallpaper: install plasma-workspace-wallpapers" >&2; exit 1; }
ext=${photo##*.}

scratch


mkdir -p "$work/root" "$work/cache" "$work/www" "$work/nginx" "$work/vt"
for i in $(seq "$rounds"); do cp "$photo" "$work/root/photo$i.$ext"; done
cp "$photo" "$work/root/cached.$ext"
cp "$photo" "$work/root/crowd.$ext"
cat "$work/root"/* >/dev/null  # warm the page cache

dv_port=$(free_port)
hash=$("$bin" hash bench)
(cd "$work" && exec "$bin" -d "$work/bench.db" --port "$dv_port" --password "$hash" --root "$work/root" \
  --cache-dir "$work/cache" --log "" ) &
pids+=($!)
wait_port "$dv_port" /health
token=$(curl -sf -X POST "http://127.0.0.1:$dv_port/api/login" -d '{"username":"admin","password":"bench"}')
get() { curl -sf -o "${2:-/dev/null}" -H "X-Auth: $token" "http://127.0.0.1:$dv_port/api/preview/thumb/$1"; }

# --- uncached thumbnails, one at a time, against vipsthumbnail on the same photograph
get "cached.$ext" "$work/thumb.jpg"  # also the first resize of the run
t0=$(date +%s.%N)
for i in $(seq "$rounds"); do get "photo$i.$ext"; done
t1=$(date +%s.%N)
for i in $(seq "$rounds"); do
  vipsthumbnail "$photo" --size 256x256 --smartcrop centre -o "$work/vt/t$i.jpg[Q=95,strip]"
done
t2=$(date +%s.%N)
dv_ms=$(python3 -c "print(f'{($t1 - $t0) * 1000 / $rounds:.1f}')")
vt_ms=$(python3 -c "print(f'{($t2 - $t1) * 1000 / $rounds:.1f}')")

# --- a cached thumbnail against nginx serving a file of the same size
size=$(stat -c %s "$work/thumb.jpg")
head -c "$size" /dev/urandom >"$work/www/thumb.jpg"
ng_port=$(free_port)
nginx_conf "$work/nginx" "$ng_port" "$work/www" image/jpeg
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>/dev/null &
pids+=($!)
wait_port "$ng_port" /thumb.jpg
sleep 0.5  # the cache entry's background store
dv_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" -H "X-Auth: $token" \
  "http://127.0.0.1:$dv_port/api/preview/thumb/cached.$ext")
ng_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" "http://127.0.0.1:$ng_port/thumb.jpg")
dv=$(rps <<<"$dv_out"); ng=$(rps <<<"$ng_out")

# --- 16 concurrent first requests for one uncached thumbnail
stores=$(python3 - "$work" "$dv_port" "$token" "crowd.$ext" <<'PY'
import ctypes, hashlib, os, struct, sys, threading, urllib.request
work, port, token, name = sys.argv[1:]
real = os.path.realpath(os.path.join(work, "root", name))
key = real.encode().hex() + format(int(os.stat(real).st_mtime), "x") + b"thumb".hex()
h = hashlib.sha1(key.encode()).hexdigest()
leaf = os.path.join(work, "cache", h[0], h[1:3])
os.makedirs(leaf, exist_ok=True)
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_NONBLOCK)
libc.inotify_add_watch(fd, leaf.encode(), 0x100)  # IN_CREATE
barrier = threading.Barrier(16)
def fetch():
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/preview/thumb/{name}",
                                 headers={"X-Auth": token})
    barrier.wait()
    urllib.request.urlopen(req, timeout=60).read()
ts = [threading.Thread(target=fetch) for _ in range(16)]
for t in ts: t.start()
for t in ts: t.join()
import time; time.sleep(1)
count = 0
try:
    data = os.read(fd, 65536)
    off = 0
    while off < len(data):
        _, mask, _, length = struct.unpack_from("iIII", data, off)
        count += 1 if mask & 0x100 else 0
        off += 16 + length
except BlockingIOError:
    pass
print(count)
PY
)

echo "photo: $photo ($(vipsheader -f width "$photo")x$(vipsheader -f height "$photo")); cores: $(nproc)"
echo "--- cached thumbnail ($size bytes), wrk -t$threads -c$conns -d${secs}s"
echo "dirvane ${dv} req/s, nginx ${ng} req/s, ratio $(python3 -c "print(f'{$dv/$ng:.2f}')") (target >= 0.80)"
echo "--- uncached 256 px thumbnail, mean of $rounds"
echo "dirvane ${dv_ms} ms per request, vipsthumbnail ${vt_ms} ms per file, ratio $(python3 -c "print(f'{$dv_ms/$vt_ms:.2f}')") (target <= 1.20)"
echo "--- 16 concurrent first requests for one thumbnail: $stores resize(s) (target 1)"
python3 - "$dv" "$ng" "$dv_ms" "$vt_ms" "$stores" <<'PY'
import sys
dv, ng, dv_ms, vt_ms, stores = map(float, sys.argv[1:])
checks = [("cached thumbnail >= 0.8x nginx", dv >= 0.8 * ng),
          ("uncached thumbnail within 1.2x vipsthumbnail", dv_ms <= 1.2 * vt_ms),
          ("16 identical first requests resize once", stores == 1)]
for name, ok in checks:
    print(("PASS " if ok else "FAIL ") + name)
sys.exit(0 if all(ok for _, ok in checks) else 1)
PY
