#!/usr/bin/env python3
"""Colour reduction measured against the general-purpose tools.

Reduces each photograph (PNG or PPM; by default those of tests/photos)
to N = 256, 64 and 16 colours, without and with dithering, by toxwd and by
every peer installed (ImageMagick, GraphicsMagick, ffmpeg, pngquant), and
prints for each result its colours, its PSNR against the original over RGB,
the PSNR of both after a Gaussian blur of sigma 1 (what the eye sees of
dithering), and the time of the whole process (best of --runs).

Then times `-colors 256` on each photograph, the tools taking turns (toxwd's
dump to /dev/null), and on a 4000x3000 enlargement of the first photograph
against the peers (dithered, as each does by default) and against toxwd
without -colors.

    python3 bench/quantize.py [--toxwd build/toxwd] [--runs 3] [--no-quality] [--no-speed] [image ...]
    python3 bench/quantize.py --mechanisms [--rounds N] [--round-runs N] [--only-mechanisms WORD,...]
                              [--switched BINARY] [--output FILE] [image ...]

With --mechanisms it times instead each of the reducer's speed mechanisms on
and off (bench/mechanisms.py), by toxwd_switched beside toxwd, on
`-colors 256` of the photographs and of the enlargement, and writes the
table into bench/RESULTS.md's section on the mechanisms.

Every image is decoded by ImageMagick (our dumps too), so the figures of all
tools come from one reader. Requires ImageMagick; the other peers are
skipped when absent.
"""
import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

import mechanisms

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PHOTOS = os.path.join(ROOT, "tests", "photos")
# The sandbox may put a wrapper first on PATH; the real ImageMagick is here.
MAGICK = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"


# For the speed table: ImageMagick and GraphicsMagick write a PPM to standard
# output, as toxwd writes its dump, and all go to /dev/null.
SPEED_OUT = "ppm:-"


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

    def commands(self, n, dither, ppm, png, out):
        """(name, steps, made) for each tool: the command lines that reduce
        the photograph to `n` colours, and the file they make (None when the
        result goes to standard output: toxwd's dump, and the PPM that
        ImageMagick and GraphicsMagick write where `out` is SPEED_OUT)."""
        w = self.work
        to_stdout = out == SPEED_OUT
        tools = [("toxwd", [[self.toxwd, "-quiet", "-colors", str(n)] + ([] if dither else ["-nodither"]) + [ppm]],
                  None),
                 ("ImageMagick", [[MAGICK, ppm, "-dither", "FloydSteinberg" if dither else "None", "-colors", str(n),
                                   out]], None if to_stdout else out)]
        if self.gm:
            tools.append(("GraphicsMagick",
                          [[self.gm, "convert", ppm, "-dither" if dither else "+dither", "-colors", str(n), out]],
                          None if to_stdout else out))
        if self.ffmpeg:
            pal, dst = os.path.join(w, "pal.png"), os.path.join(w, "ff.png")
            tools.append(("ffmpeg", [
                [self.ffmpeg, "-v", "error", "-y", "-i", ppm, "-vf", f"palettegen=max_colors={n}:stats_mode=full", pal],
                [self.ffmpeg, "-v", "error", "-y", "-i", ppm, "-i", pal, "-lavfi",
                 f"paletteuse=dither={'floyd_steinberg' if dither else 'none'}", dst]], dst))
        if self.pngquant:
            dst = os.path.join(w, "pq.png")
            tools.append(("pngquant", [[self.pngquant, "--force", "--output", dst] + ([] if dither else ["--nofs"]) +
                                       [str(n), png]], dst))
        return [t for t in tools if self.only is None or t[0] in self.only]

    def reducers(self, n, dither):
        """(name, function(ppm, png, out_path) that makes a file and returns its path) for each tool."""
        def reducer(name):
            def reduce(ppm, png, out):
                [(_, steps, made)] = [t for t in self.commands(n, dither, ppm, png, out) if t[0] == name]
                if made is None:  # toxwd: its dump to a file of its own
                    made = os.path.join(self.work, "t.xwd")
                    with open(made, "wb") as f:
                        run(steps[0], stdout=f)
                    return made
                for step in steps:
                    run(step)
                return made
            return reduce
        return [(name, reducer(name)) for name, _, _ in self.commands(n, dither, "", "", "")]


