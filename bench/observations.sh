#!/usr/bin/env bash
# Reads a year of daily logs (1,000,000 observations in 365 files) with
# Store::Observations and compares it with `wc -l` over the same files, warm cache.
#   bench/observations.sh BUILD_DIR
# Prints MB/s (10^6 bytes per second) for both and the ratio of their best times.
set -euo pipefail

build=${1:?usage: observations.sh BUILD_DIR}
bin="$build/bench/observations_bench"
[ -x "$bin" ] || { echo "observations.sh: $bin not built" >&2; exit 1; }

data=$(mktemp -d "${TMPDIR:-/tmp}/orvel-observations-bench.XXXXXX")
trap 'rm -rf "$data"' EXIT

"$bin" --generate="$data" --observations=1000000 --days=365
logs=("$data"/owners/acme/measurements/home/observations/*.jsonl)
bytes=$(cat "${logs[@]}" | wc -c)
cat "${logs[@]}" > /dev/null  # warm the page cache

best_wc=""
for _ in 1 2 3; do
  start=$(date +%s%N)
  wc -l "${logs[@]}" > /dev/null
  end=$(date +%s%N)
  t=$((end - start))
  if [ -z "$best_wc" ] || [ "$t" -lt "$best_wc" ]; then best_wc=$t; fi
done

csv=$("$bin" --data="$data" --benchmark_repetitions=3 --benchmark_format=csv 2>/dev/null)
# Best of the repetitions of one benchmark (aggregate rows such as _mean left out), in ns.
best_of() {
  printf '%s\n' "$csv" | awk -F, -v name="$1" '
    index($1, name) && $1 !~ /_(mean|median|stddev|cv)"?$/ {
      unit = $5; gsub(/"/, "", unit)
      f = (unit == "ms") ? 1e6 : (unit == "us") ? 1e3 : (unit == "s") ? 1e9 : 1
      t = $3 * f
      if (best == "" || t < best) best = t
    }
    END { printf "%.0f", best }'
}
best_full=$(best_of BM_ObservationsFullWindow)
best_week=$(best_of BM_ObservationsLastWeek)
best_floor=$(best_of BM_RecordsOnly)
if [ -z "$best_full" ] || [ -z "$best_week" ]; then
  echo "observations.sh: no benchmark result" >&2
  printf '%s\n' "$csv" >&2
  exit 1
fi

awk -v bytes="$bytes" -v wc="$best_wc" -v full="$best_full" -v week="$best_week" \
    -v floor="$best_floor" -v files="${#logs[@]}" 'BEGIN {
  printf "logs: %d files, %.1f MB, 1000000 observations\n", files, bytes / 1e6
  printf "wc -l                          best of 3 %8.1f ms %8.1f MB/s\n", wc / 1e6, bytes * 1e3 / wc
  printf "Observations, whole history    best of 3 %8.1f ms %8.1f MB/s\n", full / 1e6, bytes * 1e3 / full
  printf "Observations, last 7 days      best of 3 %8.1f ms %8.1f MB/s (every log read)\n", week / 1e6, bytes * 1e3 / week
  printf "records only (no reading)      best of 3 %8.1f ms   (the same number of records copied into a vector: the memory floor)\n", floor / 1e6
  printf "ratio time(Observations, whole history)/time(wc -l): %.2f (goal <= 8)\n", full / wc
  printf "ratio time(Observations, last 7 days)/time(wc -l):   %.2f\n", week / wc
  printf "ratio time(records only)/time(wc -l):                %.2f\n", floor / wc
}'
