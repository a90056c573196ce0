#!/usr/bin/env bash
# The main job: comhost in the foreground, serving the built-in two-port PC
# (COM1 on rfc2217://127.0.0.1:7001, COM2 on :7002) until Ctrl-C. Any
# arguments after the build folder are passed to comhost.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
if [ -x "$build/tools/comhost" ]; then
  exec "$build/tools/comhost" "$@"
fi
echo "comhost is not built yet" >&2
exit 1
