#!/usr/bin/env bash
# An attacker holds connections up to orvel's cap, half of them with a request head that
# never completes and half silent; meanwhile a fresh client asks GET /health over a new
# connection each time. Reports the fresh client's p50/p99, how long the slow heads
# lived, and orvel's RSS and open files.
#   bench/held_connections.sh BUILD_DIR
# Settings: HELD connections (default 12000) against ORVEL_MAX_CONNECTIONS=CAP (default
# 10000), ORVEL_HEADER_TIMEOUT_MS=HEAD_MS (default 10000), SAMPLES fresh requests (400).
# With HELD above CAP the attacker's own newcomers evict its oldest connections; with HELD
# below CAP the slow heads live until the head limit closes them.
set -euo pipefail
build=${1:?bench build dir}
orvel="$build/src/orvel"
held=${HELD:-12000}
export CAP=${CAP:-10000}
cap=${CAP}
head_ms=${HEAD_MS:-10000}
samples=${SAMPLES:-400}

work=$(mktemp -d)
cleanup() {
  [ -n "${orvel_pid:-}" ] && kill "$orvel_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
ORVEL_MAX_CONNECTIONS=$cap ORVEL_HEADER_TIMEOUT_MS=$head_ms \
  "$orvel" serve -addr "127.0.0.1:$port" -data "$work/data" 2>"$work/orvel.log" &
orvel_pid=$!
for _ in $(seq 100); do curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break; sleep 0.1; done

python3 - "$port" "$held" "$samples" "$orvel_pid" "$head_ms" <<'PY'
import resource, selectors, socket, sys, threading, time, os
port, held, samples, pid, head_ms = (int(a) for a in sys.argv[1:])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def status(key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return line.split()[1]

stop = False
lifetimes = []   # seconds a slow-head connection stayed open
lock = threading.Lock()

def attacker():
    # Keeps `held` connections open: replaces each one the server closes. Half send a
    # head that never ends, half send nothing.
    sel = selectors.DefaultSelector()
    count = 0
    while not stop:
        while count < held and not stop:
            try:
                s = socket.socket()
            except OSError:
                time.sleep(0.01); break
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            except OSError:
                s.close(); time.sleep(0.01); break
            slow = count % 2 == 0
            sel.register(s, selectors.EVENT_WRITE if slow else selectors.EVENT_READ, (time.monotonic(), slow))
            count += 1
        for key, events in sel.select(0.05):
            s = key.fileobj; t0, slow = key.data
            if events & selectors.EVENT_WRITE:
                try: s.send(b"GET /health HTTP/1.1\r\nHost: x\r\n")
                except OSError: pass
                sel.modify(s, selectors.EVENT_READ, key.data)
                continue
            sel.unregister(s); s.close(); count -= 1
            if slow:
                with lock: lifetimes.append(time.monotonic() - t0)
    for key in list(sel.get_map().values()): key.fileobj.close()

t = threading.Thread(target=attacker); t.start()
time.sleep(3)  # let the attacker reach the cap
lat = []
for _ in range(samples):
    t0 = time.monotonic()
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=10)
        c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            b = c.recv(4096)
            if not b: break
            data += b
        c.close()
        ok = b" 200 " in data[:16]
    except OSError:
        ok = False
    lat.append((time.monotonic() - t0) if ok else float("inf"))
    time.sleep(0.005)
rss = status("VmRSS:")
fds = len(os.listdir(f"/proc/{pid}/fd"))
time.sleep(head_ms / 1000 * 2 + 2)  # let the first generation of slow heads run out
stop = True; t.join()
lat.sort()
def pct(p): return lat[min(len(lat) - 1, int(p * len(lat)))]
failed = sum(1 for x in lat if x == float("inf"))
with lock: lives = sorted(lifetimes)
longest = lives[-1] if lives else float("nan")
print(f"held connections: {held} against a cap of {os.environ.get('CAP', '?')}; fresh /health over new connections: "
      f"p50 {pct(0.5)*1000:.1f} ms, p99 {pct(0.99)*1000:.1f} ms, failed {failed}/{len(lat)} (goal p99 < 1000 ms)")
print(f"slow heads closed by the server: {len(lives)}, longest lived {longest:.2f} s (goal <= head limit {head_ms/1000:.0f} s + 2 s)")
print(f"orvel RSS {rss} kB, open files {fds}")
PY
