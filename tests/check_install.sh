#!/bin/sh
# Builds the program alone and installs it (the README's quick start, then
# its install command), runs the installed binary (in a cross build, under
# the emulator given after the build folder) and the completion, and
# uninstalls: under prefixes and a DESTDIR whose names hold bytes outside
# ASCII, spaces and characters special to CMake and the shell.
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
fail() { echo "$*"; exit 1; }
# Every file under a folder, one a line.
files() { find "$1" -type f | sort; }

# `--target toxwd` alone makes every file the install copies.
rm -f "$build/toxwd.1.gz" "$build/changelog.gz"
cmake --build "$build" --target toxwd >/dev/null
weird=$(printf 'jos\303\251 \377[1] $HOME ${x}')
prefix="$tmp/$weird/.local"
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/toxwd"
# The program alone: the benchmark build is not installed.
test "$(ls "$prefix/bin")" = toxwd
# The page is compressed where the build found gzip.
page() { test -f "$1/share/man/man1/toxwd.1.gz" || test -f "$1/share/man/man1/toxwd.1"; }
page "$prefix"
test -f "$prefix/share/doc/toxwd/copyright"
run "$prefix/bin/toxwd" -version | grep -q '^toxwd [0-9]'
printf 'P2 2 1 3 0 3\n' | run "$prefix/bin/toxwd" -quiet > "$tmp/out.xwd"
test "$(wc -c < "$tmp/out.xwd")" -eq $((106 + 256 * 12 + 2))
# The completion file where bash-completion looks for it, offering the depths
# after -pseudodepth.
completion="$prefix/share/bash-completion/completions/toxwd"
test -f "$completion"
test "$(bash -c '. "$1"; COMP_WORDS=(toxwd --pseudo ""); COMP_CWORD=2; _toxwd; echo "${COMPREPLY[*]}"' - "$completion")" = \
  "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"

# The uninstall target removes every file the install put there, and names
# each.
installed=$(files "$prefix")
cmake --build "$build" --target uninstall > "$tmp/said"
left=$(files "$prefix")
[ -z "$left" ] || fail "left after uninstall: $left"
echo "$installed" | while IFS= read -r f; do
  grep -qxF -- "-- Removing $f" "$tmp/said" || fail "uninstall did not say it removed $f"
done

# After an install in place and one staged under DESTDIR with the same
# prefix, uninstall removes the staged files and leaves the others.
cmake --install "$build" --prefix "$tmp/system" >/dev/null
before=$(files "$tmp/system")
stage="$tmp/stag$weird"
DESTDIR=$stage cmake --install "$build" --prefix "$tmp/system" >/dev/null
test -x "$stage$tmp/system/bin/toxwd"
cmake --build "$build" --target uninstall > "$tmp/said"
left=$(files "$stage")
[ -z "$left" ] || fail "left after uninstall: $left"
[ "$(files "$tmp/system")" = "$before" ] || fail "uninstall of the staged install removed: $(files "$tmp/system")"
grep -q "^-- Removed $(echo "$before" | wc -l) files" "$tmp/said" || fail "uninstall said: $(cat "$tmp/said")"

DESTDIR="$tmp/stage" cmake --install "$build" --prefix /opt/toxwd >/dev/null
test -x "$tmp/stage/opt/toxwd/bin/toxwd"
page "$tmp/stage/opt/toxwd"
test ! -e /opt/toxwd/bin/toxwd
echo "install layout ok"
