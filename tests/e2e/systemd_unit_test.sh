#!/usr/bin/env bash
# The shipped systemd unit, as `make install` writes it: systemd must read every line of
# it (verify prints nothing, not even a warning about an ignored key) and its sandboxing
# must keep the exposure systemd computes low.
#   tests/e2e/systemd_unit_test.sh UNIT_FILE ORVEL_BINARY
# Exits 77 (skipped) without systemd-analyze.
set -euo pipefail
unit=${1:?unit file}
binary=$(realpath "${2:?orvel binary}")

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "skipped: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# verify checks that ExecStart names an executable: point it at the binary under test,
# as the install target points it at the installed one.
grep -q '^ExecStart=/usr/local/bin/orvel ' "$unit" || {
  echo "FAIL: ExecStart does not start /usr/local/bin/orvel, which make install rewrites"
  exit 1
}
sed "s|/usr/local/bin/orvel|$binary|" "$unit" >"$work/orvel.service"

status=0
out=$(cd "$work" && systemd-analyze verify --man=no orvel.service 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify (exit $status):"
  echo "$out"
  exit 1
fi

# Exposure on systemd's 0-100 scale (shown as 0.0-10.0); the unit scores about 14. A
# lost sandboxing line or two pushes it over.
status=0
out=$(cd "$work" && systemd-analyze security --offline=true --threshold=25 --no-pager \
  orvel.service 2>&1) || status=$?
if [ "$status" -ne 0 ]; then
  echo "FAIL: exposure above 2.5:"
  echo "$out"
  exit 1
fi
echo "$out" | tail -n 1
echo "ok: unit verified"
