#!/usr/bin/env bash
# Reports at memory speed: over 1,000,000 stored observations in 365 daily logs, in one
# run and alternating round by round,
#  - `wc -l` over the log files (the floor: it only looks for line feeds);
#  - orvel's report through the API, whole history and the default window (last 7 days);
#  - DuckDB computing the same aggregates over the same files with read_json (npm
#    @duckdb/node-api installed into a temporary directory; the column is skipped with a
#    message when it cannot be installed);
# then GET /health latency while 16 whole-history reports run at once, and the server's
# peak memory. Prints each ratio against `wc -l` and orvel's whole-history time against
# DuckDB's.
#   bench/report.sh BUILD_DIR        (ROUNDS=3 by default)
set -euo pipefail
build=${1:?bench build dir}
rounds=${ROUNDS:-3}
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
now_ns() { date +%s%N; }

# The logs end with yesterday (UTC), so the default window (the last 7 days) holds data.
start_ms=$(( ($(date -u +%s) / 86400 - 365) * 86400000 ))
"$gen" --generate="$work/data" --observations=1000000 --days=365 --start-ms="$start_ms" >/dev/null
logdir="$work/data/owners/acme/measurements/home/observations"
logs=("$logdir"/*.jsonl)
bytes=$(cat "${logs[@]}" | wc -c)

# DuckDB, when npm can install it.
duck=""
if command -v node >/dev/null && command -v npm >/dev/null &&
  (cd "$work" && timeout 600 npm install --silent --no-audit --no-fund --prefix "$work/duck" \
    @duckdb/node-api >"$work/npm.log" 2>&1); then
  duck="$work/duck/query.mjs"
  cat >"$duck" <<'JS'
// Prints the query time in ms, then the aggregates as one JSON line.
import { DuckDBInstance } from '@duckdb/node-api';
const dir = process.argv[2];
const db = await DuckDBInstance.create(':memory:');
const c = await db.connect();
const t0 = process.hrtime.bigint();
await c.run(`CREATE TEMP TABLE o AS SELECT url, coalesce(status, 0) AS status,
    coalesce(error, '') AS error, coalesce(ttfbMs, 0) AS ttfb, coalesce(cache, '') AS cache
  FROM read_json('${dir}/*.jsonl', format = 'newline_delimited', ignore_errors = true,
    columns = {timestampMs: 'BIGINT', url: 'VARCHAR', status: 'BIGINT', error: 'VARCHAR',
               ttfbMs: 'BIGINT', cache: 'VARCHAR'})`);
const rows = async (q) => (await c.runAndReadAll(q)).getRowObjectsJson();
const [totals] = await rows(`SELECT count(*) AS samples,
    count(*) FILTER (WHERE error = '' AND status <> 0 AND status < 400) AS available,
    count(*) FILTER (WHERE error <> '' OR status = 0) AS timeouts,
    count(*) FILTER (WHERE error = '' AND status >= 500) AS serverErrors,
    quantile_disc(ttfb, 0.5) FILTER (WHERE ttfb > 0) AS median,
    quantile_disc(ttfb, 0.9) FILTER (WHERE ttfb > 0) AS p90,
    count(*) FILTER (WHERE cache = 'hit') AS hits, count(*) FILTER (WHERE cache = 'miss') AS misses
  FROM o`);
const statuses = await rows(`SELECT CASE WHEN status > 0 THEN status::VARCHAR ELSE 'error' END AS k,
    count(*) AS n FROM o GROUP BY k ORDER BY k`);
const affected = await rows(`SELECT DISTINCT url FROM o
    WHERE error <> '' OR status = 0 OR status >= 500 ORDER BY url`);
const slowest = await rows(`SELECT url, ttfb FROM o WHERE ttfb > 0 ORDER BY ttfb DESC LIMIT 10`);
const ms = Number(process.hrtime.bigint() - t0) / 1e6;
console.log(ms.toFixed(1));
console.log(JSON.stringify({ totals, statuses, affected: affected.length, slowest: slowest.length }));
JS
else
  echo "DuckDB column skipped: npm could not install @duckdb/node-api (see below)"
  tail -n 5 "$work/npm.log" 2>/dev/null || true
fi

"$here/../scripts/dev-token" keys "$work/issuer" >/dev/null
jwks_port=$(free_port)
"$here/../scripts/dev-token" serve "$work/issuer" "$jwks_port" >/dev/null 2>&1 &
pids+=($!)
port=$(free_port)
ORVEL_ADMIN_TOKEN=bench-admin ORVEL_WORKLOAD_ISSUER=https://dev-issuer.local ORVEL_AUDIENCE=orvel-dev \
  ORVEL_WORKLOAD_JWKS_URL="http://127.0.0.1:$jwks_port/jwks.json" \
  "$orvel" serve -addr "127.0.0.1:$port" -data "$work/data" 2>"$work/orvel.log" &
orvel_pid=$!
pids+=($orvel_pid)
base="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -fs "$base/health" >/dev/null 2>&1 && break; sleep 0.1; done
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$jwks_port/jwks.json" >/dev/null 2>&1 && break; sleep 0.1; done
curl -fs -X PUT -H 'Authorization: Bearer bench-admin' "$base/v1/admin/owners/acme/trust" \
  -d '[{"id":"b","issuer":"https://dev-issuer.local","projectOwner":"acme","project":"site","assemblyLineIds":["main"],"measurementIds":["home"],"scopes":["orvel:reports:read"]}]' >/dev/null
token=$("$here/../scripts/dev-token" mint "$work/issuer" acme site main orvel:reports:read)
auth="Authorization: Bearer $token"
all="$base/v1/owners/acme/measurements/home/report?from=1970-01-01T00:00:00Z&to=2100-01-01T00:00:00Z"
week="$base/v1/owners/acme/measurements/home/report"

cat "${logs[@]}" >/dev/null
curl -fs -H "$auth" "$all" >"$work/report.json"
rss_before=$(awk '/VmHWM/ {print $2}' "/proc/$orvel_pid/status")

# Rounds: each peer once per round, in the same order; the best of each is kept.
: >"$work/times"
for _ in $(seq "$rounds"); do
  s=$(now_ns); wc -l "${logs[@]}" >/dev/null; e=$(now_ns)
  echo "wc $(( (e - s) / 1000 ))" >>"$work/times"
  t=$(curl -fs -o /dev/null -w '%{time_total}' -H "$auth" "$all")
  echo "all $(python3 -c "print(int(float('$t') * 1e6))")" >>"$work/times"
  t=$(curl -fs -o /dev/null -w '%{time_total}' -H "$auth" "$week")
  echo "week $(python3 -c "print(int(float('$t') * 1e6))")" >>"$work/times"
  if [ -n "$duck" ]; then
    (cd "$work/duck" && node "$duck" "$logdir") >"$work/duck.out"
    echo "duck $(python3 -c "print(int(float('$(head -n1 "$work/duck.out")') * 1e3))")" >>"$work/times"
  fi
done
rss_after=$(awk '/VmHWM/ {print $2}' "/proc/$orvel_pid/status")

python3 - "$bytes" "$work/times" "$work/report.json" "$work/duck.out" <<'PY'
import json, os, sys
b = int(sys.argv[1])
best = {}
for line in open(sys.argv[2]):
    k, v = line.split()
    best.setdefault(k, []).append(int(v) / 1e6)
fmt = lambda k: f"{min(best[k])*1e3:8.1f} ms {b/min(best[k])/1e6:8.1f} MB/s"
wc = min(best["wc"])
print(f"report: {b/1e6:.1f} MB of logs; best of {len(best['wc'])} alternating rounds")
print(f"  wc -l                          {fmt('wc')}")
print(f"  orvel report, whole history    {fmt('all')}  {min(best['all'])/wc:5.1f}x wc -l (goal <= 4x)")
print(f"  orvel report, default 7 days   {fmt('week')}  {min(best['week'])/wc:5.1f}x wc -l (goal <= 2x)")
r = json.load(open(sys.argv[3]))
if "duck" in best:
    d = min(best["duck"])
    print(f"  DuckDB, same aggregates        {fmt('duck')}  {d/wc:5.1f}x wc -l")
    print(f"  orvel whole history / DuckDB   {min(best['all'])/d:8.2f}   (goal <= 0.5)")
    duck = json.loads(open(sys.argv[4]).read().splitlines()[1])
    t = duck["totals"]
    same = (int(t["samples"]) == r["samples"] and int(t["timeouts"]) == r["timeouts"]
            and int(t["serverErrors"]) == r["serverErrors"] and int(t["hits"]) == r["cacheHits"]
            and int(t["misses"]) == r["cacheMisses"] and duck["affected"] == len(r["affectedUrls"])
            and {s["k"]: int(s["n"]) for s in duck["statuses"]} == r["statusCounts"])
    print(f"  counts agree with DuckDB: {'yes' if same else 'NO'} ({r['samples']} samples, "
          f"{len(r['affectedUrls'])} affected URLs; TTFB median/p90 orvel {r['ttfbMedianMs']}/{r['ttfbP90Ms']}, "
          f"DuckDB quantile_disc {t['median']}/{t['p90']})")
PY
echo "orvel peak RSS (VmHWM): ${rss_before} kB after the first whole-history report, ${rss_after} kB after all rounds"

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
echo "health under 16 concurrent whole-history reports: p99 $p99, $rps req/s (goal: p99 < 20 ms)"
echo "orvel peak RSS (VmHWM) after the concurrent reports: $(awk '/VmHWM/ {print $2}' "/proc/$orvel_pid/status") kB"
