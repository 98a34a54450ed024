#!/usr/bin/env python3
"""Times toxwd beside the floor (reading the input and a dump-sized file with
cat) and beside the general-purpose converters that are installed, and writes
the table to bench/RESULTS.md.

    python3 bench/bench.py [--runs N] [--peer-runs N] [--no-peers] [--no-huge]
                           [--only KIND,...] [--toxwd BINARY] [--output FILE]
    python3 bench/bench.py --mechanisms [--rounds N] [--round-runs N] [--only-mechanisms WORD,...]
                           [--switched BINARY] [--toxwd BINARY] [--output FILE]

With --mechanisms it times instead each speed mechanism on and off
(bench/mechanisms.py) on the inputs where it acts, and writes that table into
RESULTS.md's section on the mechanisms; bench/quantize.py --mechanisms does
the same for the colour reducer's.

Inputs are generated once into bench/work/ (about 1.2 GB with the 50000 x 50000
image) and kept for later runs. Needs hyperfine, GNU time (/usr/bin/time),
cmake and a C++20 compiler.
"""
import argparse
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

import mechanisms

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WORK = os.path.join(HERE, "work")
MIB = 1 << 20

# name, generator kind, width, height, target ratio to the floor (raw
# rasters at the floor, everything else within 2x of it but 16-bit colour
# within 1.2x and the colour table's worst case within 3x), what it
# exercises, and optionally toxwd's options. Raster bytes are the compact form
# the converter holds.
INPUTS = [
    ("P4 20000x20000", "p4", 20000, 20000, 1.0, "raw bilevel to 1-bit StaticGray"),
    ("P5 8000x8000", "p5", 8000, 8000, 1.0, "raw 8-bit grey to StaticGray"),
    ("P6 6000x6000, millions of colours", "p6", 6000, 6000, 1.0, "colour counting stops, DirectColor"),
    ("P6 6000x6000, 200 colours", "p6-200", 6000, 6000, 2.0, "colour counting and lookup, PseudoColor"),
    ("P6 16-bit 3000x3000", "p6-16", 3000, 3000, 1.2, "16-bit samples to DirectColor"),
    ("P1 4000x4000", "p1", 4000, 4000, 2.0, "plain bilevel to StaticGray"),
    ("P2 2000x2000", "p2", 2000, 2000, 2.0, "plain grey to StaticGray"),
    ("P3 1500x1500", "p3", 1500, 1500, 2.0, "plain colour to DirectColor"),
    # One hash lookup a pixel, as its colour is counted, into a table of 65536
    # colours that outgrows the cache: as 65536 random colours take; quadratic
    # probing would be thousands.
    ("P6 16-bit 1024x1024, 65536 colliding colours, -pseudodepth 16", "p6-16-collide", 1024, 1024, 3.0,
     "colour table's worst case: keys sharing a slot under a fixed hash", ["-pseudodepth", "16"]),
]
# Rows without the target against the peers: on the colliding colours the
# fastest peer writes DirectColor, a dump without the colour table at all.
NO_PEER_TARGET = {"p6-16-collide"}

# The whole process on a small image, where start-up and set-up are all there
# is: CPU time (user + system) against `cat` of the same file.
SMALL = ("P6 16-bit 64x64, whole-process CPU against cat", "small", 64, 64, 1.2,
         "start-up and set-up: tables, buffers and system calls")
HUGE = ("P4 50000x50000", "p4", 50000, 50000, 1.5, "2.5 gigapixels, raw bilevel")

PEERS = [
    ("ImageMagick", "convert-im6.q16", lambda src: ["convert-im6.q16", src, "xwd:-"]),
    ("GraphicsMagick", "gm", lambda src: ["gm", "convert", src, "xwd:-"]),
    ("ffmpeg", "ffmpeg", lambda src: ["ffmpeg", "-v", "error", "-i", src, "-frames:v", "1",
                                      "-f", "image2pipe", "-c:v", "xwd", "-"]),
]
PEER_TIMEOUT = 300
# Plain (text) inputs, whose parse speed is shown: input bytes over toxwd's
# wall time, against this goal in GB/s.
PLAIN_KINDS = {"p1", "p2", "p3"}
PLAIN_GOAL_GBS = 3.0
GB = 1e9


