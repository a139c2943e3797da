#!/usr/bin/env bash
# GET /api/users as an administrator with 1,000 stored users, over 256 concurrent keep-alive
# connections with wrk, against dirvane's own /health in the same run; target >= 0.50.
# The users are written into the database with the server stopped (one bcrypt hash shared by
# all, so that setting up costs no thousand hashings); the answer is checked to list them all
# with empty passwords before anything is timed.
# Usage: bench/users.sh path/to/dirvane [seconds] [users]
set -euo pipefail
. "$(dirname "$0")/lib.sh"
bin=$(realpath "${1:?usage: users.sh path/to/dirvane [seconds] [users]}")
secs=${2:-10}
count=${3:-1000}
conns=256
threads=${WRK_THREADS:-4}

work=$(mktemp -d /tmp/dv_users_XXXXXX)
chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/www"
hash=$("$bin" hash bench)
port=$(free_port)
serve() {
  (cd "$work" && exec "$bin" -d "$work/bench.db" --root "$work/www" --port "$port" \
    --password "$hash" --log "") &
  pids=($!)
  wait_port "$port" /health
}

# The first start makes the database and its administrator; the others are copies of it.
serve
kill "${pids[0]}"; wait "${pids[0]}" 2>/dev/null || true
python3 - "$work/bench.db" "$count" <<'PY'
import json, sqlite3, sys
db, count = sys.argv[1], int(sys.argv[2])
with sqlite3.connect(db) as conn:
    first = json.loads(conn.execute("SELECT value FROM User WHERE id=1").fetchone()[0])
    perm = {k: False for k in first["perm"]}
    perm["download"] = True
    rows = []
    for uid in range(2, count + 1):
        name = "user%04d" % uid
        rows.append((uid, name, json.dumps(dict(first, id=uid, username=name, scope="/" + name,
                                                 perm=perm, commands=[], rules=[]))))
    conn.executemany("INSERT INTO User(id, username, value) VALUES(?, ?, ?)", rows)
PY
serve

base="http://127.0.0.1:$port"
auth=$(curl -sf -X POST -d '{"username":"admin","password":"bench"}' "$base/api/login")
curl -sf -H "X-Auth: $auth" "$base/api/users" | python3 -c '
import json, sys
users = json.load(sys.stdin)
want = int(sys.argv[1])
assert len(users) == want, (len(users), want)
assert [u["id"] for u in users] == sorted(u["id"] for u in users)
assert all(u["password"] == "" for u in users)
print("users listed: %d, %d bytes of JSON" % (len(users), len(json.dumps(users))))
' "$count"

echo "cores: $(nproc); wrk -t$threads -c$conns -d${secs}s"
health_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" -H "Accept-Encoding: gzip" "$base/health")
users_out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" -H "X-Auth: $auth" -H "Accept-Encoding: gzip" "$base/api/users")
echo "--- /health";  echo "$health_out"
echo "--- /api/users";  echo "$users_out"
health=$(rps <<<"$health_out"); users=$(rps <<<"$users_out")
ratio=$(python3 -c "print(f'{$users/$health:.2f}')")
echo "users list ($count users): ${users} req/s, /health ${health} req/s, ratio ${ratio} (target >= 0.50)"
python3 -c "import sys; sys.exit(0 if $users >= 0.5*$health else 1)"
