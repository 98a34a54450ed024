#!/bin/sh
# Installs the build into a temporary prefix, runs the installed binary (in
# a cross build, under the emulator given after the build folder) and the
# completion, uninstalls, then installs again under DESTDIR.
set -eu
build=$1
shift
run() { "$@"; }
if [ "$#" -gt 0 ]; then
  emulator="$*"
  run() { $emulator "$@"; }
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
test -x "$tmp/prefix/bin/toxwd"
# The page is compressed where the build found gzip.
page() { test -f "$1/share/man/man1/toxwd.1.gz" || test -f "$1/share/man/man1/toxwd.1"; }
page "$tmp/prefix"
test -f "$tmp/prefix/share/doc/toxwd/copyright"
run "$tmp/prefix/bin/toxwd" -version | grep -q '^toxwd [0-9]'
printf 'P2 2 1 3 0 3\n' | run "$tmp/prefix/bin/toxwd" -quiet > "$tmp/out.xwd"
test "$(wc -c < "$tmp/out.xwd")" -eq $((106 + 256 * 12 + 2))
# The completion file where bash-completion looks for it, offering the depths
# after -pseudodepth.
completion="$tmp/prefix/share/bash-completion/completions/toxwd"
test -f "$completion"
test "$(bash -c '. "$1"; COMP_WORDS=(toxwd --pseudo ""); COMP_CWORD=2; _toxwd; echo "${COMPREPLY[*]}"' - "$completion")" = \
  "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"
# The uninstall target removes every file the install put there.
cmake --build "$build" --target uninstall >/dev/null
left=$(find "$tmp/prefix" -type f)
[ -z "$left" ] || { echo "left after uninstall: $left"; exit 1; }

DESTDIR="$tmp/stage" cmake --install "$build" --prefix /opt/toxwd >/dev/null
test -x "$tmp/stage/opt/toxwd/bin/toxwd"
page "$tmp/stage/opt/toxwd"
test ! -e /opt/toxwd/bin/toxwd
echo "install layout ok"
