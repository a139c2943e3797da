#!/usr/bin/env bash
# Serves a data directory of its own with the built server: the files below DATA/files, the
# database DATA/dirvane.db and the preview cache DATA/cache beside them. Prints the address to
# open once the server answers and, when it made the database, the administrator's generated
# password as the last lines. The server's own flags and DV_* variables apply (DV_PORT,
# DV_ADDRESS, DV_BASEURL, ...).
# Usage: scripts/run.sh path/to/dirvane DATA
set -euo pipefail
bin=${1:?usage: run.sh path/to/dirvane DATA}
data=${2:?usage: run.sh path/to/dirvane DATA}
mkdir -p "$data/files" "$data/cache"
db="$data/dirvane.db"
address=${DV_ADDRESS:-127.0.0.1}
port=${DV_PORT:-8080}
baseurl=${DV_BASEURL:-}
baseurl=${baseurl%/}

# Something already answering on the port would make the server stop at once; say so plainly.
if (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null; then
  echo "Port $port on $address is already in use. Choose another, for example:" >&2
  echo "  DV_PORT=$((port + 1)) make run" >&2
  exit 1
fi

args=(--database "$db" --root "$data/files" --cache-dir "$data/cache")
password=
if [ ! -s "$db" ]; then
  # 18 random bytes are 24 characters of Base64, always: well above the 12 characters a new
  # installation asks of account passwords.
  password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
  args+=(--username admin --password "$("$bin" hash "$password")")
fi

"$bin" "${args[@]}" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null' INT TERM
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then wait "$pid"; exit $?; fi
  sleep 0.1
done

host=$address
[ -n "$host" ] || host=127.0.0.1
case $host in *:*) host="[$host]" ;; esac
echo
echo "Dirvane is running: open http://$host:$port$baseurl/ (Ctrl-C stops it)"
if [ -n "$password" ]; then
  echo "Administrator: admin"
  echo "Password: $password (shown once)"
fi
wait "$pid"
