# Shared by the benchmark scripts (sourced): free ports, waiting for a server, wrk's figure, and
# nginx as the reference server of static files, configured as a production file server is.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wait_port PORT PATH: until a GET of PATH gets any answer; one byte of it, so a big file costs
# nothing.
wait_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null -r 0-0 "http://127.0.0.1:$1$2" && return 0
    sleep 0.1
  done
  return 1
}

# The median of the numbers given, and bytes per second as whole megabytes per second.
median() { python3 -c 'import statistics,sys; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }
mbps() { python3 -c "print(f'{$1/1e6:.0f}')"; }

# The requests per second of a wrk run's output.
rps() { awk '/Requests\/sec/ {print $2}'; }

# nginx_conf DIR PORT ROOT TYPE [WORKERS]: writes DIR/nginx.conf for nginx serving the files of
# ROOT on 127.0.0.1:PORT with TYPE as their default content type, WORKERS processes (auto).
nginx_conf() {
  local dir=$1 port=$2 root=$3 type=$4 workers=${5:-auto}
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port;
    location / { root $root; default_type $type; }
  }
}
CONF
}

# scratch: a fresh directory in $work (readable by the servers' users), removed at exit
# together with the processes whose ids the script adds to $pids.
scratch() {
  work=$(mktemp -d)
  chmod 755 "$work"
  pids=()
  trap scratch_cleanup EXIT
}
scratch_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
