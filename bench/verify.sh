#!/usr/bin/env bash
# Token verifications per second on one core, with the key cached, against OpenSSL's own
# raw verify rate for the same algorithm measured in the same run.
#   bench/verify.sh BUILD_DIR        (ROUNDS=3 by default)
# Both sides get the same treatment: ROUNDS alternating rounds, each round one 2-second
# measurement of every verify_bench benchmark and one `openssl speed -seconds 2`; the
# best rate of each side over the rounds is kept. Prints both rates and their ratio for
# EdDSA workload tokens and RS256 service tokens.
set -euo pipefail

build=${1:?usage: verify.sh BUILD_DIR}
rounds=${ROUNDS:-3}
bin="$build/bench/verify_bench"
[ -x "$bin" ] || { echo "verify.sh: $bin not built" >&2; exit 1; }

csv=""
speed=""
for _ in $(seq "$rounds"); do
  csv+=$("$bin" --benchmark_min_time=2 --benchmark_repetitions=1 --benchmark_format=csv 2>/dev/null)$'\n'
  speed+=$(openssl speed -seconds 2 ed25519 rsa2048 2>/dev/null)$'\n'
done
# Best items_per_second of a benchmark over the rounds (aggregate rows left out).
best_rate() {
  printf '%s\n' "$csv" | awk -F, -v name="$1" '
    index($1, name) && $1 !~ /_(mean|median|stddev|cv)"?$/ {
      r = $7 + 0
      if (r > best) best = r
    }
    END { printf "%.0f", best }'
}
# Best verify rate of `openssl speed` over the rounds (the last column of its summary).
openssl_ed=$(printf '%s\n' "$speed" | awk '/Ed25519\)/ { v = $NF + 0; if (v > best) best = v } END { printf "%.0f", best }')
openssl_rsa=$(printf '%s\n' "$speed" | awk '/^rsa 2048 bits/ { v = $NF + 0; if (v > best) best = v } END { printf "%.0f", best }')

report() {
  local what=$1 ours=$2 raw=$3 theirs=$4
  awk -v w="$what" -v o="$ours" -v r="$raw" -v t="$theirs" 'BEGIN {
    printf "%-28s %9d verifications/s   primitive %9d/s   openssl %9d/s   ratio %.2f\n",
           w, o, r, t, (t > 0 ? o / t : 0)
  }'
}

echo "verify_bench vs openssl speed (one core, best of $rounds alternating 2-second rounds each):"
report "EdDSA workload token" "$(best_rate BM_VerifyWorkloadToken)" \
  "$(best_rate BM_Ed25519Primitive)" "$openssl_ed"
report "RS256 service token" "$(best_rate BM_VerifyServiceToken)" \
  "$(best_rate BM_RsaPrimitive)" "$openssl_rsa"
