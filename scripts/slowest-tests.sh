#!/usr/bin/env bash
# The slowest tests of a build's last ctest run, from its log.
#   scripts/slowest-tests.sh [BUILD] [COUNT]
set -euo pipefail
build="${1:-build}"
count="${2:-10}"
log="$build/Testing/Temporary/LastTest.log"
[ -f "$log" ] || { echo "no $log: run ctest there first" >&2; exit 1; }
awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
     /^Test time = / { printf "%9.2f s  %s\n", $4, name }' "$log" | sort -rn | sed -n "1,${count}p"
