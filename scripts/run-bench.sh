#!/usr/bin/env bash
# Prints the product's table (line rate, latency, throughput, accesses per
# byte; bench/e2e/line_rate_bench.cpp), the gateway's against ser2net
# (bench/gateway) and the virtual clock's (bench/e2e/virtual_clock_bench.cpp),
# then, with BENCH_ALL=1, every other benchmark binary of the build, each with
# its own table.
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
virtual="$build/bench/e2e/virtual_clock_bench"
if [ -x "$virtual" ]; then
  echo "== $virtual"
  "$virtual"
fi
sim="$build/bench/sim/comport_sim"
if [ -x "$sim" ]; then
  # The simulator's rate: a two-port run of about 100 ms of line time, host
  # built and torn down each seed, on one worker and on two.
  echo "== $sim"
  COMPORT_SCHEDULER=fibers "$sim" --scenario duplex --seeds 400 --jobs 1
  COMPORT_SCHEDULER=fibers "$sim" --scenario duplex --seeds 800 --jobs 2
fi
[ "${BENCH_ALL:-0}" = 1 ] || exit 0
for b in $(find "$build/bench" -type f -executable -name '*bench*' 2>/dev/null | sort); do
  [ "$b" = "$main" ] || [ "$b" = "$gateway" ] || [ "$b" = "$virtual" ] || [ "$b" = "$sim" ] && continue
  echo "== $b"
  "$b"
done