def raster_bytes(kind, w, h):
    if kind in ("p1", "p4"):
        return (w + 7) // 8 * h
    per_sample = {"small": 6, "p2": 1, "p5": 1, "p3": 3, "p6": 3, "p6-200": 3, "p6-16": 6, "p6-16-collide": 6}[kind]
    return w * h * per_sample


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def build_tools(build_toxwd=True):
    """toxwd (unless another binary is timed) and the input generator."""
    build = os.path.join(WORK, "build")
    if build_toxwd:
        run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DTOXWD_TESTS=OFF"],
            stdout=subprocess.DEVNULL)
        run(["cmake", "--build", build, "-j2"], stdout=subprocess.DEVNULL)
    gen = os.path.join(WORK, "make_input")
    src = os.path.join(HERE, "make_input.cpp")
    if not os.path.exists(gen) or os.path.getmtime(gen) < os.path.getmtime(src):
        run(["g++", "-O2", "-std=c++20", "-o", gen, src])
    return os.path.join(build, "toxwd"), gen


def input_path(kind, w, h):
    kind = generator_kind(kind)
    ext = {"p1": "pbm", "p4": "pbm", "p2": "pgm", "p5": "pgm"}.get(kind, "ppm")
    return os.path.join(WORK, f"{kind}-{w}x{h}.{ext}")


def generator_kind(kind):
    return "p6-16" if kind == "small" else kind


def make_input(gen, kind, w, h):
    path = input_path(kind, w, h)
    if not os.path.exists(path):
        run([gen, generator_kind(kind), str(w), str(h), path + ".tmp"])
        os.rename(path + ".tmp", path)
    cache_as_read(path)
    return path


