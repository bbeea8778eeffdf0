#!/usr/bin/env bash
# orvel ingest seo over a 50,000-line file: wall time from start to the server's 201 and
# the command's peak RSS against the size of the body it sends.
#   bench/ingest.sh BUILD_DIR
set -euo pipefail
build=${1:?bench build dir}
orvel="$build/src/orvel"
work=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ORVEL_ADMIN_TOKEN=bench-admin "$orvel" serve -addr "127.0.0.1:$port" -data "$work/data" 2>/dev/null &
server=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break; sleep 0.1; done

python3 - "$work/pages.jsonl" <<'PY'
import json, sys
with open(sys.argv[1], "w") as f:
    for i in range(50000):
        f.write(json.dumps({"url": f"https://www.example-shop.com/catalogue/item-{i:06d}",
                            "finalUrl": f"https://www.example-shop.com/catalogue/item-{i:06d}/",
                            "status": 200 if i % 40 else 404, "ttfbMs": 80 + i % 900,
                            "bytes": 20000 + i, "cache": "hit" if i % 2 else "miss"}) + "\n")
PY

ORVEL_URL="http://127.0.0.1:$port" ORVEL_ADMIN_TOKEN=bench-admin python3 - "$orvel" "$work/pages.jsonl" "$server" <<'PY'
import json, os, subprocess, sys, time
orvel, pages, server = sys.argv[1], sys.argv[2], sys.argv[3]
# Peak RSS read from the command's own /proc entry (VmHWM). The children's maxrss of
# getrusage would also count this Python process as it was at fork time.
best, peak = None, 0
for _ in range(3):
    t = time.monotonic()
    p = subprocess.Popen([orvel, "ingest", "seo", "--owner", "acme", "--measurement", "home",
                          "--file", pages], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    while p.poll() is None:
        try:
            with open(f"/proc/{p.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]) * 1024)
        except OSError:
            pass
        time.sleep(0.002)
    elapsed = time.monotonic() - t
    if p.returncode != 0:
        sys.exit("ingest failed: " + p.stderr.read().decode())
    best = elapsed if best is None else min(best, elapsed)
size = os.path.getsize(pages)
# The body sent: the batch in its compact JSON form, as the command encodes it.
obs = []
for line in open(pages):
    d = json.loads(line)
    obs.append({"timestampMs": 1797312719944, "source": "seo-scan", "targetId": d["url"], "url": d["url"],
                "finalUrl": d["finalUrl"], "status": d["status"], "ttfbMs": d["ttfbMs"], "bytes": d["bytes"],
                "cache": d["cache"]})
body = len(json.dumps({"id": "20250301T120000Z", "source": "seo-scan", "timestampMs": 1797312719944,
                       "expectedCount": 50000, "observations": obs}, separators=(",", ":")))
print(f"ingest seo: 50000 lines, {size/1e6:.1f} MB file, {body/1e6:.1f} MB body, best of 3 {best*1e3:.0f} ms "
      f"to the 201 and the printed answer (goal < 0.5 s), peak RSS {peak/2**20:.1f} MiB = "
      f"{peak/body:.2f}x the body (goal < 4x)")
with open(f"/proc/{server}/status") as f:
    served = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))
print(f"server peak RSS over the three uploads {served/2**20:.1f} MiB = {served/body:.2f}x the body")
PY
