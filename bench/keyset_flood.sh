#!/usr/bin/env bash
# Tokens with made-up key ids against a slow key-set server: 32 clients send workload
# tokens whose key ids no key set holds, for 10 s, while one client sends a valid token
# over and over. Prints how often the key set was fetched meanwhile and the valid token's
# latency; neither should depend on the flood.
#   bench/keyset_flood.sh ORVEL_BINARY|BUILD_DIR
#   (DURATION seconds, CLIENTS, DELAY seconds per key-set answer: defaults 10, 32, 2)
set -euo pipefail
target=${1:?usage: keyset_flood.sh ORVEL_BINARY|BUILD_DIR}
if [ -d "$target" ]; then orvel="$target/src/orvel"; else orvel=$target; fi
here=$(cd "$(dirname "$0")" && pwd)
duration=${DURATION:-10}
clients=${CLIENTS:-32}
delay=${DELAY:-2}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The key set of a local issuer, served after a delay by a server that counts its answers
# (GET /count tells the count without being counted or delayed).
"$here/../scripts/dev-token" keys "$work/issuer" >/dev/null
cat >"$work/keyset_server.py" <<'PY'
import sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, path, delay = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
body = open(path, "rb").read()
lock = threading.Lock()
fetches = 0

class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        global fetches
        if self.path == "/count":
            with lock:
                out = str(fetches).encode()
        else:
            with lock:
                fetches += 1
            time.sleep(delay)
            out = body
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *args):
        pass

ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
PY
keys_port=$(free_port)
python3 "$work/keyset_server.py" "$keys_port" "$work/issuer/jwks.json" "$delay" &
pids+=($!)
fetches() { curl -fs "http://127.0.0.1:$keys_port/count"; }

port=$(free_port)
ORVEL_ADMIN_TOKEN=bench-admin ORVEL_WORKLOAD_ISSUER=https://dev-issuer.local ORVEL_AUDIENCE=orvel-dev \
  ORVEL_WORKLOAD_JWKS_URL="http://127.0.0.1:$keys_port/jwks.json" \
  "$orvel" serve -addr "127.0.0.1:$port" -data "$work/data" 2>"$work/orvel.log" &
pids+=($!)
base="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -fs "$base/health" >/dev/null 2>&1 && break; sleep 0.1; done
for _ in $(seq 100); do fetches >/dev/null 2>&1 && break; sleep 0.1; done

admin='Authorization: Bearer bench-admin'
curl -fs -X PUT -H "$admin" "$base/v1/admin/owners/acme/measurements/home" \
  -d '{"name":"Home","enabled":false,"intervalSeconds":300,"targets":[{"id":"front","url":"https://www.example.com/","kind":"page"}]}' >/dev/null
curl -fs -X PUT -H "$admin" "$base/v1/admin/owners/acme/trust" \
  -d '[{"id":"b","issuer":"https://dev-issuer.local","projectOwner":"acme","project":"site","assemblyLineIds":["main"],"measurementIds":["home"],"scopes":["orvel:reports:read"]}]' >/dev/null
token=$("$here/../scripts/dev-token" mint "$work/issuer" acme site main orvel:reports:read)
url="$base/v1/owners/acme/measurements/home/report"

# The first valid token fills the cache (one fetch, one delay); the flood starts after.
status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$url")
[ "$status" = 200 ] || { echo "keyset_flood: a valid token got $status" >&2; cat "$work/orvel.log" >&2; exit 1; }
before=$(fetches)

python3 - "$port" "$token" "$duration" "$clients" "$delay" >"$work/result.txt" <<'PY'
import base64, http.client, json, multiprocessing as mp, sys, threading, time

port, token, duration, clients = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
delay = float(sys.argv[5])
path = "/v1/owners/acme/measurements/home/report"
payload = token.split(".")[1]

def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()

def made_up(n):
    header = json.dumps({"alg": "EdDSA", "kid": f"made-up-{n}", "typ": "JWT"}).encode()
    return f"{b64(header)}.{payload}.c2ln"

def get(conn, tok):
    conn.request("GET", path, headers={"Authorization": "Bearer " + tok})
    r = conn.getresponse()
    r.read()
    return r.status

def flood(first, count, end, out):
    statuses = {}
    lock = threading.Lock()
    def client(i):
        conn, n, mine = http.client.HTTPConnection("127.0.0.1", port, timeout=60), 0, {}
        while time.monotonic() < end:
            try:
                s = get(conn, made_up((first + i) * 10_000_000 + n))
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                s = "error"
            mine[s] = mine.get(s, 0) + 1
            n += 1
        with lock:
            for k, v in mine.items():
                statuses[k] = statuses.get(k, 0) + v
    threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
    for t in threads: t.start()
    for t in threads: t.join()
    out.put(statuses)

def measure(end, out):
    conn, lat, bad = http.client.HTTPConnection("127.0.0.1", port, timeout=60), [], 0
    while time.monotonic() < end:
        s = time.monotonic()
        status = get(conn, token)
        lat.append(time.monotonic() - s)
        bad += status != 200
    out.put((lat, bad))

if __name__ == "__main__":
    start = time.monotonic() + 0.5
    end = start + duration
    q, m = mp.Queue(), mp.Queue()
    procs = []
    per = max(1, clients // 4)
    for first in range(0, clients, per):
        procs.append(mp.Process(target=flood, args=(first, min(per, clients - first), end, q)))
    meter = mp.Process(target=measure, args=(end, m))
    for p in procs: p.start()
    time.sleep(max(0, start - time.monotonic()))
    meter.start()
    statuses = {}
    for _ in procs:
        for k, v in q.get().items():
            statuses[str(k)] = statuses.get(str(k), 0) + v
    lat, bad = m.get()
    for p in procs + [meter]: p.join()
    lat.sort()
    pct = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))] * 1e3
    flooded = sum(statuses.values())
    print(f"  made-up key ids: {flooded} requests ({flooded / duration:.0f} req/s), statuses {statuses}")
    print(f"  valid token: {len(lat)} requests, p50 {pct(0.50):.1f} ms, p99 {pct(0.99):.1f} ms, "
          f"max {lat[-1] * 1e3:.1f} ms, {bad} not 200 (goal: p99 far below the {delay:g} s key-set delay)")
PY
after=$(fetches)
echo "keyset flood: $clients clients with made-up key ids for ${duration} s, key-set answers take ${delay} s"
cat "$work/result.txt"
echo "  key-set fetches during the flood: $((after - before)) (goal: at most one per 10 s, so <= $(( duration / 10 + 1 )))"
