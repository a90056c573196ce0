#!/usr/bin/env bash
# The whole suite as a small, busy CI machine runs it: ctest pinned to a
# few cores with a busy loop on each of them, a number of times over.
#
#   scripts/loaded-suite.sh BUILD_DIR CORES RUNS [MODE ...]
#
# CORES is a taskset list ("0,1"); MODE is fibers or threads (default both,
# as make test runs them). The thread-sanitizer build gets the options
# make test-tsan gives it. Each run's failures are printed as they come,
# and every run's ctest output is kept in BUILD_DIR/loaded-runs/.
set -uo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 BUILD_DIR CORES RUNS [fibers|threads ...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 2
cores=$2
runs=$3
shift 3
modes=("$@")
[ ${#modes[@]} -eq 0 ] && modes=(fibers threads)
for mode in "${modes[@]}"; do
  case $mode in fibers | threads) ;; *) echo "$0: no scheduler mode '$mode'" >&2; exit 2 ;; esac
done

jobs=$(taskset -c "$cores" nproc)
logs="$build/loaded-runs/cores-${cores//,/-}"
mkdir -p "$logs"

busy=()
stop_busy() { [ ${#busy[@]} -gt 0 ] && kill "${busy[@]}" 2>/dev/null; }
trap stop_busy EXIT
for core in $(echo "$cores" | tr ',' ' '); do
  taskset -c "$core" bash -c 'while :; do :; done' &
  busy+=($!)
done

export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 atexit_sleep_ms=50}"
clean=0
for run in $(seq 1 "$runs"); do
  ok=1
  for mode in "${modes[@]}"; do
    log="$logs/run-$run-$mode.log"
    start=$SECONDS
    if (cd "$build" && COMPORT_SCHEDULER=$mode taskset -c "$cores" \
          ctest --output-on-failure -j "$jobs" >"$log" 2>&1); then
      echo "run $run $mode: passed in $((SECONDS - start)) s"
    else
      ok=0
      echo "run $run $mode: FAILED in $((SECONDS - start)) s ($log)"
      sed -n '/The following tests FAILED/,$p' "$log" | grep -E '^\s+[0-9]+ - ' || true
    fi
  done
  clean=$((clean + ok))
done
echo "$clean of $runs runs clean on cores $cores (${modes[*]})"
[ "$clean" -eq "$runs" ]
