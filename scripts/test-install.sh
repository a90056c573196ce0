#!/usr/bin/env bash
# The install test (ctest runs it): installs a build into a scratch prefix and
# checks what lands there. The installed comhost says the version, its man
# page renders and names every option of its --help and the exit status, the
# examples are there, and the unit names the installed comhost.
#   scripts/test-install.sh BUILD VERSION
set -euo pipefail
build="$1"
version="$2"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; fail "cmake --install"; }
rm -f "$prefix.log"

comhost="$prefix/bin/comhost"
[ -x "$comhost" ] || fail "no $comhost"
said="$("$comhost" --version)"
[ "$said" = "comhost $version" ] || fail "comhost --version said '$said', not 'comhost $version'"
help="$("$comhost" --help)"
status=0
"$comhost" --no-such-option >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "an unknown option exited $status, not 2 as --help says"
grep -q '^Exit status:' <<<"$help" || fail "--help lists no exit status"

page="$prefix/share/man/man1/comhost.1"
[ -s "$page" ] || fail "no man page at $page"
if command -v man >/dev/null; then
  text="$(MANWIDTH=200 man -l "$page" 2>&1)" || fail "man -l $page: $text"
elif command -v groff >/dev/null; then
  text="$(groff -man -Tutf8 "$page" 2>&1)" || fail "groff: $text"
else
  echo "neither man nor groff here: checking the page's source only"
  text="$(sed 's/\\-/-/g; s/\\f[BIR]//g' "$page")"
fi
# man may hyphenate with U+2010; compare on plain hyphens.
text="$(sed 's/\xe2\x80\x90/-/g' <<<"$text")"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS "EXIT STATUS"; do
  grep -q "^$section" <<<"$text" || fail "the man page has no $section section"
done
grep -q "comhost $version" <<<"$text" || fail "the man page does not say comhost $version"
for option in $(grep -oE '^  (-[a-z],)?--[a-z0-9-]+' <<<"$help" | sed 's/.*,//; s/^ *//'); do
  grep -q -- "$option" <<<"$text" || fail "the man page does not list $option"
done

examples="$prefix/share/doc/comport/examples"
for file in pc-two-ports.reg comhost.service; do
  [ -s "$examples/$file" ] || fail "no $examples/$file"
done
grep -qx "ExecStart=$comhost" "$examples/comhost.service" || fail "the unit does not start $comhost"
grep -qx "DynamicUser=yes" "$examples/comhost.service" || fail "the unit does not run as a user of its own"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify --man=no "$examples/comhost.service" || fail "systemd-analyze verify refuses the unit"
fi
echo "installed and checked under $prefix"
