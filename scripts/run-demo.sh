#!/usr/bin/env bash
# The demonstration on the built-in two-port PC: COM1 and COM2 talking.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ -x "$build/tools/comhost" ]; then
  exec "$build/tools/comhost" demo
fi
echo "comhost is not built yet" >&2
exit 1