def prepare(path, work):
    """The photograph as PPM and as PNG (pngquant reads PNG only)."""
    stem = os.path.splitext(os.path.basename(path))[0]
    ppm = os.path.join(work, stem + ".ppm")
    png = os.path.join(work, stem + ".png")
    to_ppm(path, ppm)
    run([MAGICK, ppm, png])
    return stem, ppm, png


def quality_table(args, tools, images, work):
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
                    print("| %s | %d | %s | %s | %d | %.2f | %.2f | %.3f |" % row, flush=True)


def best_times(named_steps, runs):
    """The least wall time in seconds of each tool's steps, over `runs`
    rounds in which the tools take turns: through hyperfine (no shell,
    standard output to /dev/null; a run to warm up and three timed, a tool
    at a time) where it is installed, else timed here, a run each."""
    best = {}
    if shutil.which("hyperfine"):
        commands = [steps[0] if len(steps) == 1 else ["sh", "-c", " && ".join(shlex.join(s) for s in steps)]
                    for _, steps in named_steps]
        for _ in range(runs):
            with tempfile.NamedTemporaryFile("r", suffix=".json") as js:
                run(["hyperfine", "-N", "--style", "none", "--warmup", "1", "--runs", "3", "--export-json", js.name] +
                    [shlex.join(c) for c in commands])
                for (name, _), result in zip(named_steps, json.load(js)["results"]):
                    best[name] = min([best.get(name, result["times"][0])] + result["times"])
        return best
    for _ in range(runs):
        for name, steps in named_steps:
            t = timed(lambda: [run(step) for step in steps], 1)
            best[name] = min(best.get(name, t), t)
    return best


def speed_summary(args, tools, images, work):
    """-colors 256, dithered (each tool's default), whole process; toxwd's
    dump and the PPM of ImageMagick and GraphicsMagick go to /dev/null,
    ffmpeg and pngquant write their PNG files."""
    runs = max(args.runs, 11)
    print()
    print("-colors 256, dithered, whole process, least of %d rounds in which the tools take turns:" % runs)
    print("| photo | toxwd ms | fastest peer | its time ms | peer / toxwd |")
    print("|---|---|---|---|---|")
    for path in images:
        stem, ppm, png = prepare(path, work)
        best = best_times([(name, steps) for name, steps, _ in tools.commands(256, True, ppm, png, SPEED_OUT)], runs)
        peers = [(t, name) for name, t in best.items() if name != "toxwd"]
        if "toxwd" not in best or not peers:
            continue
        t_peer, peer = min(peers)
        print("| %s | %.2f | %s | %.1f | %.1f |" % (stem, best["toxwd"] * 1e3, peer, t_peer * 1e3,
                                                   t_peer / best["toxwd"]), flush=True)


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


