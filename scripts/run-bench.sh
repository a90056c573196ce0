#!/usr/bin/env bash
# Prints the product's table (line rate, latency, throughput, accesses per
# byte; bench/e2e/line_rate_bench.cpp) and the gateway's against ser2net
# (bench/gateway), then, with BENCH_ALL=1, every other benchmark binary of
# the build, each with its own table.
set -euo pipefail
build=${1:-build}
main="$build/bench/e2e/e2e_line_rate_bench"
if [ -x "$main" ]; then
  echo "== $main"
  "$main"
else
  echo "no $main built"
fi
gateway="$build/bench/gateway/gateway_bench"
if [ -x "$gateway" ]; then
  echo "== $gateway"
  "$gateway"
fi
[ "${BENCH_ALL:-0}" = 1 ] || exit 0
for b in $(find "$build/bench" -type f -executable -name '*bench*' 2>/dev/null | sort); do
  [ "$b" = "$main" ] || [ "$b" = "$gateway" ] && continue
  echo "== $b"
  "$b"
done
