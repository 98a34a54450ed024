#!/bin/sh
# scripts/need-packages against stand-ins for dpkg-query, id, apt-config and
# apt-get on PATH: what it tells a user who is not root, and what it runs as
# root, with package lists missing, stale, or an install that fails.
set -eu
script=$1/scripts/need-packages
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin" "$tmp/lists"
# Installed: the packages named in $tmp/installed.
cat > "$tmp/bin/dpkg-query" <<'STUB'
#!/bin/sh
eval "package=\${$#}"
grep -qx "$package" "$FAKE/installed" && printf 'install ok installed'
exit 0
STUB
cat > "$tmp/bin/id" <<'STUB'
#!/bin/sh
echo "$FAKE_UID"
STUB
cat > "$tmp/bin/apt-config" <<'STUB'
#!/bin/sh
echo "$2='$FAKE/lists/'"
STUB
# Records each call; chatters as apt does; 'update' fills the lists. An
# install fails when FAKE_INSTALL is 'broken', and before an update when it
# is 'stale'.
cat > "$tmp/bin/apt-get" <<'STUB'
#!/bin/sh
for a in "$@"; do case $a in update|install) echo "$a" >> "$FAKE/calls";; esac; done
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do echo "Get:$i http://archive example"; done
case " $* " in
  *" update "*) touch "$FAKE/lists/archive_main_binary-amd64_Packages"; exit 0;;
esac
if [ "$FAKE_INSTALL" = broken ]; then echo "E: Sub-process /usr/bin/dpkg returned an error code (1)" >&2; exit 100; fi
if [ "$FAKE_INSTALL" = stale ] && ! grep -qx update "$FAKE/calls"; then
  echo "E: Unable to locate package gizmo" >&2; exit 100
fi
exit 0
STUB
chmod +x "$tmp/bin/"*
export FAKE="$tmp" PATH="$tmp/bin:$PATH"
fails=0
# check NAME UID LISTS(yes/no) INSTALL STATUS CALLS OUTPUT-PATTERN...
# runs the script with the packages in $args (word-split).
args="cmake gizmo widget"
check() {
  name=$1 FAKE_UID=$2 lists=$3 FAKE_INSTALL=$4 status=$5 calls=$6
  shift 6
  export FAKE_UID FAKE_INSTALL
  rm -f "$tmp/calls" "$tmp/lists/"*
  [ "$lists" = yes ] && touch "$tmp/lists/archive_main_binary-amd64_Packages"
  printf 'cmake\n' > "$tmp/installed"
  got=0
  rm -f "$tmp"/toxwd-apt.*
  got=0
  # shellcheck disable=SC2086
  TMPDIR=$tmp "$script" $args > "$tmp/out" 2>&1 || got=$?
  logs=$(find "$tmp" -maxdepth 1 -name 'toxwd-apt.*' | wc -l)
  called=$(cat "$tmp/calls" 2>/dev/null | tr '\n' ' ')
  ok=yes
  [ "$got" = "$status" ] || ok="no: status $got, not $status"
  [ "$called" = "$calls" ] || ok="no: apt-get calls '$called', not '$calls'"
  # apt's log is kept only when a step failed, to be read again.
  if [ "$status" = 1 ] && [ -n "$calls" ]; then
    [ "$logs" = 1 ] || ok="no: $logs log files left after a failure, not 1"
  else
    [ "$logs" = 0 ] || ok="no: $logs log files left behind"
  fi
  for pattern in "$@"; do
    case $pattern in
      !*) ! grep -q -- "${pattern#!}" "$tmp/out" || ok="no: the output has '${pattern#!}'";;
      *) grep -q -- "$pattern" "$tmp/out" || ok="no: the output lacks '$pattern'";;
    esac
  done
  if [ "$ok" != yes ]; then
    echo "$name: $ok"; sed 's/^/  | /' "$tmp/out"; fails=$((fails + 1))
  fi
}
# Not root: the commands for root, package lists first, and no sudo.
check "not root" 1000 no ok 1 "" \
  "run as root" "^  apt-get update && apt-get install --no-install-recommends gizmo widget\$" "!sudo"
# As root: the lists fetched only when missing, and again when a package is
# not found; one line a step, apt's chatter only in the log.
check "root, no package lists" 0 no ok 0 "update install " \
  "^fetching the package lists (apt-get update): done\$" "^installing gizmo widget: done\$" "!Get:"
check "root, package lists present" 0 yes ok 0 "install " "^installing gizmo widget: done\$" "!Get:"
check "root, stale package lists" 0 yes stale 0 "install update install " \
  "a package was not found: fetching the package lists again" "!Get:"
# A failing step shows apt's whole output.
check "root, install fails" 0 yes broken 1 "install " \
  "^installing gizmo widget: failed\$" "Sub-process /usr/bin/dpkg returned an error" "Get:20"
# Package names only: nothing that apt reads as an option, a version, an
# architecture, a release or a removal (a trailing -) reaches it.
for bad in make- --purge -oAPT::Get::Assume-Yes=true Cmake g cmake=3.25 cmake:amd64 cmake/stable \
  'cmake;id' '-y' '.cmake'; do
  args="cmake $bad gizmo"
  check "refuses '$bad'" 0 yes ok 2 "" "is not a Debian package name" "!installing"
done
# Names with + and . are names.
args="g++ libstdc++6 python3.11"
check "names with + and ." 0 yes ok 0 "install " "^installing g++ libstdc++6 python3.11: done\$"
[ "$fails" -eq 0 ] || exit 1
echo "need-packages ok"
