#!/usr/bin/env bash
# GET of the front-end page (the template rendered with the current settings on every request)
# over 256 concurrent keep-alive connections with wrk, against dirvane and against nginx serving
# the very bytes dirvane rendered as a static file, in the same run on the same machine.
# Usage: bench/page.sh path/to/dirvane [seconds]
set -euo pipefail
bin=$(realpath "${1:?usage: page.sh path/to/dirvane [seconds]}")
secs=${2:-10}
conns=256
threads=${WRK_THREADS:-4}
fixture=$(realpath "$(dirname "$0")/../tests/data/frontend/dist")

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do curl -sf "http://127.0.0.1:$1$2" >/dev/null && return 0; sleep 0.1; done; return 1; }
rps() { awk '/Requests\/sec/ {print $2}'; }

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
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$ng_port;
    location / { root $work/www; default_type text/html; }
  }
}
CONF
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
