#!/usr/bin/env bash
# Runs every benchmark binary of a build; each prints its own table.
set -euo pipefail
build=${1:-build}
found=0
for b in $(find "$build/bench" -type f -executable -name '*bench*' 2>/dev/null | sort); do
  found=1
  echo "== $b"
  "$b"
done
[ $found -eq 1 ] || echo "no benchmarks built"
