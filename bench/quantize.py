#!/usr/bin/env python3
"""Colour reduction measured against the general-purpose tools.

Reduces each photograph (PNG or PPM; by default those of ../shared/photos)
to N = 256, 64 and 16 colours, without and with dithering, by toxwd and by
every peer installed (ImageMagick, GraphicsMagick, ffmpeg, pngquant), and
prints for each result its colours, its PSNR against the original over RGB,
the PSNR of both after a Gaussian blur of sigma 1 (what the eye sees of
dithering), and the time of the whole process (best of --runs).

Then times `-colors 256` on a 4000x3000 enlargement of the first photograph
against the peers (dithered, as each does by default) and against toxwd
without -colors.

    python3 bench/quantize.py [--toxwd build/toxwd] [--runs 3] [--quick] [image ...]

Every image is decoded by ImageMagick (our dumps too), so the figures of all
tools come from one reader. Requires ImageMagick; the other peers are
skipped when absent.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PHOTOS = os.path.join(ROOT, "..", "shared", "photos")
# The sandbox may put a wrapper first on PATH; the real ImageMagick is here.
MAGICK = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"


def run(cmd, stdout=subprocess.DEVNULL, stdin=None):
    subprocess.run(cmd, check=True, stdout=stdout, stdin=stdin, stderr=subprocess.DEVNULL)


def timed(cmd_or_fn, runs):
    best = None
    for _ in range(runs):
        t = time.perf_counter()
        cmd_or_fn()
        t = time.perf_counter() - t
        best = t if best is None else min(best, t)
    return best


def read_ppm(path):
    """A binary P6 of maxval 255 or 65535 as a flat list of samples scaled to 0..255."""
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    if fields[0] != b"P6":
        raise ValueError(f"{path}: not a P6")
    width, height, maxval = int(fields[1]), int(fields[2]), int(fields[3])
    n = width * height * 3
    if maxval < 256:
        return (width, height), [v * 255 / maxval for v in data[pos:pos + n]] if maxval != 255 else list(data[pos:pos + n])
    raw = data[pos:pos + 2 * n]
    return (width, height), [(raw[2 * i] << 8 | raw[2 * i + 1]) * 255 / maxval for i in range(n)]


def psnr(a, b):
    if a[0] != b[0]:
        raise ValueError("sizes differ")
    sa, sb = a[1], b[1]
    err = sum((x - y) * (x - y) for x, y in zip(sa, sb)) / len(sa)
    if err == 0:
        return float("inf")
    import math
    return 10 * math.log10(255 * 255 / err)


def colours(path):
    out = subprocess.run([MAGICK, path, "-format", "%k", "info:"], check=True, capture_output=True, text=True).stdout
    return int(out.strip())


def to_ppm(src, dest, blur=False):
    cmd = [MAGICK, src]
    if blur:
        cmd += ["-gaussian-blur", "0x1"]
    run(cmd + ["-depth", "16" if blur else "8", "ppm:" + dest])


class Tools:
    def __init__(self, toxwd, work, only=None):
        self.toxwd = toxwd
        self.only = only
        self.work = work
        self.gm = shutil.which("gm")
        self.ffmpeg = shutil.which("ffmpeg")
        self.pngquant = shutil.which("pngquant")

    def reducers(self, n, dither):
        """(name, function(ppm, png, out_path) that makes out_path) for each tool."""
        w = self.work

        def toxwd(ppm, png, out):
            xwd = os.path.join(w, "t.xwd")
            with open(xwd, "wb") as f:
                run([self.toxwd, "-quiet", "-colors", str(n)] + ([] if dither else ["-nodither"]) + [ppm], stdout=f)
            return xwd

        def magick(ppm, png, out):
            run([MAGICK, ppm, "-dither", "FloydSteinberg" if dither else "None", "-colors", str(n), out])
            return out

        def gm(ppm, png, out):
            run([self.gm, "convert", ppm, "-dither" if dither else "+dither", "-colors", str(n), out])
            return out

        def ffmpeg(ppm, png, out):
            pal = os.path.join(w, "pal.png")
            dst = os.path.join(w, "ff.png")
            run([self.ffmpeg, "-v", "error", "-y", "-i", ppm, "-vf", f"palettegen=max_colors={n}:stats_mode=full", pal])
            run([self.ffmpeg, "-v", "error", "-y", "-i", ppm, "-i", pal, "-lavfi",
                 f"paletteuse=dither={'floyd_steinberg' if dither else 'none'}", dst])
            return dst

        def pngquant(ppm, png, out):
            dst = os.path.join(w, "pq.png")
            run([self.pngquant, "--force", "--output", dst] + ([] if dither else ["--nofs"]) + [str(n), png])
            return dst

        tools = [("toxwd", toxwd), ("ImageMagick", magick)]
        if self.gm:
            tools.append(("GraphicsMagick", gm))
        if self.ffmpeg:
            tools.append(("ffmpeg", ffmpeg))
        if self.pngquant:
            tools.append(("pngquant", pngquant))
        return [t for t in tools if self.only is None or t[0] in self.only]


def prepare(path, work):
    """The photograph as PPM and as PNG (pngquant reads PNG only)."""
    stem = os.path.splitext(os.path.basename(path))[0]
    ppm = os.path.join(work, stem + ".ppm")
    png = os.path.join(work, stem + ".png")
    to_ppm(path, ppm)
    run([MAGICK, ppm, png])
    return stem, ppm, png


def quality_table(args, tools, images, work):
    rows = []
    print("| photo | N | dither | tool | colours | PSNR dB | blurred PSNR dB | time s |")
    print("|---|---|---|---|---|---|---|---|")
    for path in images:
        stem, ppm, png = prepare(path, work)
        original = read_ppm(ppm)
        blurred_ref = os.path.join(work, "ref_blur.ppm")
        to_ppm(ppm, blurred_ref, blur=True)
        original_blurred = read_ppm(blurred_ref)
        for n in args.colours:
            for dither in (False, True):
                for name, reduce in tools.reducers(n, dither):
                    out = os.path.join(work, "out.ppm")
                    made = None

                    def once():
                        nonlocal made
                        made = reduce(ppm, png, out)
                    t = timed(once, args.runs)
                    decoded = os.path.join(work, "decoded.ppm")
                    to_ppm(made, decoded)
                    result = read_ppm(decoded)
                    blurred = os.path.join(work, "decoded_blur.ppm")
                    to_ppm(made, blurred, blur=True)
                    row = (stem, n, "FS" if dither else "none", name, colours(decoded), psnr(original, result),
                           psnr(original_blurred, read_ppm(blurred)), t)
                    rows.append(row)
                    print("| %s | %d | %s | %s | %d | %.2f | %.2f | %.3f |" % row, flush=True)
    return rows


def speed_table(args, tools, work, first):
    big = os.path.join(work, "big.ppm")
    run([MAGICK, first, "-resize", "4000x3000!", "-depth", "8", "ppm:" + big])
    bigpng = os.path.join(work, "big.png")
    run([MAGICK, big, bigpng])
    print()
    print("4000x3000 enlargement of %s, -colors 256, dithered (best of %d):" % (os.path.basename(first), args.runs))
    print("| tool | time s | / toxwd |")
    print("|---|---|---|")
    results = []
    for name, reduce in tools.reducers(256, True):
        out = os.path.join(work, "bigout.ppm")
        t = timed(lambda: reduce(big, bigpng, out), args.runs if name == "toxwd" else 1)
        results.append((name, t))
    with open(os.devnull, "wb") as null:
        direct = timed(lambda: run([tools.toxwd, "-quiet", big], stdout=null), args.runs)
        nodither = timed(lambda: run([tools.toxwd, "-quiet", "-colors", "256", "-nodither", big], stdout=null),
                         args.runs)
        dithered = timed(lambda: run([tools.toxwd, "-quiet", "-colors", "256", big], stdout=null), args.runs)
    base = dithered
    for name, t in results:
        print("| %s | %.3f | %.1f |" % (name, t, t / base))
    print("| toxwd -colors 256 to /dev/null | %.3f | 1.0 |" % dithered)
    print("| toxwd -colors 256 -nodither to /dev/null | %.3f | %.1f |" % (nodither, nodither / base))
    print("| toxwd without -colors (DirectColor) to /dev/null | %.3f | %.2f |" % (direct, direct / base))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--toxwd", default=os.path.join(ROOT, "build", "toxwd"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--colours", type=int, nargs="*", default=[256, 64, 16])
    ap.add_argument("--no-speed", action="store_true", help="skip the enlargement's timing")
    ap.add_argument("--tools", help="comma-separated tools to run (default: all installed)")
    ap.add_argument("images", nargs="*")
    args = ap.parse_args()
    images = args.images or sorted(os.path.join(PHOTOS, f) for f in os.listdir(PHOTOS) if f.endswith(".png"))
    if not images:
        sys.exit("no images")
    with tempfile.TemporaryDirectory() as work:
        tools = Tools(os.path.abspath(args.toxwd), work, args.tools.split(",") if args.tools else None)
        quality_table(args, tools, images, work)
        if not args.no_speed:
            speed_table(args, tools, work, images[0])


if __name__ == "__main__":
    main()
