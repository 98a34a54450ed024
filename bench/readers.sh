#!/usr/bin/env bash
# Measures which common XWD readers decode which of toxwd's dump layouts.
#
# Makes a few small test images, converts each with build/toxwd into every
# layout the program writes, decodes every dump with every reader, and
# compares the decoded pixels with the 8-bit RGB the dump should show. Writes
# the results as a table to bench/READERS.md and prints the table.
#
# Readers: ImageMagick 6, GraphicsMagick, ffmpeg, and xwud, the X reference
# viewer, run on a private Xvfb server; its window is captured with xwd and
# the capture decoded with ImageMagick (which reads 24-bit TrueColor dumps).
# GIMP too where it is installed (Debian package gimp; not installed by this
# script, it is large): in batch mode, its XWD loader opens the dump and the
# image is exported as PPM. Where it is missing its column is left out, with a
# note in the report.
#
# The expected pixels follow what each layout stores: colour and DirectColor
# samples scaled to 8 bits; grey samples at pseudo depth n scaled to 2^n - 1
# (rounded down) and shown through the grey ramp; bilevel 1 as black, 0 as
# white. Colormap entries are 16-bit and readers take them to 8 bits by
# rounding or truncation, so a level may be 1 off.
#
# No arguments. Run as root, it installs the readers that are missing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
toxwd=$root/build/toxwd
report=$here/READERS.md

im=/usr/bin/convert-im6.q16   # the real binary, not a wrapper in /usr/local/bin

# --- tools -------------------------------------------------------------------

need_packages=()
for pair in "$im:imagemagick" "gm:graphicsmagick" "ffmpeg:ffmpeg" "xwud:x11-apps" "xwd:x11-apps" \
            "Xvfb:xvfb" "xwininfo:x11-utils"; do
    tool=${pair%%:*}
    command -v "$tool" >/dev/null 2>&1 || need_packages+=("${pair#*:}")
done
if ((${#need_packages[@]})); then
    if [[ $(id -u) -eq 0 ]]; then
        pkgs=(xvfb x11-apps x11-utils imagemagick graphicsmagick ffmpeg)
        apt-get install -y --no-install-recommends "${pkgs[@]}" ||
            { apt-get update && apt-get install -y --no-install-recommends "${pkgs[@]}"; }
    else
        echo "readers.sh: missing packages: ${need_packages[*]}; run as root to install them" >&2
        exit 1
    fi
fi

if [[ ! -x $toxwd ]]; then
    cmake -S "$root" -B "$root/build" >/dev/null
    cmake --build "$root/build" -j2 --target toxwd >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/toxwd-readers.XXXXXX")
xvfb_pid=
xwud_pid=
cleanup() {
    if [[ -n $xwud_pid ]]; then kill "$xwud_pid" 2>/dev/null || true; wait "$xwud_pid" 2>/dev/null || true; fi
    if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# --- test images (plain PNM, 37 x 23: rows do not end on a byte boundary) -----

W=37
H=23

# Colour, at most 256 colours: a red ramp across, a green ramp down, blue
# diagonals, and a few distinct colours in blocks.
awk -v w=$W -v h=$H 'BEGIN {
    print "P3"; print w, h; print 255
    for (y = 0; y < h; y++) {
        for (x = 0; x < w; x++) {
            r = int(x * 8 / w) * 36; g = int(y * 8 / h) * 36; b = ((x + y) % 4) * 85
            if (x >= 30 && y < 5) { r = 255; g = 0; b = 0 }
            if (x >= 30 && y >= 5 && y < 10) { r = 0; g = 255; b = 0 }
            if (x >= 30 && y >= 10 && y < 15) { r = 0; g = 0; b = 255 }
            if (x >= 30 && y >= 15) { r = 255; g = 255; b = 255 }
            if (x < 3 && y < 3) { r = 201; g = 113; b = 7 }
            printf "%d %d %d ", r, g, b
        }
        print ""
    }
}' >colour256.ppm

# Colour, 16 colours: 4 reds x 2 greens x 2 blues in bands and stripes.
awk -v w=$W -v h=$H 'BEGIN {
    print "P3"; print w, h; print 255
    for (y = 0; y < h; y++) {
        for (x = 0; x < w; x++) {
            r = (int(x / 10) % 4) * 85; g = (y < 12) ? 30 : 220; b = ((x + y) % 2) ? 250 : 10
            printf "%d %d %d ", r, g, b
        }
        print ""
    }
}' >colour16.ppm

# Colour, 2 colours: orange and dark blue in diagonal stripes with a block.
awk -v w=$W -v h=$H 'BEGIN {
    print "P3"; print w, h; print 255
    for (y = 0; y < h; y++) {
        for (x = 0; x < w; x++) {
            on = ((x + 2 * y) % 5 < 2) || (x > 25 && y > 12)
            if (on) printf "250 140 20 "; else printf "10 20 90 "
        }
        print ""
    }
}' >colour2.ppm

# Colour, more than 256 colours (nearly every pixel its own): for pseudo
# depth 12, where indices above 255 need two bytes, and for DirectColor.
awk -v w=$W -v h=$H 'BEGIN {
    print "P3"; print w, h; print 255
    for (y = 0; y < h; y++) {
        for (x = 0; x < w; x++) printf "%d %d %d ", x * 7, y * 11, (x * y * 5 + x) % 256
        print ""
    }
}' >colourrich.ppm

