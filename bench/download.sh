#!/usr/bin/env bash
# Download of one 1 GiB file over loopback with curl -o /dev/null, from dirvane's file-response
# code (bench/serve_file.cpp) and from nginx serving the same file with sendfile, in the same run
# on the same machine. Each server gets one warm-up download, then RUNS timed ones; the median
# counts. The file is random bytes under /tmp (SPARSE=1: a sparse file) and is removed afterwards.
# Both servers run on one CPU and curl on another (SERVER_CPU, CLIENT_CPU; default the last two),
# so that where the scheduler happens to place them does not decide the comparison.
# Usage: bench/download.sh path/to/dv_bench_serve_file
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=$(realpath "${1:?usage: download.sh path/to/dv_bench_serve_file}")
runs=${RUNS:-7}
cores=$(nproc)
server_cpu=${SERVER_CPU:-$((cores > 1 ? cores - 2 : 0))}
client_cpu=${CLIENT_CPU:-$((cores - 1))}
size=$((1024 * 1024 * 1024))

scratch


mkdir -p "$work/www" "$work/nginx"
file="$work/www/big.bin"
if [[ "${SPARSE:-0}" == 1 ]]; then
  truncate -s "$size" "$file"
else
  head -c "$size" /dev/urandom >"$file"
fi
chmod 644 "$file"

# dirvane's file responses
dv_port=$(free_port)
taskset -c "$server_cpu" "$bin" "$file" 127.0.0.1 "$dv_port" >/dev/null &
pids+=($!)
wait_port "$dv_port" /big.bin

# nginx, configured as a production file server would be
ng_port=$(free_port)
nginx_conf "$work/nginx" "$ng_port" "$work/www" application/octet-stream 1
taskset -c "$server_cpu" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>/dev/null &
pids+=($!)
wait_port "$ng_port" /big.bin

# Prints bytes per second of one download, after checking that all of the file arrived.
fetch() {
  local out
  out=$(taskset -c "$client_cpu" curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "http://127.0.0.1:$1/big.bin")
  read -r code got speed <<<"$out"
  if [[ "$code" != 200 || "$got" != "$size" ]]; then
    echo "download from port $1 failed: status $code, $got bytes" >&2
    return 1
  fi
  echo "$speed"
}

fetch "$dv_port" >/dev/null
fetch "$ng_port" >/dev/null
dv_runs=(); ng_runs=()
for _ in $(seq "$runs"); do
  dv_runs+=("$(fetch "$dv_port")")
  ng_runs+=("$(fetch "$ng_port")")
done

echo "cores: $cores (servers on $server_cpu, curl on $client_cpu); file: 1 GiB $([[ "${SPARSE:-0}" == 1 ]] && echo sparse || echo random); runs: $runs each"
echo "dirvane runs (MB/s): $(for s in "${dv_runs[@]}"; do printf '%s ' "$(mbps "$s")"; done)"
echo "nginx runs (MB/s):   $(for s in "${ng_runs[@]}"; do printf '%s ' "$(mbps "$s")"; done)"
dv=$(median "${dv_runs[@]}"); ng=$(median "${ng_runs[@]}")
ratio=$(python3 -c "print(f'{$dv/$ng:.2f}')")
echo "dirvane $(mbps "$dv") MB/s, nginx $(mbps "$ng") MB/s, ratio ${ratio} (target >= 0.70)"
python3 -c "import sys; sys.exit(0 if $dv >= 0.7*$ng else 1)"
