#!/bin/sh
# Makes the Debian package, checks its metadata, unpacks it and runs the
# unpacked program on the sample image: its dump must equal the build's.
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
test -f "$tmp/root/usr/share/man/man1/toxwd.1"
"$tmp/root/usr/bin/toxwd" -version | grep -q "^toxwd $(field Version)\$"
"$tmp/root/usr/bin/toxwd" -quiet "$source/samples/sample.ppm" > "$tmp/unpacked.xwd"
"$build/toxwd" -quiet "$source/samples/sample.ppm" > "$tmp/built.xwd"
cmp "$tmp/unpacked.xwd" "$tmp/built.xwd"
echo "debian package ok: $(basename "$deb"), Depends: $(field Depends)"
