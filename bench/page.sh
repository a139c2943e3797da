#!/usr/bin/env bash
# GET of the front-end page (the template rendered with the current settings on every request)
# over 256 concurrent keep-alive connections with wrk, against dirvane and against nginx serving
# the very bytes dirvane rendered as a static file, in the same run on the same machine.
# Usage: bench/page.sh path/to/dirvane [seconds]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=$(realpath "${1:?usage: page.sh path/to/dirvane [seconds]}")
secs=${2:-10}
conns=256
threads=${WRK_THREADS:-4}
fixture=$(realpath "$(dirname "$0")/../tests/data/frontend/dist")

scratch


# dirvane, serving the test front-end
dv_port=$(free_port)
hash=$("$bin" hash bench)
(cd "$work" && exec "$bin" -d "$work/bench.db" --port "$dv_port" --password "$hash" --log "" \
   --assets "$fixture") &
pids+=($!)
wait_port "$dv_port" /settings

# nginx with the page dirvane renders, as a static file
ng_port=$(free_port)
mkdir -p "$work/www" "$work/nginx"
curl -sf "http://127.0.0.1:$dv_port/settings" -o "$work/www/page.html"
nginx_conf "$work/nginx" "$ng_port" "$work/www" text/html
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>/dev/null &
pids+=($!)
wait_port "$ng_port" /page.html

echo "page: $(wc -c <"$work/www/page.html") bytes"
echo "cores: $(nproc); wrk -t$threads -c$conns -d${secs}s"
dv_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" "http://127.0.0.1:$dv_port/settings")
ng_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" "http://127.0.0.1:$ng_port/page.html")
echo "--- dirvane";  echo "$dv_out"
echo "--- nginx";    echo "$ng_out"
dv=$(rps <<<"$dv_out"); ng=$(rps <<<"$ng_out")
ratio=$(python3 -c "print(f'{$dv/$ng:.2f}')")
echo "dirvane ${dv} req/s, nginx ${ng} req/s, ratio ${ratio} (target >= 0.50)"
python3 -c "import sys; sys.exit(0 if $dv >= 0.5*$ng else 1)"
