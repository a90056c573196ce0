#!/usr/bin/env bash
# The main job: the demonstration on the example two-port PC.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ -x "$build/tools/comhost" ]; then
  exec "$build/tools/comhost" demo examples/pc-two-ports.reg
fi
echo "comhost is not built yet" >&2
exit 1
