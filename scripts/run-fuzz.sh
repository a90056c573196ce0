#!/usr/bin/env bash
# Runs every fuzz target of a fuzzing build for a while on a copy of its seed
# corpus, JOBS of them at a time (default: one per core), and prints a table
# of executions. A crash stops it with the input left in the working folder
# (crash-*), to become a regression test.
#   scripts/run-fuzz.sh [BUILD] [SECONDS] [JOBS]
set -euo pipefail
build="${1:-build-fuzz}"
seconds="${2:-30}"
jobs="${3:-$(nproc)}"
cd "$(dirname "$0")/.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

targets=("$build"/fuzz/*_fuzzer)
[ -x "${targets[0]}" ] || { echo "no fuzz targets in $build/fuzz" >&2; exit 1; }

# One target's run; its exit status is the fuzzer's.
fuzz_one() {
  local target="$1" name
  name="$(basename "$target" _fuzzer)"
  mkdir -p "$work/$name"
  cp fuzz/corpus/"$name"/* "$work/$name"/ 2>/dev/null || true
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix=./ "$work/$name" >"$work/$name.log" 2>&1
}

# Start each target when fewer than `jobs` run; wait for them all.
declare -A running=()
failed=()
reap_one() {
  local pid status=0
  wait -n -p pid || status=$?
  [ "$status" -eq 0 ] || failed+=("${running[$pid]}")
  unset "running[$pid]"
}
for target in "${targets[@]}"; do
  while [ "${#running[@]}" -ge "$jobs" ]; do reap_one; done
  fuzz_one "$target" &
  running[$!]="$(basename "$target" _fuzzer)"
done
while [ "${#running[@]}" -gt 0 ]; do reap_one; done

printf '%-20s %12s %10s\n' target executions seconds
for target in "${targets[@]}"; do
  name="$(basename "$target" _fuzzer)"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log" | tail -1)"
  printf '%-20s %12s %10s\n' "$name" "${runs:-?}" "$seconds"
done
for name in "${failed[@]}"; do
  tail -40 "$work/$name.log"
  echo "$name: crashed; the input is in ./crash-* or ./timeout-*" >&2
done
[ "${#failed[@]}" -eq 0 ]