# Grey: a ramp across plus a ramp down, with black, white, mid grey and
# near-black/near-white blocks.
awk -v w=$W -v h=$H 'BEGIN {
    print "P2"; print w, h; print 255
    for (y = 0; y < h; y++) {
        for (x = 0; x < w; x++) {
            v = (x * 255 / (w - 1) * 0.75 + y * 255 / (h - 1) * 0.25); v = int(v)
            if (x >= 31 && y < 4) v = 0
            if (x >= 31 && y >= 4 && y < 8) v = 255
            if (x >= 31 && y >= 8 && y < 12) v = 128
            if (x >= 31 && y >= 12 && y < 16) v = 1
            if (x >= 31 && y >= 16 && y < 20) v = 254
            printf "%d ", v
        }
        print ""
    }
}' >grey.pgm

# Bilevel: a checker of 3-pixel squares, a diagonal line and a solid block
# that reaches the last column.
awk -v w=$W -v h=$H 'BEGIN {
    print "P1"; print w, h
    for (y = 0; y < h; y++) {
        for (x = 0; x < w; x++) {
            v = (int(x / 3) + int(y / 3)) % 2
            if (x == y) v = 1
            if (x >= 30 && y >= 15) v = 1
            if (x >= 30 && y < 5) v = 0
            printf "%d ", v
        }
        print ""
    }
}' >bilevel.pbm

# --- the layouts -------------------------------------------------------------
# label | input | toxwd options | expected (direct, colour, grey:n, bilevel) |
# visual class, pixmap depth and bits per pixel the header must announce

layouts=(
    "DirectColor, colour input|colourrich.ppm|-directcolor|direct|5 24 32"
    "DirectColor, grey input|grey.pgm|-directcolor|direct|5 24 32"
    "PseudoColor depth 8 (8 bpp)|colour256.ppm||colour|3 8 8"
    "PseudoColor depth 1 (8 bpp, 2 colours)|colour2.ppm|-pseudodepth 1|colour|3 1 8"
    "PseudoColor depth 4 (8 bpp, 16 colours)|colour16.ppm|-pseudodepth 4|colour|3 4 8"
    "PseudoColor depth 12 (16 bpp, <=256 colours)|colour256.ppm|-pseudodepth 12|colour|3 12 16"
    "PseudoColor depth 12 (16 bpp, >256 colours)|colourrich.ppm|-pseudodepth 12|colour|3 12 16"
    "StaticGray bilevel (1 bpp)|bilevel.pbm||bilevel|0 1 1"
    "StaticGray grey depth 8 (8 bpp)|grey.pgm||grey:8|0 8 8"
    "StaticGray grey depth 4 (4 bpp)|grey.pgm|-pseudodepth 4|grey:4|0 4 4"
    "StaticGray grey depth 1 (1 bpp)|grey.pgm|-pseudodepth 1|grey:1|0 1 1"
    "StaticGray grey depth 12 (16 bpp)|grey.pgm|-pseudodepth 12|grey:12|0 12 16"
    "-indexed grey depth 8 (PseudoColor, 8 bpp)|grey.pgm|-indexed|grey:8|3 8 8"
    "-indexed grey depth 12 (PseudoColor, 16 bpp)|grey.pgm|-indexed -pseudodepth 12|grey:12|3 12 16"
    "-indexed bilevel (PseudoColor, 8 bpp)|bilevel.pbm|-indexed|bilevel|3 8 8"
)