def cache_as_read(path):
    """Leaves the file in the page cache as a file read from disk is held:
    written back, dropped from the cache and read once in order. A file just
    written is cached in the pieces its writer wrote; read back from disk,
    the kernel may hold it in larger pages, which `cat` reads here up to
    twice as fast. Every timed file is held the same way, whoever wrote it."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        while os.read(fd, 1 << 20):
            pass
    finally:
        os.close(fd)


def dump_problem(path, w, h):
    """None when the file is a complete XWD v7 dump of a w x h image, else
    what is wrong with it."""
    size = os.path.getsize(path)
    if size < 100:
        return f"{size} bytes, shorter than a header"
    with open(path, "rb") as f:
        fields = struct.unpack(">25I", f.read(100))
    header_size, version = fields[0], fields[1]
    width, height, bpl, ncolors = fields[4], fields[5], fields[12], fields[19]
    if version != 7:
        return f"file version {version}"
    if (width, height) != (w, h):
        return f"{width}x{height} pixels instead of {w}x{h}"
    need = header_size + 12 * ncolors + bpl * height
    if size < need:
        return f"{size} bytes, {need} needed"
    return None


def same_image(a, b):
    """True when two dumps differ at most in the window name (and so in
    header_size): the file's dump is named after the file, the pipe's "stdin"."""
    with open(a, "rb") as fa, open(b, "rb") as fb:
        ha, hb = fa.read(100), fb.read(100)
        if ha[4:] != hb[4:]:
            return False
        fa.seek(struct.unpack(">I", ha[:4])[0])
        fb.seek(struct.unpack(">I", hb[:4])[0])
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def peak_rss_kib(cmd, stdin_path=None, stdout_path=os.devnull, why=None):
    """Peak resident memory (KiB) of one run, and its exit status. The first
    line the program wrote to standard error goes to why[0], if given."""
    with tempfile.NamedTemporaryFile("r") as rep:
        full = ["/usr/bin/time", "-f", "%M", "-o", rep.name] + cmd
        with open(stdout_path, "wb") as out, open(stdin_path or os.devnull, "rb") as inp:
            try:
                done = subprocess.run(full, stdin=inp, stdout=out, stderr=subprocess.PIPE, timeout=PEER_TIMEOUT)
            except subprocess.TimeoutExpired:
                return None, "timeout"
        if why is not None:
            lines = [l.strip() for l in done.stderr.decode(errors="replace").splitlines() if l.strip()]
            why[0] = lines[0][:100] if lines else ""
        text = rep.read().strip().splitlines()
        kib = int(text[-1]) if text and text[-1].isdigit() else None
        return kib, done.returncode


def hyperfine_once(commands, runs, warmup):
    """One hyperfine invocation: the wall times of each command's runs (no
    shell, standard output to /dev/null)."""
    with tempfile.NamedTemporaryFile("r", suffix=".json") as js:
        cmd = ["hyperfine", "-N", "--style", "none", "--runs", str(runs), "--warmup", str(warmup),
               "--export-json", js.name] + commands
        run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return [r["times"] for r in json.load(js)["results"]]


def measure(groups):
    """Median wall time of every command of every group. A group is
    (commands, runs, warmup). The runs are made in rounds of at most 5 per
    command of the first group, the groups taking turns, so that a change in
    the machine's load during the measurement falls on all of them alike."""
    rounds = max(1, (groups[0][1] + 4) // 5)
    times = [[[] for _ in commands] for commands, _, _ in groups]
    for r in range(rounds):
        for g, (commands, runs, warmup) in enumerate(groups):
            if not commands:
                continue
            n = runs // rounds + (1 if r < runs % rounds else 0)
            if n == 0:
                continue
            for i, t in enumerate(hyperfine_once(commands, n, warmup if r == 0 else min(warmup, 1))):
                times[g][i].extend(t)
    return [[statistics.median(t) if t else None for t in group] for group in times]


def hyperfine(commands, runs, warmup):
    """Median wall time in seconds of each command, measured in rounds."""
    return measure([(commands, runs, warmup)])[0]


def quote(args):
    return " ".join(a if a and all(c.isalnum() or c in "-_./:=," for c in a) else "'" + a + "'"
                    for a in args)


def bench_input(toxwd, path, entry, args, peers):
    name, kind, w, h, target, what, *rest = entry
    opts = rest[0] if rest else []
    raster = raster_bytes(kind, w, h)
    dump = os.path.join(WORK, "toxwd.xwd")
    mem_file, status = peak_rss_kib([toxwd, "-quiet"] + opts + [path], stdout_path=dump)
    if status != 0:
        sys.exit(f"toxwd failed on {path}")
    problem = dump_problem(dump, w, h)
    if problem:
        sys.exit(f"toxwd's dump of {path} is incomplete: {problem}")
    with open(dump, "rb") as f:
        visual = {0: "StaticGray", 3: "PseudoColor", 5: "DirectColor"}.get(
            struct.unpack(">25I", f.read(100))[13], "?")
    cache_as_read(dump)
    # The same conversion from a pipe: the raster is then held in memory.
    piped = os.path.join(WORK, "toxwd-pipe.xwd")
    mem_pipe, status = pipe_rss(toxwd, path, piped, opts)
    if status != 0 or not same_image(dump, piped):
        sys.exit(f"toxwd from a pipe differs from toxwd from the file on {path}")
    os.remove(piped)

    row = dict(name=name, what=what, visual=visual, input_bytes=os.path.getsize(path),
               dump_bytes=os.path.getsize(dump), raster=raster, target=target, mem_file=mem_file,
               mem_pipe=mem_pipe, mem_limit=raster + 16 * MIB, peers=[],
               peer_target=None if kind in NO_PEER_TARGET else 5, plain=kind in PLAIN_KINDS, cat_wall=True)

    # Each peer runs once to see whether it writes a complete dump (and how
    # much memory it takes); those that do are timed with toxwd, in turns.
    timed = []
    for peer_name, exe, make_cmd in peers:
        if shutil.which(exe) is None:
            row["peers"].append(dict(name=peer_name, result="not installed"))
            continue
        cmd = make_cmd(path)
        out = os.path.join(WORK, "peer.xwd")
        why = [""]
        mem, status = peak_rss_kib(cmd, stdout_path=out, why=why)
        if status != 0:
            # The message without the work folder or the peer's pointers.
            text = re.sub(r" @ 0x[0-9a-f]+", "", why[0].replace(WORK + "/", "").replace("|", "/"))
            reason = status_text(status) + (": " + text if text else "")
            row["peers"].append(dict(name=peer_name, result=f"fails ({reason})", mem=mem))
        elif dump_problem(out, w, h):
            row["peers"].append(dict(name=peer_name, result="incomplete dump: " + dump_problem(out, w, h),
                                     mem=mem))
        else:
            row["peers"].append(dict(name=peer_name, mem=mem, result="complete"))
            timed.append((row["peers"][-1], quote(cmd)))
        if os.path.exists(out):
            os.remove(out)

    own, others = measure([([quote([toxwd, "-quiet"] + opts + [path]), quote(["cat", path]), quote(["cat", dump])],
                            args.runs, 2),
                           ([c for _, c in timed], args.peer_runs, 0)])
    row.update(t=own[0], t_in=own[1], t_dump=own[2], floor=own[1] + own[2])
    for (peer, _), t in zip(timed, others):
        peer["t"] = t
    os.remove(dump)
    return row


def cpu_seconds(cmd):
    """User plus system CPU seconds of one run of cmd, output to /dev/null."""
    with open(os.devnull, "wb") as null:
        child = subprocess.Popen(cmd, stdout=null, stderr=null)
        _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        sys.exit(f"{cmd[0]} failed")
    return usage.ru_utime + usage.ru_stime


def bench_small(toxwd, path, entry, args):
    """CPU time of the whole process, toxwd and cat taking turns, many runs."""
    name, kind, w, h, target, what = entry
    dump = os.path.join(WORK, "toxwd.xwd")
    mem_file, status = peak_rss_kib([toxwd, "-quiet", path], stdout_path=dump)
    problem = dump_problem(dump, w, h) if status == 0 else f"status {status}"
    if problem:
        sys.exit(f"toxwd on {path}: {problem}")
    with open(dump, "rb") as f:
        visual = {0: "StaticGray", 3: "PseudoColor", 5: "DirectColor"}.get(
            struct.unpack(">25I", f.read(100))[13], "?")
    mem_pipe, status = pipe_rss(toxwd, path, os.devnull)
    runs = max(100, 20 * args.runs)
    own, cat = [], []
    for _ in range(runs):
        own.append(cpu_seconds([toxwd, "-quiet", path]))
        cat.append(cpu_seconds(["cat", path]))
    t, t_cat = statistics.median(own), statistics.median(cat)
    row = dict(name=name, what=what, visual=visual, input_bytes=os.path.getsize(path),
               dump_bytes=os.path.getsize(dump), raster=raster_bytes(kind, w, h), t=t, t_in=t_cat, t_dump=0.0,
               floor=t_cat, target=target, mem_file=mem_file, mem_pipe=mem_pipe,
               mem_limit=raster_bytes(kind, w, h) + 16 * MIB, peers=[])
    os.remove(dump)
    return row


def pipe_rss(toxwd, path, out_path, opts=()):
    """toxwd reading `path` through a pipe: peak memory and status."""
    with tempfile.NamedTemporaryFile("r") as rep, open(out_path, "wb") as out:
        cat = subprocess.Popen(["cat", path], stdout=subprocess.PIPE)
        status = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rep.name, toxwd, "-quiet", *opts],
                                stdin=cat.stdout, stdout=out).returncode
        cat.stdout.close()
        cat.wait()
        return int(rep.read().strip().splitlines()[-1]), status


