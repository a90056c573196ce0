#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
# Every part of the project lists what it needs here, one package per line.
set -euo pipefail

packages=(
  # build
  build-essential
  cmake
  make
  pkg-config
  # the machine thread's fibers
  libboost-context-dev
  # tests and benchmarks
  googletest
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  # gateway: the Telnet layer of the RFC 2217 server
  libtelnet-dev
  # line endpoints: a real peer for the pty and tcp tests
  python3
  python3-serial
  socat
  # traces: sigrok's UART decoder reads the value-change dumps back
  sigrok-cli
  # QEMU's 16550 as a second, independent UART model (through qtest)
  qemu-system-x86
  # comhost: its command line; the RFC 2217 reference server of the bench;
  # the terminal program of the README's pty example
  libcli11-dev
  ser2net
  picocom
  # fuzzing: clang's libFuzzer
  clang
  libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