readers=(imagemagick graphicsmagick ffmpeg xwud)
reader_titles=("ImageMagick" "GraphicsMagick" "ffmpeg" "xwud (Xvfb)")
if command -v gimp >/dev/null 2>&1; then
    readers+=(gimp)
    reader_titles+=("GIMP")
fi

# --- helpers -----------------------------------------------------------------

# Expected pixels: "w h", then one "r g b" line a pixel (levels may be
# fractional: the exact grey a ramp entry stands for).
expected_pixels() {  # input mode
    awk -v mode="$2" '
    { sub(/#.*/, ""); for (i = 1; i <= NF; i++) tok[n++] = $i }
    END {
        magic = tok[0]; w = tok[1]; h = tok[2]; p = 3
        if (magic == "P1") maxval = 1; else maxval = tok[p++]
        print w, h
        for (i = 0; i < w * h; i++) {
            if (magic == "P3") { r = tok[p++]; g = tok[p++]; b = tok[p++] }
            else { r = g = b = tok[p++] }
            if (mode == "bilevel") {
                v = (r == 1) ? 0 : 255; print v, v, v
            } else if (mode == "direct") {
                print int(r * 255 / maxval), int(g * 255 / maxval), int(b * 255 / maxval)
            } else if (mode == "colour") {
                print r * 255 / maxval, g * 255 / maxval, b * 255 / maxval
            } else {  # grey:n
                split(mode, m, ":"); lim = 2 ^ m[2] - 1
                q = (maxval == lim) ? r : int(r * lim / maxval)
                v = q * 255 / lim; print v, v, v
            }
        }
    }' "$1"
}

# A binary PPM (P6, 8- or 16-bit) as "w h" then "r g b" lines of 8-bit levels.
ppm_pixels() {  # file
    od -An -v -tu1 "$1" | awk '
    { for (i = 1; i <= NF; i++) byte[n++] = $i }
    END {
        if (n < 2 || byte[0] != 80 || byte[1] != 54) { print "not P6"; exit }
        p = 2; k = 0
        while (k < 3 && p < n) {
            c = byte[p]
            if (c == 35) { while (p < n && byte[p] != 10) p++ }
            else if (c >= 48 && c <= 57) {
                v = 0; while (p < n && byte[p] >= 48 && byte[p] <= 57) v = v * 10 + byte[p++] - 48
                num[k++] = v; continue
            }
            p++
        }
        p++
        w = num[0]; h = num[1]; maxval = num[2]
        size = (maxval > 255) ? 2 : 1
        if (n - p < w * h * 3 * size) { print "short P6"; exit }
        print w, h
        for (i = 0; i < w * h; i++) {
            line = ""
            for (c = 0; c < 3; c++) {
                v = byte[p++]; if (size == 2) v = v * 256 + byte[p++]
                if (maxval != 255) v = int(v * 255 / maxval + 0.5)
                line = line (c ? " " : "") v
            }
            print line
        }
    }'
}

# The header fields of a dump, in order, one line.
dump_header() {  # dump
    od -An -v -tu1 -N100 "$1" | awk '
    { for (i = 1; i <= NF; i++) b[n++] = $i }
    END { for (f = 0; f < 25; f++) printf "%d%s", ((b[4*f] * 256 + b[4*f+1]) * 256 + b[4*f+2]) * 256 + b[4*f+3], (f < 24 ? " " : "\n") }'
}

# Compares decoded pixels with the expected ones. Prints "correct", or
# "wrong pixels: " with what the decoded image is, a tab, and the extent of
# the difference. When they differ it tests, in order, what
# the decoded image may be instead, and names the first that matches:
#   - what the dump itself holds, read here from its header, colormap and
#     rows: then the dump, not the reader, is wrong;
#   - pixel values shown as grey levels, without the colormap;
#   - the colormap bytes read as pixel rows (the colormap not skipped).
compare_pixels() {  # expected decoded dump
    od -An -v -tu1 "$3" >dump.bytes
    awk -v expf="$1" -v gotf="$2" -v dumpf=dump.bytes '
    function field(f) { return ((d[4*f] * 256 + d[4*f+1]) * 256 + d[4*f+2]) * 256 + d[4*f+3] }
    function raw(off, x, y,   pos, bits, byte, shift) {
        bits = x * bpp; pos = off + y * bpl + int(bits / 8)
        if (bpp == 32) return ((d[pos] * 256 + d[pos + 1]) * 256 + d[pos + 2]) * 256 + d[pos + 3]
        if (bpp == 16) return d[pos] * 256 + d[pos + 1]
        if (bpp == 8) return d[pos]
        byte = d[pos]; shift = 8 - bpp - bits % 8
        return int(byte / 2 ^ shift) % 2 ^ bpp
    }
    # Does every decoded pixel show grey level v * 255 / scale, read at offset off?
    function grey_reading(off, scale, invert,   y, x, i, v) {
        if (off + (h - 1) * bpl + bpl > nd) return 0
        for (y = 0; y < h; y++) for (x = 0; x < w; x++) {
            i = y * w + x; v = raw(off, x, y) * 255 / scale
            if (invert) v = 255 - v
            if (abs(gr[i] - v) > 1 || abs(gg[i] - v) > 1 || abs(gb[i] - v) > 1) return 0
        }
        return 1
    }
    # Does every decoded pixel show what the dump holds: through its colormap
    # (16-bit entries taken to 8 bits), or for DirectColor the 8-bit fields
    # the masks select?
    function dump_reading(   c, base, y, x, i, v, r, g, b) {
        for (c = 0; c < ncolors; c++) {
            base = header_size + c * 12
            v = ((d[base] * 256 + d[base + 1]) * 256 + d[base + 2]) * 256 + d[base + 3]
            cr[v] = (d[base + 4] * 256 + d[base + 5]) / 257
            cg[v] = (d[base + 6] * 256 + d[base + 7]) / 257
            cb[v] = (d[base + 8] * 256 + d[base + 9]) / 257
        }
        if (ncolors == 0 && !(bpp == 32 && field(14) == 16711680 && field(15) == 65280 && field(16) == 255)) return 0
        if (rows + (h - 1) * bpl + bpl > nd) return 0
        for (y = 0; y < h; y++) for (x = 0; x < w; x++) {
            i = y * w + x; v = raw(rows, x, y)
            if (ncolors == 0) { r = int(v / 65536) % 256; g = int(v / 256) % 256; b = v % 256 }
            else if (v in cr) { r = cr[v]; g = cg[v]; b = cb[v] }
            else return 0
            if (abs(gr[i] - r) > 1 || abs(gg[i] - g) > 1 || abs(gb[i] - b) > 1) return 0
        }
        return 1
    }
    function abs(v) { return v < 0 ? -v : v }
    BEGIN {
        while ((getline line < dumpf) > 0) { m = split(line, t, " "); for (i = 1; i <= m; i++) d[nd++] = t[i] }
        getline line < expf; split(line, t, " "); w = t[1]; h = t[2]
        for (i = 0; (getline line < expf) > 0; i++) { split(line, t, " "); er[i] = t[1]; eg[i] = t[2]; eb[i] = t[3] }
        if ((getline line < gotf) <= 0) { print "wrong pixels: no image decoded"; exit }
        if (line !~ /^[0-9]+ [0-9]+$/) { print "wrong pixels: unreadable output (" line ")"; exit }
        split(line, t, " ")
        if (t[1] != w || t[2] != h) { printf "wrong pixels: decoded as %dx%d, not %dx%d\n", t[1], t[2], w, h; exit }
        for (i = 0; (getline line < gotf) > 0; i++) { split(line, t, " "); gr[i] = t[1]; gg[i] = t[2]; gb[i] = t[3] }
        bad = 0; worst = 0
        for (i = 0; i < w * h; i++) {
            dr = abs(gr[i] - er[i]); dg = abs(gg[i] - eg[i]); db = abs(gb[i] - eb[i])
            dm = dr; if (dg > dm) dm = dg; if (db > dm) dm = db
            if (dm > worst) worst = dm
            if (dm > 1) { if (!bad) first = i; bad++ }
        }
        if (!bad) { print "correct"; exit }

        header_size = field(0); depth = field(3); bpp = field(11); bpl = field(12); ncolors = field(19)
        rows = header_size + ncolors * 12
        why = ""
        if (dump_reading()) why = "shows what the dump holds, so the dump differs from the input"
        if (why == "" && ncolors > 0 && bpp <= 16) {
            for (k = 0; k < 2 && why == ""; k++) {
                off = k ? header_size : rows
                what = k ? "colormap bytes read as pixel rows" : "pixel values shown as grey levels, colormap not applied"
                if (grey_reading(off, 2 ^ bpp - 1, 0)) why = what
                else if (depth != bpp && grey_reading(off, 2 ^ depth - 1, 0)) why = what
                else if (bpp == 1 && grey_reading(off, 1, 1)) why = what " (bit 1 shown black)"
            }
        }
        x = first % w; y = int(first / w)
        printf "wrong pixels: %s\t%d of %d pixels differ, by up to %d levels; first at (%d,%d): got %d,%d,%d, expected %d,%d,%d\n",
            (why == "" ? "decoded image differs" : why), bad, w * h, worst, x, y,
            gr[first], gg[first], gb[first], int(er[first] + 0.5), int(eg[first] + 0.5), int(eb[first] + 0.5)
    }'
}

# The first line of a reader's error output, trimmed, without the file name.
first_message() {  # file
    local msg
    msg=$(grep -v '^[[:space:]]*$' "$1" | head -n 1 || true)
    msg=${msg//$work\//}
    msg=$(sed -e 's/ @ 0x[0-9a-f]*\]/]/' -e "s/\`/'/g" -e 's/|/\\|/g' <<<"$msg")
    printf '%s' "${msg:-no message}" | cut -c1-160
}

# --- readers: each decodes dump.xwd into decoded.ppm, or fails ---------------

decode_imagemagick() { "$im" "$1" -depth 8 ppm:- >decoded.ppm 2>reader.err; }
decode_graphicsmagick() { gm convert "$1" ppm:- >decoded.ppm 2>reader.err; }
decode_ffmpeg() { ffmpeg -nostdin -v error -i "$1" -f image2pipe -vcodec ppm -pix_fmt rgb24 - >decoded.ppm 2>reader.err; }

# GIMP without a display, with its settings in the scratch folder: the XWD
# loader opens the dump, an indexed or grey image becomes RGB, and the result
# is exported as raw PPM. GIMP's exit status is 0 even when the loader refuses
# the file, so only the exported image counts; its reason for refusing is the
# line after "GIMP-Error: Calling error for procedure 'file-xwd-load':" or
# after the loader's "X window dump-Warning: '<file>':".
decode_gimp() {
    local dump=$1
    rm -f decoded.ppm
    mkdir -p gimp-home
    HOME=$work/gimp-home GIMP2_DIRECTORY=$work/gimp-home/settings timeout 300 \
        gimp -i -n -d -f -s -b "
(let* ((image (car (file-xwd-load RUN-NONINTERACTIVE \"$dump\" \"$dump\"))))
  (if (not (= (car (gimp-image-base-type image)) RGB)) (gimp-image-convert-rgb image))
  (let ((layer (car (gimp-image-flatten image))))
    (file-ppm-save RUN-NONINTERACTIVE image layer \"$work/decoded.ppm\" \"$work/decoded.ppm\" 1)))" \
        -b '(gimp-quit 0)' </dev/null >gimp.log 2>&1 || true
    [[ -s decoded.ppm ]] && return 0
    awk '/^GIMP-Error: Calling error for procedure .file-xwd-load/ || /-Warning: .*:$/ {
             if ((getline line) > 0 && line != "") { print line; found = 1; exit }
         }
         END { if (!found) exit 1 }' gimp.log >reader.err ||
        grep -i 'error' gimp.log | head -n 1 >reader.err || true
    [[ -s reader.err ]] || echo "GIMP exported no image" >reader.err
    return 1
}

display=
start_xvfb() {
    local n
    for n in $(seq 91 120); do
        [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]] && continue
        Xvfb ":$n" -screen 0 800x600x24 -nolisten tcp >xvfb.log 2>&1 &
        xvfb_pid=$!
        for _ in $(seq 50); do
            if xwininfo -display ":$n" -root >/dev/null 2>&1; then display=":$n"; return 0; fi
            kill -0 "$xvfb_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; xvfb_pid=
    done
    echo "readers.sh: cannot start Xvfb" >&2
    return 1
}

# Shows the dump with xwud, waits for its window, captures the screen and
# cuts the window's area out of the capture.
decode_xwud() {
    local dump=$1 id='' info='' x y w h status=1
    rm -f decoded.ppm
    DISPLAY=$display xwud -in "$dump" 2>reader.err &
    xwud_pid=$!
    for _ in $(seq 50); do
        kill -0 "$xwud_pid" 2>/dev/null || break
        id=$(DISPLAY=$display xwininfo -root -children 2>/dev/null | awk '/\("xwud" "Xwud"\)/ { print $1; exit }')
        if [[ -n $id ]]; then
            info=$(DISPLAY=$display xwininfo -id "$id" 2>/dev/null || true)
            [[ $info == *"Map State: IsViewable"* ]] && break
        fi
        sleep 0.1
    done
    if [[ $info == *"Map State: IsViewable"* ]]; then
        x=$(awk '/Absolute upper-left X:/ { print $NF }' <<<"$info")
        y=$(awk '/Absolute upper-left Y:/ { print $NF }' <<<"$info")
        w=$(awk '/^ *Width:/ { print $NF }' <<<"$info")
        h=$(awk '/^ *Height:/ { print $NF }' <<<"$info")
        echo "$x $y $w $h" >xwud.geometry
        # xwud draws when its window is first exposed: capture until two
        # captures in a row agree, so that the drawing is finished.
        : >previous.ppm
        for _ in $(seq 10); do
            sleep 0.3
            DISPLAY=$display xwd -root -silent >capture.xwd
            "$im" capture.xwd -crop "${w}x${h}+${x}+${y}" +repage -depth 8 ppm:- >decoded.ppm 2>>reader.err || break
            if cmp -s decoded.ppm previous.ppm; then status=0; break; fi
            cp decoded.ppm previous.ppm
        done
        [[ $status -eq 0 ]] || echo "the xwud window did not settle" >>reader.err
    elif ! kill -0 "$xwud_pid" 2>/dev/null; then
        wait "$xwud_pid" 2>/dev/null || true
        [[ -s reader.err ]] || echo "xwud exited without showing a window" >reader.err
    else
        echo "no xwud window appeared" >reader.err
    fi
    kill "$xwud_pid" 2>/dev/null || true
    wait "$xwud_pid" 2>/dev/null || true
    xwud_pid=
    return $status
}

# --- measure -----------------------------------------------------------------

start_xvfb

declare -A cell detail class_of bpp_of
class_names=([0]=StaticGray [3]=PseudoColor [5]=DirectColor)
rows=()
notes=()
windows=()   # "x y width height" of each xwud window captured
for entry in "${layouts[@]}"; do
    IFS='|' read -r label input options mode want <<<"$entry"
    rows+=("$label")
    # shellcheck disable=SC2086  # options are words
    "$toxwd" $options "$input" >dump.xwd 2>toxwd.err
    read -r -a hdr <<<"$(dump_header dump.xwd)"
    got="${hdr[13]} ${hdr[3]} ${hdr[11]}"
    if [[ $got != "$want" ]]; then
        notes+=("- $label: the dump's header announces class, depth, bits per pixel = $got, not $want.")
    fi
    class_of["$label"]=${class_names[${hdr[13]}]:-class ${hdr[13]}}
    bpp_of["$label"]=${hdr[11]}
    cell["$label,header"]="${hdr[3]} / ${hdr[11]} / ${hdr[19]}"
    cell["$label,command"]="toxwd ${options:+$options }$input"
    expected_pixels "$input" "$mode" >expected.txt
    for r in "${readers[@]}"; do
        rm -f xwud.geometry
        detail["$label,$r"]=
        if "decode_$r" "$PWD/dump.xwd" && [[ -s decoded.ppm ]]; then
            [[ -f xwud.geometry ]] && windows+=("$(<xwud.geometry)")
            ppm_pixels decoded.ppm >decoded.txt
            verdict=$(compare_pixels expected.txt decoded.txt dump.xwd)
            cell["$label,$r"]=${verdict%%$'\t'*}
            [[ $verdict == *$'\t'* ]] && detail["$label,$r"]=${verdict#*$'\t'}
        else
            cell["$label,$r"]="refused: $(first_message reader.err)"
        fi
        printf '%-46s %-15s %s %s\n' "$label" "$r" "${cell["$label,$r"]}" "${detail["$label,$r"]}" >&2
    done
done

# --- report ------------------------------------------------------------------

versions=$(dpkg-query -W -f='${Package} ${Version}\n' imagemagick-6.q16 graphicsmagick ffmpeg x11-apps xvfb gimp 2>/dev/null |
          grep -v 'deinstall\|not-installed' || true)

table_cell() {  # cell text
    # shellcheck disable=SC2016  # the backquotes are Markdown
    case $1 in
        refused:*) printf 'refused: `%s`' "${1#refused: }" ;;
        *) printf '%s' "$1" ;;
    esac
}

# "StaticGray at 4, 8 and 16 bpp; PseudoColor at 16 bpp" for a list of layouts.
kinds() {  # label...
    local label
    for label in "$@"; do printf '%s %s\n' "${class_of["$label"]}" "${bpp_of["$label"]}"; done |
        sort -u -k1,1 -k2,2n |
        awk '{ if ($1 != c) { if (c != "") printf "; "; printf "%s at %s", $1, $2; c = $1 } else printf ", %s", $2 }
             END { print " bpp" }' | sed 's/; / bpp; /g'
}

{
    echo "# Which XWD readers decode which toxwd dumps"
    echo
    echo "Measured by \`bench/readers.sh\` on $(date -u +%Y-%m-%d) with toxwd at commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)."
    echo "Each dump is decoded by each reader and compared pixel by pixel with the 8-bit RGB"
    echo "it should show: colour samples scaled to 8 bits; grey samples at pseudo depth n"
    echo "scaled to 2^n - 1 and shown through the grey ramp; bilevel 1 black, 0 white. A"
    echo "difference of 1 level is allowed for 16-bit colormap entries taken to 8 bits."
    echo "Test images are ${W} x ${H} (rows do not end on a byte boundary): colour ramps and"
    echo "blocks of distinct colours, a grey ramp with black, white and near-black/near-white"
    echo "blocks, and a bilevel checker with a diagonal."
    echo
    echo "Readers: ImageMagick \`convert-im6.q16 dump.xwd -depth 8 ppm:-\`; GraphicsMagick"
    echo "\`gm convert dump.xwd ppm:-\`; ffmpeg \`ffmpeg -i dump.xwd -f image2pipe -vcodec ppm"
    echo "-pix_fmt rgb24 -\`; xwud \`xwud -in dump.xwd\` on \`Xvfb -screen 0 800x600x24\` (TrueColor),"
    echo "its window captured with \`xwd -root\` and the capture decoded by ImageMagick."
    if command -v gimp >/dev/null 2>&1; then
        echo "GIMP: \`gimp -i -b\` with a Script-Fu that loads the dump with \`file-xwd-load\`, converts"
        echo "an indexed or grey image to RGB and exports it with \`file-ppm-save\`; GIMP's exit"
        echo "status is 0 even when the loader refuses, so only an exported image counts as read."
    else
        echo "GIMP is not installed here, so it is not measured (Debian package \`gimp\`)."
    fi
    if ((${#windows[@]})); then
        printf 'Without a window manager the xwud windows sat at '
        printf '%s\n' "${windows[@]}" | sort | uniq -c |
            awk '{ printf "%s+%s+%s, %sx%s (%d of the captures)", (NR > 1 ? "; " : ""), $2, $3, $4, $5, $1 }'
        echo "; the image is cut from the capture at the window's position and size."
    fi
    echo
    echo "Reader versions (Debian packages):"
    echo
    echo '```'
    echo "$versions"
    echo '```'
    echo
    printf '| Layout | Command | depth / bpp / ncolors |'
    for t in "${reader_titles[@]}"; do printf ' %s |' "$t"; done
    echo
    printf '|---|---|---|'
    for _ in "${readers[@]}"; do printf -- '---|'; done
    echo
    for label in "${rows[@]}"; do
        # shellcheck disable=SC2016  # the backquotes are Markdown
        printf '| %s | `%s` | %s |' "$label" "${cell["$label,command"]}" "${cell["$label,header"]}"
        for r in "${readers[@]}"; do printf ' %s |' "$(table_cell "${cell["$label,$r"]}")"; done
        echo
    done
    echo
    echo "## What went wrong"
    echo
    for i in "${!readers[@]}"; do
        r=${readers[$i]}
        refused=(); wrong=()
        for label in "${rows[@]}"; do
            case ${cell["$label,$r"]} in
                correct) ;;
                refused:*) refused+=("$label") ;;
                *) wrong+=("$label") ;;
            esac
        done
        if ((${#refused[@]} == 0 && ${#wrong[@]} == 0)); then
            echo "- ${reader_titles[$i]} decodes every layout correctly."
            continue
        fi
        if ((${#refused[@]})); then
            echo "- ${reader_titles[$i]} refuses the layouts with $(kinds "${refused[@]}") (messages in the table)."
        fi
        if ((${#wrong[@]})); then
            echo "- ${reader_titles[$i]} misreads the layouts with $(kinds "${wrong[@]}"):"
            for label in "${wrong[@]}"; do
                echo "  - $label: ${cell["$label,$r"]#wrong pixels: }; ${detail["$label,$r"]}."
            done
        fi
    done
    seen_colormap_rows='' seen_no_colormap='' seen_dump=''
    for label in "${rows[@]}"; do
        any=0
        for r in "${readers[@]}"; do
            case ${cell["$label,$r"]} in
                correct) any=1 ;;
                *"colormap bytes read as pixel rows"*) seen_colormap_rows=1 ;;
                *"colormap not applied"*) seen_no_colormap=1 ;;
                *"shows what the dump holds"*) seen_dump=1 ;;
            esac
        done
        ((any)) || notes+=("- $label: no reader decodes it correctly.")
    done
    echo
    if [[ -n $seen_colormap_rows ]]; then
        echo "\"Colormap bytes read as pixel rows\": the decoded image equals the dump's bytes read as"
        echo "pixels from the start of the colormap: the reader does not skip the \`ncolors\` x 12"
        echo "bytes of colormap before the rows for that visual class."
    fi
    if [[ -n $seen_no_colormap ]]; then
        echo "\"Colormap not applied\": the decoded grey levels are the pixel values themselves,"
        echo "scaled to 8 bits, not the colormap entries they index."
    fi
    if [[ -n $seen_dump ]]; then
        echo "\"Shows what the dump holds\": the reader decodes the dump's colormap and rows"
        echo "faithfully, and they do not match the input: a fault in the dump, not the reader."
    fi
    if ((${#notes[@]})); then
        echo
        echo "Layouts to look at:"
        echo
        printf '%s\n' "${notes[@]}"
    fi
} >"$report"

sed -n '/^| Layout/,/^$/p' "$report"
echo "written: $report" >&2