def bench_huge(toxwd, path, entry, args):
    """The 2.5-gigapixel image from the file and through a pipe; no peers."""
    name, kind, w, h, target, what = entry
    raster = raster_bytes(kind, w, h)
    dump = os.path.join(WORK, "toxwd.xwd")
    mem_file, status = peak_rss_kib([toxwd, "-quiet", path], stdout_path=dump)
    problem = dump_problem(dump, w, h) if status == 0 else f"status {status}"
    if problem:
        sys.exit(f"toxwd on {path}: {problem}")
    cache_as_read(dump)
    piped = os.path.join(WORK, "toxwd-pipe.xwd")
    mem_pipe, status = pipe_rss(toxwd, path, piped)
    if status != 0 or not same_image(dump, piped):
        sys.exit(f"toxwd from a pipe differs from toxwd from the file on {path}")
    os.remove(piped)
    runs = max(3, args.runs // 2)
    t_file, t_pipe, t_in, t_dump, t_cat_pipe = hyperfine(
        [quote([toxwd, "-quiet", path]),
         quote(["sh", "-c", f"cat {path} | {toxwd} -quiet"]),
         quote(["cat", path]), quote(["cat", dump]),
         quote(["sh", "-c", f"cat {path} | cat"])], runs, 1)
    rows = []
    for how, t, mem, floor_in in (("file", t_file, mem_file, t_in), ("pipe", t_pipe, mem_pipe, t_cat_pipe)):
        rows.append(dict(name=f"{name} ({how})", what=what, visual="StaticGray",
                         input_bytes=os.path.getsize(path), dump_bytes=os.path.getsize(dump), raster=raster,
                         t=t, t_in=floor_in, t_dump=t_dump, floor=floor_in + t_dump, target=target,
                         mem_file=mem, mem_pipe=None, mem_limit=raster + 16 * MIB, peers=[],
                         cat_wall=how == "file"))
    os.remove(dump)
    return rows


def status_text(status):
    return "timeout" if status == "timeout" else f"exit status {status}"


def fmt_t(t):
    if t < 0.01:
        return f"{t * 1000:.2f} ms"
    return f"{t * 1000:.0f} ms" if t < 10 else f"{t:.1f} s"


def fmt_mib(kib):
    return "–" if kib is None else f"{kib / 1024:.1f} MiB"


def fastest_peer(row):
    done = [p for p in row["peers"] if "t" in p]
    return min(done, key=lambda p: p["t"]) if done else None


def page_cache_speed(rows):
    """The machine's page-cache read speed: input bytes over the wall time of
    `cat` of the largest input timed, and that row; None without one."""
    timed = [r for r in rows if r.get("cat_wall")]
    if not timed:
        return None, None
    row = max(timed, key=lambda r: r["input_bytes"])
    return row["input_bytes"] / row["t_in"] / GB, row


def speed_lines(rows):
    """The page-cache read speed and each plain row's parse speed, as lines."""
    lines = []
    speed, row = page_cache_speed(rows)
    if speed is not None:
        lines.append(f"Page cache read speed: {speed:.2f} GB/s (`cat` of {row['name']}, "
                     f"{row['input_bytes']:,} bytes in {fmt_t(row['t_in'])}).")
    for r in rows:
        if r.get("plain"):
            gbs = r["input_bytes"] / r["t"] / GB
            lines.append(f"Plain text parse speed, {r['name']}: {gbs:.2f} GB/s "
                         f"(input bytes over toxwd's wall time; goal {PLAIN_GOAL_GBS:g} GB/s or more).")
    return lines


def write_report(rows, args, started, load):
    lines = []
    add = lines.append
    add("# Benchmark results")
    add("")
    add(f"Run of `python3 bench/bench.py` on {started:%Y-%m-%d %H:%M} UTC: {os.cpu_count()} cores "
        f"({cpu_model()}), Linux {platform.release()}, load average {load:.2f} at the start. "
        f"Median of {args.runs} runs for toxwd and the floor, {args.peer_runs} for each peer, "
        "made in rounds that alternate between them; standard output to /dev/null; each input, and the dump `cat` reads, "
        "dropped from the page cache and read back once before it is timed, so that the cache holds it as a file "
        "read from disk, whoever wrote it.")
    add("")
    add("- **floor**: `cat input > /dev/null` plus `cat dump > /dev/null` (the dump toxwd wrote), "
        "medians added; for the pipe row, `cat input | cat` plus `cat dump`.")
    add("- **× floor**: toxwd's median divided by the floor; the target is beside it.")
    add("- **× peer**: the fastest peer's median divided by toxwd's, among the peers whose dump is complete "
        "(target: at least 5, but for the colliding colours, where the fastest peer writes DirectColor).")
    add("- **memory**: peak resident set (`/usr/bin/time -f %M`) converting from the file, and from a pipe "
        "(where the whole raster is held); the limit is the raster's compact size plus 16 MiB.")
    add("- **whole-process CPU**: the small image's row times user plus system CPU of the whole process "
        "(median of many runs, taking turns with `cat`), and its floor is `cat` of the input alone.")
    add("")
    add("| input | visual | toxwd | floor | × floor (target) | fastest peer | × peer | memory file / pipe | limit | met |")
    add("|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        ratio = r["t"] / r["floor"]
        peer = fastest_peer(r)
        peer_text = f"{peer['name']} {fmt_t(peer['t'])}" if peer else ("–" if not r["peers"] else "none complete")
        speedup = peer["t"] / r["t"] if peer else None
        mem_max = max(m for m in (r["mem_file"], r["mem_pipe"]) if m is not None) * 1024
        peer_target = r.get("peer_target")
        ok = (ratio <= r["target"] and (speedup is None or peer_target is None or speedup >= peer_target)
              and mem_max <= r["mem_limit"])
        mem_text = fmt_mib(r["mem_file"]) + ("" if r["mem_pipe"] is None else " / " + fmt_mib(r["mem_pipe"]))
        add(f"| {r['name']} | {r['visual']} | {fmt_t(r['t'])} | {fmt_t(r['floor'])} | "
            f"{ratio:.2f} (≤ {r['target']:g}) | {peer_text} | "
            f"{'–' if speedup is None else f'{speedup:.0f}'} | {mem_text} | {r['mem_limit'] / MIB:.1f} MiB | "
            f"{'yes' if ok else '**no**'} |")
    speeds = speed_lines(rows)
    if speeds:
        add("")
        for line in speeds:
            add(f"- {line}")
    add("")
    add("Sizes and the parts of the floor:")
    add("")
    add("| input | what it exercises | input bytes | raster bytes | dump bytes | cat input | cat dump |")
    add("|---|---|---|---|---|---|---|")
    for r in rows:
        add(f"| {r['name']} | {r['what']} | {r['input_bytes']:,} | {r['raster']:,} | {r['dump_bytes']:,} | "
            f"{fmt_t(r['t_in'])} | {fmt_t(r['t_dump'])} |")
    if any(r["peers"] for r in rows):
        add("")
        add("Peers converting the same file to XWD (median time, peak memory; a peer that fails or writes an "
            "incomplete dump is shown as such):")
        add("")
        names = [p["name"] for p in next(r for r in rows if r["peers"])["peers"]]
        add("| input | " + " | ".join(names) + " |")
        add("|---|" + "---|" * len(names))
        for r in rows:
            if not r["peers"]:
                continue
            cells = []
            for p in r["peers"]:
                if "t" in p:
                    cells.append(f"{fmt_t(p['t'])}, {fmt_mib(p['mem'])}")
                else:
                    cells.append(p["result"] + (f", {fmt_mib(p['mem'])}" if p.get("mem") else ""))
            add(f"| {r['name']} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


# The inputs of the mechanism rows: plain text (each of 8 MiB or more, so that
# it is read ahead), and rasters for the dump's converters and the colour
# count.
MECHANISM_PLAIN = [("P1 4000x4000", "p1", 4000, 4000), ("P2 2000x2000", "p2", 2000, 2000),
                   ("P3 1500x1500", "p3", 1500, 1500)]
MECHANISM_RASTERS = [("P5 8000x8000", "p5", 8000, 8000), ("P6 6000x6000, millions of colours", "p6", 6000, 6000),
                     ("P6 6000x6000, 200 colours", "p6-200", 6000, 6000), ("P6 16-bit 3000x3000", "p6-16", 3000, 3000)]
LEVELS = ["none", "sse2", "ssse3", "avx2", "avx512"]


def mechanism_rows(gen):
    """Each mechanism against the inputs where it acts."""
    paths = {}
    for name, kind, w, h in MECHANISM_PLAIN + MECHANISM_RASTERS:
        paths[name] = make_input(gen, kind, w, h)
    on = lambda name: (name, ["-quiet", paths[name]])
    plain = [on(name) for name, *_ in MECHANISM_PLAIN]
    rasters = [on(name) for name, *_ in MECHANISM_RASTERS]
    threaded = plain + [on("P6 6000x6000, 200 colours")]
    Row = mechanisms.Row
    rows = [Row("noise (defaults against themselves)", [], [], *on(name)) for name in ("P3 1500x1500",
                                                                                      "P6 6000x6000, 200 colours")]
    for lower, level in zip(LEVELS, LEVELS[1:]):
        rows += [Row(f"cpu {level} against {lower}", [f"cpu={level}"], [f"cpu={lower}"], *i) for i in plain + rasters]
    rows += [Row("plain_blocks", [], ["plain_blocks=off"], *i) for i in plain]
    rows += [Row("max_threads 2 against 1", ["max_threads=2"], ["max_threads=1"], *i) for i in threaded]
    rows += [Row("thread_placement", [], ["thread_placement=off"], *i) for i in threaded]
    rows += [Row("read_ahead", [], ["read_ahead=off"], *i) for i in plain]
    rows += [Row("huge_pages", [], ["huge_pages=off"], *i) for i in rasters]
    rows += [Row("arena", [], ["arena=off"], *i) for i in rasters]
    # Off, the rows of a raster kept in its file are looked up as it is read again.
    rows += [Row("positions_affordable", [], ["positions_affordable=0"], *on("P6 6000x6000, 200 colours"))]
    return rows, paths["P6 6000x6000, millions of colours"]


def run_mechanisms(args, toxwd, gen):
    switched = os.path.abspath(args.switched or os.path.join(os.path.dirname(toxwd), "toxwd_switched"))
    started = datetime.datetime.utcnow()
    load = os.getloadavg()[0]
    log = lambda line: print(f"bench: {line}", file=sys.stderr, flush=True)
    rows, largest = mechanism_rows(gen)
    speed = mechanisms.cat_speed(largest, args.rounds, args.round_runs)
    log(f"page cache: {speed:.2f} GB/s")
    table = mechanisms.measure_rows(switched, rows, args.rounds, args.round_runs, log, args.only_mechanisms)
    text = "\n".join([
        f"`python3 bench/bench.py --mechanisms` on {started:%Y-%m-%d %H:%M} UTC: {os.cpu_count()} cores "
        f"({cpu_model()}), Linux {platform.release()}, load average {load:.2f} at the start and "
        f"{os.getloadavg()[0]:.2f} at the end; page cache read speed {speed:.2f} GB/s (`cat` of the "
        f"{os.path.getsize(largest):,}-byte P6). {mechanisms.legend(args.rounds, args.round_runs)}",
        "", *table])
    mechanisms.write_part(args.output, "### Reading and writing (`bench/bench.py --mechanisms`)", text)
    print(text)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--peer-runs", type=int, default=3)
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--no-huge", action="store_true", help="leave out the 50000 x 50000 image")
    ap.add_argument("--only", help="comma-separated generator kinds to run (p1 ... p6-16, small, huge)")
    ap.add_argument("--toxwd", help="time this binary instead of building the work tree's")
    ap.add_argument("--output", default=os.path.join(HERE, "RESULTS.md"))
    ap.add_argument("--mechanisms", action="store_true", help="time each speed mechanism on and off instead")
    ap.add_argument("--rounds", type=int, default=6, help="rounds of each mechanism row")
    ap.add_argument("--round-runs", type=int, default=3, help="runs of each side in a round")
    ap.add_argument("--only-mechanisms", help="comma-separated words: only the mechanism rows naming one")
    ap.add_argument("--switched", help="the toxwd_switched binary (default: beside toxwd)")
    args = ap.parse_args()
    for tool in ("hyperfine", "/usr/bin/time", "cmake"):
        if shutil.which(tool) is None:
            sys.exit(f"bench: {tool} is needed")
    os.makedirs(WORK, exist_ok=True)
    started = datetime.datetime.utcnow()
    load = os.getloadavg()[0]
    toxwd, gen = build_tools(build_toxwd=not args.toxwd)
    if args.toxwd:
        toxwd = os.path.abspath(args.toxwd)
    if args.mechanisms:
        run_mechanisms(args, toxwd, gen)
        return
    only = set(args.only.split(",")) if args.only else None
    peers = [] if args.no_peers else PEERS
    rows = []
    for entry in INPUTS:
        if only and entry[1] not in only:
            continue
        path = make_input(gen, entry[1], entry[2], entry[3])
        print(f"bench: {entry[0]}", file=sys.stderr)
        rows.append(bench_input(toxwd, path, entry, args, peers))
        if rows[-1].get("plain"):
            print(f"bench: {rows[-1]['input_bytes'] / rows[-1]['t'] / GB:.2f} GB/s parsed", file=sys.stderr)
    if not only or "small" in only:
        path = make_input(gen, SMALL[1], SMALL[2], SMALL[3])
        print(f"bench: {SMALL[0]}", file=sys.stderr)
        rows.append(bench_small(toxwd, path, SMALL, args))
    if not args.no_huge and (not only or "huge" in only):
        path = make_input(gen, HUGE[1], HUGE[2], HUGE[3])
        print(f"bench: {HUGE[0]}", file=sys.stderr)
        rows.extend(bench_huge(toxwd, path, HUGE, args))
    for line in speed_lines(rows):
        print(f"bench: {line}", file=sys.stderr)
    report = write_report(rows, args, started, load)
    # The mechanisms' table and the tables measured by hand stay below the
    # script's (bench/analysis.md says what they mean).
    if os.path.exists(args.output):
        with open(args.output) as f:
            old = f.read()
        for heading in (mechanisms.SECTION, mechanisms.AFTER_SECTION):
            kept = old.partition("\n" + heading)
            if kept[1]:
                report += kept[1] + kept[2]
                break
    with open(args.output, "w") as f:
        f.write(report)
    sys.stdout.write(report)


if __name__ == "__main__":
    main()
