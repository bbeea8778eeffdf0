#!/usr/bin/env bash
# The HTTP probe against the curl command line on the test network (needs root):
# ttfb accuracy, CPU cost per probe, and 1,000 probes in flight.
#   bench/probe.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: probe.sh BUILD_DIR}
bin="$build/bench/probe_bench"
[ -x "$bin" ] || { echo "probe.sh: $bin not built" >&2; exit 1; }
command -v curl >/dev/null || { echo "probe.sh: curl not installed" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  echo "probe.sh: skipped, the test network needs root (network and mount namespaces)"
  exit 0
fi
curl --version | head -1
"$bin"
