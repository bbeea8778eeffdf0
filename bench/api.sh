#!/usr/bin/env bash
# The API under realistic data:
#  1. report latency over 1,000,000 stored observations (365 daily logs), whole history
#     and default window, against `wc -l` over the same files, same run;
#  2. GET /health latency (wrk) while 16 report requests run at once;
#  3. a batch upload of 50,000 observations (a body just under 16 MiB), then a count of
#     the log lines it left.
#   bench/api.sh BUILD_DIR
set -euo pipefail
build=${1:?bench build dir}
here=$(cd "$(dirname "$0")" && pwd)
orvel="$build/src/orvel"
gen="$build/bench/observations_bench"

work=$(mktemp -d)
pids=()
cleanup() {
  touch "$work/stop" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
best_of_3() {  # prints the best time_total of three runs of curl with the given arguments
  local best=""
  for _ in 1 2 3; do
    t=$(curl -s -o /dev/null -w '%{time_total}' "$@")
    best=$(python3 -c "print(min(float('$t'), float('${best:-1e9}')))")
  done
  echo "$best"
}

# The logs end with yesterday (UTC), so the report's default window (the last 7 days up to
# now) holds about 6.5 days of them; the script prints how many samples it holds.
start_ms=$(( ($(date -u +%s) / 86400 - 365) * 86400000 ))
"$gen" --generate="$work/data" --observations=1000000 --days=365 --start-ms="$start_ms" >/dev/null
logs=("$work"/data/owners/acme/measurements/home/observations/*.jsonl)
bytes=$(cat "${logs[@]}" | wc -c)

"$here/../scripts/dev-token" keys "$work/issuer" >/dev/null
jwks_port=$(free_port)
"$here/../scripts/dev-token" serve "$work/issuer" "$jwks_port" >/dev/null 2>&1 &
pids+=($!)
port=$(free_port)
ORVEL_ADMIN_TOKEN=bench-admin ORVEL_WORKLOAD_ISSUER=https://dev-issuer.local ORVEL_AUDIENCE=orvel-dev \
  ORVEL_WORKLOAD_JWKS_URL="http://127.0.0.1:$jwks_port/jwks.json" \
  "$orvel" serve -addr "127.0.0.1:$port" -data "$work/data" 2>"$work/orvel.log" &
pids+=($!)
base="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -fs "$base/health" >/dev/null 2>&1 && break; sleep 0.1; done
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$jwks_port/jwks.json" >/dev/null 2>&1 && break; sleep 0.1; done
curl -fs -X PUT -H 'Authorization: Bearer bench-admin' "$base/v1/admin/owners/acme/trust" \
  -d '[{"id":"b","issuer":"https://dev-issuer.local","projectOwner":"acme","project":"site","assemblyLineIds":["main"],"measurementIds":["home","upload"],"scopes":["orvel:reports:read"]}]' >/dev/null
token=$("$here/../scripts/dev-token" mint "$work/issuer" acme site main orvel:reports:read)
auth="Authorization: Bearer $token"
all="$base/v1/owners/acme/measurements/home/report?from=1970-01-01T00:00:00Z&to=2100-01-01T00:00:00Z"
week="$base/v1/owners/acme/measurements/home/report"

cat "${logs[@]}" >/dev/null
wc_best=""
for _ in 1 2 3; do
  s=$(date +%s%N); wc -l "${logs[@]}" >/dev/null; e=$(date +%s%N)
  t=$(( e - s )); if [ -z "$wc_best" ] || [ "$t" -lt "$wc_best" ]; then wc_best=$t; fi
done
samples=$(curl -fs -H "$auth" "$all" | python3 -c 'import json,sys; print(json.load(sys.stdin)["samples"])')
week_samples=$(curl -fs -H "$auth" "$week" | python3 -c 'import json,sys; print(json.load(sys.stdin)["samples"])')
if [ "$week_samples" -eq 0 ]; then
  echo "api.sh: the default window holds no samples; the generated logs miss it" >&2
  exit 1
fi
full=$(best_of_3 -H "$auth" "$all")
weekly=$(best_of_3 -H "$auth" "$week")
python3 - "$bytes" "$wc_best" "$full" "$weekly" "$samples" "$week_samples" <<'PY'
import sys
b, wc, full, week, n, wn = int(sys.argv[1]), int(sys.argv[2]) / 1e9, float(sys.argv[3]), float(sys.argv[4]), sys.argv[5], sys.argv[6]
print(f"report: {len(sys.argv) and ''}{b/1e6:.1f} MB of logs, {n} samples in the whole-history report")
print(f"  wc -l                       {wc*1e3:8.1f} ms {b/wc/1e6:8.1f} MB/s")
print(f"  report, whole history       {full*1e3:8.1f} ms {b/full/1e6:8.1f} MB/s  ({full/wc:.1f}x wc -l; goal >= 300 MB/s, <= 4x)")
print(f"  report, default 7 days      {week*1e3:8.1f} ms {b/week/1e6:8.1f} MB/s  ({week/wc:.1f}x wc -l; {wn} samples in the window)")
PY

# Health latency while 16 whole-history reports run at once, over and over.
for i in $(seq 16); do
  ( while [ ! -e "$work/stop" ]; do curl -s -o /dev/null -H "$auth" "$all"; done ) &
  pids+=($!)
done
sleep 1
wrk -t1 -c8 -d10s --latency "$base/health" >"$work/wrk.txt"
touch "$work/stop"
p99=$(awk '/ 99%/ {print $2}' "$work/wrk.txt")
rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
echo "health under 16 concurrent reports: p99 $p99, $rps req/s (goal: p99 < 20 ms)"

# Batch upload: 50,000 observations in one body just under 16 MiB.
python3 - "$work/batch.json" <<'PY'
import json, sys
limit = 16 * 1024 * 1024
n = 50000
def body(pad):
    obs = [{"timestampMs": 1740830400000 + i, "url": f"https://www.example-shop.com/p/{i:06d}/{'x' * pad}",
            "status": 200 if i % 50 else 503, "ttfbMs": 100 + i % 700, "cache": "hit" if i % 3 else "miss"}
           for i in range(n)]
    return json.dumps({"id": "bench", "source": "seo-scan", "expectedCount": n, "observations": obs},
                      separators=(",", ":"))
pad = 0
while len(body(pad + 1)) < limit - 4096:
    pad += 1
open(sys.argv[1], "w").write(body(pad))
PY
size=$(stat -c %s "$work/batch.json")
result=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -X POST -H 'Authorization: Bearer bench-admin' \
  --data-binary @"$work/batch.json" "$base/v1/admin/owners/acme/measurements/upload/batches")
lines=$(cat "$work"/data/owners/acme/measurements/upload/observations/*.jsonl | wc -l)
echo "batch upload: $size bytes, 50000 observations, status ${result% *}, ${result#* } s; $lines lines in the logs afterwards"
