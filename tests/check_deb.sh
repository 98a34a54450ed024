#!/bin/sh
# Makes the Debian package, checks its metadata and documents, unpacks it and
# runs the unpacked program on the sample image: its dump must equal the
# build's. Then Debian's package checker, lintian, must find no error and no
# warning: where it is not installed that check is skipped with a note, unless
# TOXWD_LINTIAN=required (the CI stage that installs it).
set -eu
build=$1
source=$2
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    if [ -n "${CI:-}" ]; then echo "$tool is missing under CI"; exit 1; fi
    echo "$tool is not installed (dpkg-dev)"; exit 77
  fi
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1) ||
  { cat "$tmp/cpack.log"; exit 1; }
deb=$(ls "$tmp"/out/toxwd_*.deb)
field() { dpkg-deb -f "$deb" "$1"; }
test "$(field Package)" = toxwd
test "$(field Section)" = graphics
field Maintainer | grep -q '<.*@.*>'
field Description | grep -q 'X window dump'
# Computed from the binary: at least the C library, with a version.
field Depends | grep -q 'libc6 (>= '

dpkg-deb -x "$deb" "$tmp/root"
test -x "$tmp/root/usr/bin/toxwd"
# The page compressed as Debian wants it, the same text as the build's.
gzip -dc "$tmp/root/usr/share/man/man1/toxwd.1.gz" | cmp - "$build/toxwd.1"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
  "$tmp/root/usr/share/doc/toxwd/copyright"
# Free to use: the Expat (MIT) licence, stated whole.
grep -q '^License: Expat$' "$tmp/root/usr/share/doc/toxwd/copyright"
grep -q 'Permission is hereby granted, free of charge' "$tmp/root/usr/share/doc/toxwd/copyright"
test -f "$tmp/root/usr/share/bash-completion/completions/toxwd"
gzip -dc "$tmp/root/usr/share/doc/toxwd/changelog.gz" | head -n 1 | grep -q "^toxwd ($(field Version)) "
"$tmp/root/usr/bin/toxwd" -version | grep -q "^toxwd $(field Version)\$"
"$tmp/root/usr/bin/toxwd" -quiet "$source/samples/sample.ppm" > "$tmp/unpacked.xwd"
"$build/toxwd" -quiet "$source/samples/sample.ppm" > "$tmp/built.xwd"
cmp "$tmp/unpacked.xwd" "$tmp/built.xwd"

if command -v lintian >/dev/null 2>&1; then
  # It warns when run as root, on standard error; its findings go to standard output.
  if ! (cd "$tmp" && lintian --fail-on error,warning "$deb" >"$tmp/lintian.log" 2>"$tmp/lintian.err"); then
    cat "$tmp/lintian.log" "$tmp/lintian.err"
    echo "lintian finds errors or warnings in $(basename "$deb")"
    exit 1
  fi
  lintian_note="lintian: no error or warning"
elif [ "${TOXWD_LINTIAN:-}" = required ]; then
  echo "lintian is missing (TOXWD_LINTIAN=required)"; exit 1
else
  lintian_note="lintian not installed: not checked"
fi
echo "debian package ok: $(basename "$deb"), Depends: $(field Depends); $lintian_note"