def mechanisms_table(args, images, work):
    """Each of the reducer's mechanisms on and off: the thread-started ones
    on the 4000x3000 enlargement (the photographs are below the million
    pixels and the 8 MiB from which the bands and the halves start), the
    nearest search's level on every picture."""
    big = os.path.join(work, "big.ppm")
    run([MAGICK, images[0], "-resize", "4000x3000!", "-depth", "8", "ppm:" + big])
    named = [(os.path.splitext(os.path.basename(p))[0], prepare(p, work)[1]) for p in images]
    named.append((f"4000x3000 enlargement of {named[0][0]}", big))
    ways = lambda name, ppm: [(f"{name}, dithered", ["-quiet", "-colors", "256", ppm]),
                              (f"{name}, -nodither", ["-quiet", "-colors", "256", "-nodither", ppm])]
    every = [w for name, ppm in named for w in ways(name, ppm)]
    dithered_big, nodither_big = ways(*named[-1])
    both = [dithered_big, nodither_big]
    Row = mechanisms.Row
    rows = [Row("noise (defaults against themselves)", [], [], *dithered_big)]
    rows += [Row("histogram_halves", [], ["histogram_halves=off"], *w) for w in both]
    rows += [Row("diffusion_bands (other bytes off)", [], ["diffusion_bands=off"], *dithered_big)]
    rows += [Row("cpu avx2 against ssse3 (nearest search)", ["cpu=avx2"], ["cpu=ssse3"], *w) for w in every]
    rows += [Row("max_threads 2 against 1", ["max_threads=2"], ["max_threads=1"], *w) for w in both]
    rows += [Row("thread_placement", [], ["thread_placement=off"], *w) for w in both]
    dithered = [w for w in every if w[0].endswith("dithered")]
    rows += [Row("huge_pages", [], ["huge_pages=off"], *w) for w in dithered]
    rows += [Row("arena", [], ["arena=off"], *w) for w in dithered]
    switched = os.path.abspath(args.switched or os.path.join(os.path.dirname(os.path.abspath(args.toxwd)),
                                                             "toxwd_switched"))
    started = time.gmtime()
    load = os.getloadavg()[0]
    log = lambda line: print(f"quantize: {line}", file=sys.stderr, flush=True)
    table = mechanisms.measure_rows(switched, rows, args.rounds, args.round_runs, log, args.only_mechanisms)
    text = "\n".join([
        f"`python3 bench/quantize.py --mechanisms` on {time.strftime('%Y-%m-%d %H:%M', started)} UTC: "
        f"{os.cpu_count()} cores, load average {load:.2f} at the start and {os.getloadavg()[0]:.2f} at the end; "
        f"`-colors 256` of the photographs of tests/photos and of a 4000x3000 enlargement of the first. "
        f"{mechanisms.legend(args.rounds, args.round_runs)} Switching the bands off changes the dithered "
        "bytes of pictures of a million pixels or more: its row times one pass of diffusion against two bands.",
        "", *table])
    mechanisms.write_part(args.output, "### Colour reduction (`bench/quantize.py --mechanisms`)", text)
    print(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--toxwd", default=os.path.join(ROOT, "build", "toxwd"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--colours", type=int, nargs="*", default=[256, 64, 16])
    ap.add_argument("--no-speed", action="store_true", help="skip the enlargement's timing")
    ap.add_argument("--no-quality", action="store_true", help="skip the quality table (timings only)")
    ap.add_argument("--tools", help="comma-separated tools to run (default: all installed)")
    ap.add_argument("--mechanisms", action="store_true", help="time each of the reducer's mechanisms on and off")
    ap.add_argument("--rounds", type=int, default=6, help="rounds of each mechanism row")
    ap.add_argument("--round-runs", type=int, default=3, help="runs of each side in a round")
    ap.add_argument("--only-mechanisms", help="comma-separated words: only the mechanism rows naming one")
    ap.add_argument("--switched", help="the toxwd_switched binary (default: beside --toxwd)")
    ap.add_argument("--output", default=os.path.join(ROOT, "bench", "RESULTS.md"),
                    help="where --mechanisms writes its table")
    ap.add_argument("images", nargs="*")
    args = ap.parse_args()
    images = args.images or sorted(os.path.join(PHOTOS, f) for f in os.listdir(PHOTOS) if f.endswith(".png"))
    if not images:
        sys.exit("no images")
    with tempfile.TemporaryDirectory() as work:
        if args.mechanisms:
            mechanisms_table(args, images, work)
            return
        tools = Tools(os.path.abspath(args.toxwd), work, args.tools.split(",") if args.tools else None)
        if not args.no_quality:
            quality_table(args, tools, images, work)
        speed_summary(args, tools, images, work)
        if not args.no_speed:
            speed_table(args, tools, work, images[0])


if __name__ == "__main__":
    main()
