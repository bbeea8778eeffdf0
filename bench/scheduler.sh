#!/usr/bin/env bash
# 10,000 enabled measurements scheduled at start-up: start-up time (exec to the first
# answered GET /health), threads and resident memory once every task is scheduled.
#   bench/scheduler.sh BUILD_DIR
set -euo pipefail
build=${1:?bench build dir}
orvel="$build/src/orvel"
work=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

python3 - "$work/data" <<'PY'
import json, os, sys
root = sys.argv[1]
for i in range(10000):
    owner = f"owner-{i % 100:03d}"
    mid = f"m-{i:05d}"
    d = os.path.join(root, "owners", owner, "measurements", mid)
    os.makedirs(d, exist_ok=True)
    m = {"owner": owner, "id": mid, "name": f"Measurement {i}", "enabled": True,
         "intervalSeconds": 300 + i % 600,
         "targets": [{"id": "front", "url": f"https://www.example-{i}.com/", "kind": "page"},
                     {"id": "api", "url": f"https://api.example-{i}.com/health", "kind": "api"}]}
    with open(os.path.join(d, "measurement.json"), "w") as f:
        json.dump(m, f, indent=2)
PY

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
start=$(date +%s%N)
"$orvel" serve -addr "127.0.0.1:$port" -data "$work/data" 2>"$work/orvel.log" &
server=$!
until curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1; do sleep 0.01; done
ready=$(date +%s%N)
sleep 2
threads=$(awk '/^Threads:/ {print $2}' /proc/$server/status)
rss=$(awk '/^VmRSS:/ {print $2}' /proc/$server/status)
echo "scheduler: 10000 enabled measurements, start-up $(( (ready - start) / 1000000 )) ms to the first health answer," \
     "$threads threads, RSS $(( rss / 1024 )) MiB (goal: <= 16 threads, <= 150 MB)"
