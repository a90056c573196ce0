#!/usr/bin/env bash
# Runs every fuzz target of a fuzzing build for a while on a copy of its seed
# corpus, and prints a table of executions. A crash stops it with the input
# left in the working folder (crash-*), to become a regression test.
set -euo pipefail
build="${1:-build-fuzz}"
seconds="${2:-30}"
cd "$(dirname "$0")/.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf '%-20s %12s %10s\n' target executions seconds
for target in "$build"/fuzz/*_fuzzer; do
  name="$(basename "$target" _fuzzer)"
  mkdir -p "$work/$name"
  cp fuzz/corpus/"$name"/* "$work/$name"/ 2>/dev/null || true
  log="$work/$name.log"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix=./ "$work/$name" >"$log" 2>&1; then
    tail -40 "$log"
    echo "$name: crashed; the input is in ./crash-* or ./timeout-*" >&2
    exit 1
  fi
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  printf '%-20s %12s %10s\n' "$name" "${runs:-?}" "$seconds"
done
