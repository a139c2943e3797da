#!/usr/bin/env bash
# An authenticated request through withUser (GET /api/renew with a token: token check,
# settings load, user load and a fresh token) against GET /health of the same server, in the
# same run, each over 256 concurrent keep-alive connections with wrk.
# Usage: bench/auth.sh path/to/dirvane [seconds]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=$(realpath "${1:?usage: auth.sh path/to/dirvane [seconds]}")
secs=${2:-10}
conns=256
threads=${WRK_THREADS:-4}

scratch

refused() { awk '/Non-2xx or 3xx responses/ {print $5}'; }

port=$(free_port)
hash=$("$bin" hash bench)
(cd "$work" && exec "$bin" -d "$work/bench.db" --port "$port" --password "$hash" --log "") &
pids+=($!)
wait_port "$port" /health
token=$(curl -sf -X POST --data '{"username":"admin","password":"bench"}' \
  "http://127.0.0.1:$port/api/login")
curl -sf -H "X-Auth: $token" "http://127.0.0.1:$port/api/renew" >/dev/null

echo "cores: $(nproc); wrk -t$threads -c$conns -d${secs}s"
auth_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" -H "X-Auth: $token" \
  "http://127.0.0.1:$port/api/renew")
health_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" "http://127.0.0.1:$port/health")
echo "--- /api/renew with a token"; echo "$auth_out"
echo "--- /health";                 echo "$health_out"
if [[ -n $(refused <<<"$auth_out") ]]; then echo "renewal answered with errors" >&2; exit 1; fi
auth=$(rps <<<"$auth_out"); health=$(rps <<<"$health_out")
ratio=$(python3 -c "print(f'{$auth/$health:.2f}')")
echo "renew ${auth} req/s, health ${health} req/s, ratio ${ratio} (target >= 0.50)"
python3 -c "import sys; sys.exit(0 if $auth >= 0.5*$health else 1)"
