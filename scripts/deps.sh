#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
#   scripts/deps.sh [GROUP...]   run, test, fuzz or all (the default)
# run is what comhost needs to build and be used (make run, make install);
# test what the tests, the soak run and the benchmarks add; fuzz what the
# libFuzzer build adds. Every part of the project lists what it needs here,
# one package per line, in its group.
set -euo pipefail

run_packages=(
  # build
  build-essential
  cmake
  make
  pkg-config
  # the machine thread's fibers
  libboost-context-dev
  # gateway: the Telnet layer of the RFC 2217 server
  libtelnet-dev
  # comhost: its command line; python3 makes its man page from its --help
  libcli11-dev
  python3
  # the clients comhost's banner and the README name: pyserial-miniterm and
  # the terminal program of the pty example
  python3-serial
  picocom
)

test_packages=(
  # tests and benchmarks
  googletest
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  # line endpoints: a real peer for the pty and tcp tests
  socat
  # traces: sigrok's UART decoder reads the value-change dumps back
  sigrok-cli
  # QEMU's 16550 as a second, independent UART model (through qtest); also
  # what comhost --uart qemu runs
  qemu-system-x86
  # the RFC 2217 reference server of the bench
  ser2net
  # the install test renders the man page
  man-db
)

fuzz_packages=(
  # clang's libFuzzer
  clang
  libclang-rt-14-dev
)

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(all)
packages=()
for group in "${groups[@]}"; do
  case "$group" in
    run) packages+=("${run_packages[@]}") ;;
    test) packages+=("${run_packages[@]}" "${test_packages[@]}") ;;
    fuzz) packages+=("${run_packages[@]}" "${fuzz_packages[@]}") ;;
    all) packages+=("${run_packages[@]}" "${test_packages[@]}" "${fuzz_packages[@]}") ;;
    *) echo "deps.sh: unknown group '$group' (run, test, fuzz or all)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    [[ " ${missing[*]} " == *" $p "* ]] || missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
