#!/usr/bin/env bash
# Public share links, in the same run on the same machine:
# 1. a public download of a shared 1 GiB file (curl -o /dev/null, RUNS times after a warm-up,
#    median) against nginx serving the same file with sendfile, both servers on one CPU and
#    curl on another (SERVER_CPU, CLIENT_CPU; default the last two); target >= 0.70;
# 2. the description of a password-protected link opened with its token, over 256 keep-alive
#    connections with wrk, against dirvane's own /health; target >= 0.50. The token stands for
#    the password, so this path must never pay for bcrypt.
# The file is random bytes under /tmp (SPARSE=1: a sparse file) and is removed afterwards.
# Usage: bench/share.sh path/to/dirvane [seconds]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=$(realpath "${1:?usage: share.sh path/to/dirvane [seconds]}")
secs=${2:-10}
runs=${RUNS:-7}
conns=256
threads=${WRK_THREADS:-4}
cores=$(nproc)
server_cpu=${SERVER_CPU:-$((cores > 1 ? cores - 2 : 0))}
client_cpu=${CLIENT_CPU:-$((cores - 1))}
size=$((1024 * 1024 * 1024))

scratch

json_field() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }

mkdir -p "$work/www" "$work/nginx" "$work/state"
file="$work/www/big.bin"
if [[ "${SPARSE:-0}" == 1 ]]; then
  truncate -s "$size" "$file"
else
  head -c "$size" /dev/urandom >"$file"
fi
chmod 644 "$file"

# dirvane, with a plain link to the file and a password link
dv_port=$(free_port)
hash=$("$bin" hash bench)
(cd "$work/state" && exec taskset -c "$server_cpu" "$bin" -d "$work/state/bench.db" \
  --root "$work/www" --port "$dv_port" --password "$hash" --log "") &
pids+=($!)
wait_port "$dv_port" /health
auth=$(curl -sf -X POST -d '{"username":"admin","password":"bench"}' "http://127.0.0.1:$dv_port/api/login")
plain=$(curl -sf -X POST -H "X-Auth: $auth" -d '{}' "http://127.0.0.1:$dv_port/api/share/big.bin" | json_field hash)
guarded=$(curl -sf -X POST -H "X-Auth: $auth" -d '{"password":"open sesame"}' \
  "http://127.0.0.1:$dv_port/api/share/big.bin")
guarded_hash=$(json_field hash <<<"$guarded")
guarded_token=$(json_field token <<<"$guarded")
dv_dl="http://127.0.0.1:$dv_port/api/public/dl/$plain"
dv_token="http://127.0.0.1:$dv_port/api/public/share/$guarded_hash?token=$guarded_token"
curl -sf -o /dev/null "$dv_token"

# nginx, configured as a production file server would be
ng_port=$(free_port)
nginx_conf "$work/nginx" "$ng_port" "$work/www" application/octet-stream 1
taskset -c "$server_cpu" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>/dev/null &
pids+=($!)
wait_port "$ng_port" /big.bin
ng_dl="http://127.0.0.1:$ng_port/big.bin"

# Prints bytes per second of one download, after checking that all of the file arrived.
fetch() {
  local out
  out=$(taskset -c "$client_cpu" curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "$1")
  read -r code got speed <<<"$out"
  if [[ "$code" != 200 || "$got" != "$size" ]]; then
    echo "download of $1 failed: status $code, $got bytes" >&2
    return 1
  fi
  echo "$speed"
}

fetch "$dv_dl" >/dev/null
fetch "$ng_dl" >/dev/null
dv_runs=(); ng_runs=()
for _ in $(seq "$runs"); do
  dv_runs+=("$(fetch "$dv_dl")")
  ng_runs+=("$(fetch "$ng_dl")")
done
echo "cores: $cores (servers on $server_cpu, curl on $client_cpu); file: 1 GiB $([[ "${SPARSE:-0}" == 1 ]] && echo sparse || echo random); runs: $runs each"
echo "dirvane public download runs (MB/s): $(for s in "${dv_runs[@]}"; do printf '%s ' "$(mbps "$s")"; done)"
echo "nginx runs (MB/s):                   $(for s in "${ng_runs[@]}"; do printf '%s ' "$(mbps "$s")"; done)"
dv=$(median "${dv_runs[@]}"); ng=$(median "${ng_runs[@]}")
dl_ratio=$(python3 -c "print(f'{$dv/$ng:.2f}')")
echo "public download: dirvane $(mbps "$dv") MB/s, nginx $(mbps "$ng") MB/s, ratio ${dl_ratio} (target >= 0.70)"

# The request rates need every CPU: the pinned server is restarted unpinned.
kill "${pids[0]}"; wait "${pids[0]}" 2>/dev/null || true
(cd "$work/state" && exec "$bin" -d "$work/state/bench.db" --root "$work/www" \
  --port "$dv_port" --password "$hash" --log "") &
pids[0]=$!
wait_port "$dv_port" /health
echo "wrk -t$threads -c$conns -d${secs}s"
health_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" "http://127.0.0.1:$dv_port/health")
token_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" "$dv_token")
echo "--- /health";  echo "$health_out"
echo "--- password link with its token";  echo "$token_out"
health=$(rps <<<"$health_out"); token=$(rps <<<"$token_out")
token_ratio=$(python3 -c "print(f'{$token/$health:.2f}')")
echo "token request: ${token} req/s, /health ${health} req/s, ratio ${token_ratio} (target >= 0.50)"
python3 -c "import sys; sys.exit(0 if $dv >= 0.7*$ng and $token >= 0.5*$health else 1)"
