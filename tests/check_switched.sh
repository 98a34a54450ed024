#!/bin/sh
# The benchmark build (toxwd_switched) with each speed mechanism off gives the
# bytes toxwd gives, over inputs that reach the mechanism: threads are asked
# for from 64 KiB on, so that plain text of a few MiB is read ahead and a
# photograph's colours are counted in halves. Switching off the diffusion
# bands does change a dithered picture of a million pixels, the same with
# one thread or two. Refused settings are one line and exit status 2.
#   tests/check_switched.sh BUILD_DIR PHOTO_DIR [EMULATOR...]
set -eu
build=$1
photos=$2
shift 2
run() { "$@"; }
if [ "$#" -gt 0 ]; then
  emulator="$*"
  run() { $emulator "$@"; }
fi
magick=/usr/bin/convert
[ -x "$magick" ] || magick=$(command -v convert) || { echo "ImageMagick's convert is needed"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "$*"; exit 1; }
toxwd=$build/toxwd
switched=$build/toxwd_switched
early="min_bytes_each=65536"

photo=$photos/astronaut.png
"$magick" "$photo" -depth 8 "ppm:$tmp/photo.ppm"
"$magick" "$photo" -depth 8 -compress none "ppm:$tmp/plain.ppm"
"$magick" "$photo" -colorspace gray -depth 8 -compress none "pgm:$tmp/plain.pgm"
"$magick" "$photo" -monochrome -compress none "pbm:$tmp/plain.pbm"
"$magick" "$photo" -resize '1024x1024!' -depth 8 "ppm:$tmp/large.ppm"
[ "$(wc -c < "$tmp/plain.ppm")" -gt 2000000 ] || fail "the plain colour input is too small to read ahead"

# Each case: the options and the input, for toxwd and for every setting.
for case in "|plain.ppm" "|plain.pgm" "|plain.pbm" "-colors 256|photo.ppm" "-colors 256 -nodither|photo.ppm" \
            "-colors 256|large.ppm"; do
  options=${case%|*}
  input=$tmp/${case#*|}
  # shellcheck disable=SC2086
  run "$toxwd" -quiet $options "$input" > "$tmp/expected"
  for setting in "" cpu=none plain_blocks=off max_threads=1 thread_placement=off read_ahead=off \
                 histogram_halves=off; do
    # shellcheck disable=SC2086
    run "$switched" $early $setting -- -quiet $options "$input" > "$tmp/got" ||
      fail "toxwd_switched $setting failed on $options ${case#*|}"
    cmp -s "$tmp/expected" "$tmp/got" || fail "toxwd_switched $setting differs from toxwd on $options ${case#*|}"
  done
done

# One pass of diffusion over the large picture: not the bands' bytes, and the
# same on one thread as on two.
run "$toxwd" -quiet -colors 256 "$tmp/large.ppm" > "$tmp/banded"
run "$switched" diffusion_bands=off max_threads=1 -- -quiet -colors 256 "$tmp/large.ppm" > "$tmp/one"
run "$switched" $early diffusion_bands=off max_threads=2 -- -quiet -colors 256 "$tmp/large.ppm" > "$tmp/two"
cmp -s "$tmp/one" "$tmp/two" || fail "one pass of diffusion differs between one thread and two"
! cmp -s "$tmp/banded" "$tmp/one" || fail "diffusion_bands=off gave the bands' bytes"

# Refused: one line naming the setting, nothing on standard output, status 2.
for bad in "nosuch=on" "read_ahead=maybe" "cpu=fast" "max_threads=-1" "max_threads=2x" "read_ahead" \
           "cpu=avx9000"; do
  status=0
  run "$switched" "$bad" -- -quiet "$tmp/photo.ppm" > "$tmp/out" 2> "$tmp/err" || status=$?
  [ "$status" = 2 ] || fail "$bad: exit status $status, not 2"
  [ ! -s "$tmp/out" ] || fail "$bad: wrote to standard output"
  [ "$(wc -l < "$tmp/err")" = 1 ] && grep -q "^toxwd_switched: $bad: " "$tmp/err" || fail "$bad: $(cat "$tmp/err")"
done
status=0
run "$switched" read_ahead=off > "$tmp/out" 2> "$tmp/err" || status=$?
[ "$status" = 2 ] && [ ! -s "$tmp/out" ] && grep -q "^toxwd_switched: usage: " "$tmp/err" || fail "no -- accepted"
# toxwd's own failures pass through as toxwd's.
status=0
run "$switched" -- -quiet "$tmp/missing.ppm" > "$tmp/out" 2> "$tmp/err" || status=$?
[ "$status" != 0 ] && [ ! -s "$tmp/out" ] && grep -q "^toxwd: " "$tmp/err" || fail "toxwd's failure: $(cat "$tmp/err")"
echo "toxwd_switched: every setting checked"
