#!/usr/bin/env bash
# GET /health under load: orvel against nginx serving the same 12-byte body, same run.
#   bench/health.sh BUILD_DIR     (wrk: 64 connections, 2 threads, 10 s each)
set -euo pipefail
build=${1:?bench build dir}
orvel="$build/src/orvel"
duration=${DURATION:-10s}
conns=${CONNECTIONS:-64}

work=$(mktemp -d)
cleanup() {
  [ -n "${orvel_pid:-}" ] && kill "$orvel_pid" 2>/dev/null || true
  [ -n "${nginx_pid:-}" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() { for _ in $(seq 100); do curl -fsS "http://127.0.0.1:$1/health" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }

orvel_port=$(free_port)
"$orvel" serve -addr "127.0.0.1:$orvel_port" -data "$work/data" 2>"$work/orvel.log" &
orvel_pid=$!

nginx_port=$(free_port)
printf '{"ok":true}\n' >"$work/health.json"
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work;
  proxy_temp_path $work;
  fastcgi_temp_path $work;
  uwsgi_temp_path $work;
  scgi_temp_path $work;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health { default_type application/json; alias $work/health.json; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!

wait_up "$orvel_port" && wait_up "$nginx_port"

rps() { wrk -t2 -c"$conns" -d"$duration" --latency "http://127.0.0.1:$1/health" | tee -a "$work/wrk.log" | awk '/Requests\/sec/ {print $2}'; }

orvel_rps=$(rps "$orvel_port")
nginx_rps=$(rps "$nginx_port")
echo "health: orvel ${orvel_rps} req/s, nginx ${nginx_rps} req/s, ratio $(python3 -c "print(f'{$orvel_rps/$nginx_rps:.2f}')") (goal >= 0.50)"
grep -E 'Latency |99%' "$work/wrk.log" | sed 's/^/  /'
