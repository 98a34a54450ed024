#!/bin/sh
# Prints a digest of each reduced dump of the photographs (read from standard
# input, so that the window name is always "stdin"): 8-bit and 16-bit
# samples, with and without dithering, colour and -indexed grey. CI runs it
# with the native binary and with each cross-built one under qemu, and the
# lists must be equal: the reduction gives the same bytes on every host.
#   tests/reduced_digests.sh PHOTO_DIR COMMAND...   (PHOTO_DIR: tests/photos; the command that runs toxwd,
#   for instance build/toxwd, or qemu-s390x -L /usr/s390x-linux-gnu build-s390x/toxwd)
set -eu
photos=${1:?usage: reduced_digests.sh PHOTO_DIR COMMAND...}
shift
magick=/usr/bin/convert
[ -x "$magick" ] || magick=convert
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
found=0
for png in "$photos"/*.png; do
  [ -f "$png" ] || continue
  found=1
  stem=$(basename "$png" .png)
  "$magick" "$png" -depth 8 "ppm:$work/$stem.ppm"
  "$magick" "$png" -depth 16 "ppm:$work/$stem-16.ppm"
  "$magick" "$png" -colorspace gray -depth 8 "pgm:$work/$stem.pgm"
  for run in "-colors 256|$stem.ppm" "-colors 256 -nodither|$stem.ppm" "-colors 16|$stem.ppm" \
             "-colors 64 -nodither|$stem-16.ppm" "-colors 1000|$stem-16.ppm" "-indexed -colors 8|$stem.pgm"; do
    options=${run%|*}
    input=${run#*|}
    # shellcheck disable=SC2086
    "$@" -quiet $options < "$work/$input" > "$work/dump"
    digest=$(sha256sum < "$work/dump" | cut -c1-64)
    echo "$digest  $input $options"
  done
done
if [ "$found" = 0 ]; then
  echo "reduced_digests.sh: no photographs in $photos" >&2
  exit 1
fi
