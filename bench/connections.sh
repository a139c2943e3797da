#!/usr/bin/env bash
# The connection model under load: GET /health over 256 and 10,000 keep-alive connections with
# wrk against dirvane and against nginx serving a 15-byte static file, in the same run; then the
# server's resident memory and thread count while it holds 10,000 idle keep-alive connections.
# Usage: bench/connections.sh path/to/dirvane [seconds] [runs]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=$(realpath "${1:?usage: connections.sh path/to/dirvane [seconds] [runs]}")
secs=${2:-5}
runs=${3:-1}
threads=${WRK_THREADS:-4}
idle=${IDLE_CONNS:-10000}
# Both servers and wrk need room for 10,000 sockets each.
ulimit -n "$(ulimit -Hn)"

scratch

dv_port=$(free_port)
hash=$("$bin" hash bench)
(cd "$work" && exec "$bin" -d "$work/bench.db" --port "$dv_port" --password "$hash" --log "") &
dv_pid=$!
pids+=($dv_pid)
wait_port "$dv_port" /health

ng_port=$(free_port)
mkdir -p "$work/www" "$work/nginx"
printf '{"status":"OK"}' >"$work/www/health"
nginx_conf "$work/nginx" "$ng_port" "$work/www" text/plain
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>/dev/null &
pids+=($!)
wait_port "$ng_port" /health

echo "cores: $(nproc); wrk -t$threads -d${secs}s; median of $runs run(s)"
for conns in 256 10000; do
  dv_all=() ng_all=()
  for _ in $(seq "$runs"); do
    dv_all+=("$(wrk -t"$threads" -c"$conns" -d"${secs}s" "http://127.0.0.1:$dv_port/health" | rps)")
    ng_all+=("$(wrk -t"$threads" -c"$conns" -d"${secs}s" "http://127.0.0.1:$ng_port/health" | rps)")
  done
  dv=$(median "${dv_all[@]}")
  ng=$(median "${ng_all[@]}")
  ratio=$(python3 -c "print(f'{$dv/$ng:.2f}')")
  printf '/health, %5d connections: dirvane %8.0f req/s, nginx %8.0f req/s, ratio %s\n' \
    "$conns" "$dv" "$ng" "$ratio"
done

# Opens the idle connections (each sends one request and keeps the connection), then reads the
# server's VmRSS and Threads while they are held.
python3 - "$dv_port" "$dv_pid" "$idle" <<'PY'
import socket, sys, time
port, pid, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
def status():
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["VmRSS"].split()[0]) // 1024, int(fields["Threads"])
base_rss, base_threads = status()
socks = []
req = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    socks.append(s)
for s in socks:
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(4096)
time.sleep(1)
rss, threads = status()
print(f"idle keep-alive connections: {len(socks)}; server RSS {rss} MB (before {base_rss} MB), "
      f"threads {threads} (before {base_threads})")
for s in socks:
    s.close()
PY
