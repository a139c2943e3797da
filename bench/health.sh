#!/usr/bin/env bash
# GET /health over 256 concurrent keep-alive connections with wrk, against dirvane and against
# nginx serving a 15-byte static file, in the same run on the same machine.
# Usage: bench/health.sh path/to/dirvane [seconds]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=$(realpath "${1:?usage: health.sh path/to/dirvane [seconds]}")
secs=${2:-10}
conns=256
threads=${WRK_THREADS:-4}

scratch


# dirvane
dv_port=$(free_port)
hash=$("$bin" hash bench)
(cd "$work" && exec "$bin" -d "$work/bench.db" --port "$dv_port" --password "$hash" --log "" ) &
pids+=($!)
wait_port "$dv_port" /health

# nginx with a static file of the same 15 bytes
ng_port=$(free_port)
mkdir -p "$work/www" "$work/nginx"
printf '{"status":"OK"}' >"$work/www/health"
nginx_conf "$work/nginx" "$ng_port" "$work/www" text/plain
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>/dev/null &
pids+=($!)
wait_port "$ng_port" /health

echo "cores: $(nproc); wrk -t$threads -c$conns -d${secs}s"
dv_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" "http://127.0.0.1:$dv_port/health")
ng_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" "http://127.0.0.1:$ng_port/health")
echo "--- dirvane";  echo "$dv_out"
echo "--- nginx";    echo "$ng_out"
dv=$(rps <<<"$dv_out"); ng=$(rps <<<"$ng_out")
ratio=$(python3 -c "print(f'{$dv/$ng:.2f}')")
echo "dirvane ${dv} req/s, nginx ${ng} req/s, ratio ${ratio} (target >= 0.50)"
python3 -c "import sys; sys.exit(0 if $dv >= 0.5*$ng else 1)"
